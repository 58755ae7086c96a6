target_link_libraries(${name} PRIVATE desktop_lib platform_shell agent_host_state agent_core_auth agent_sandbox_terminal
                      PkgConfig::GTK3 PkgConfig::WEBKIT)
# See apps/desktop/CMakeLists.txt: a program linking WebKit under ASan.
target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
if(MIVO_SANITIZE STREQUAL "address")
  target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
endif()
