target_link_libraries(${name} PRIVATE platform_shell platform_json PkgConfig::GTK3 PkgConfig::WEBKIT)
mivo_embed_assets(${name} DIR ${CMAKE_SOURCE_DIR}/platform/shell/tests/page FUNCTION shell_bench::fixture_assets)
# See platform/shell/CMakeLists.txt: a program linking WebKit under ASan.
target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
if(MIVO_SANITIZE STREQUAL "address")
  target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
endif()
