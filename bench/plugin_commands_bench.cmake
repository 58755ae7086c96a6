target_link_libraries(${name} PRIVATE desktop_lib agent_instructions_marketplace_archive agent_instructions_marketplace_sources agent_instructions_marketplace_install agent_mcp agent_store agent_instructions_marketplace_org_plugins agent_host_state agent_core_auth
                      mivo_testing_archive_host platform_http platform_runtime PkgConfig::GTK3 PkgConfig::WEBKIT)
# See apps/desktop/CMakeLists.txt: a program linking WebKit under ASan.
target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
if(MIVO_SANITIZE STREQUAL "address")
  target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
endif()
