target_link_libraries(${name} PRIVATE desktop_lib platform_updater platform_crypto platform_http platform_runtime
                      mivo_testing_archive_host)
# See apps/desktop/CMakeLists.txt: a program linking WebKit under ASan.
target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
if(MIVO_SANITIZE STREQUAL "address")
  target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
endif()
