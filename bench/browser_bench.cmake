target_link_libraries(${name} PRIVATE desktop_lib platform_shell platform_runtime mivo_testing_pages
                      PkgConfig::GTK3 PkgConfig::WEBKIT)
# See apps/desktop/CMakeLists.txt: a program linking WebKit under ASan.
target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
if(MIVO_SANITIZE STREQUAL "address")
  target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
endif()
