target_link_libraries(${name} PRIVATE desktop_lib platform_crypto platform_fs agent_host_workspace agent_sandbox mivo_testing
                      agent_core_auth agent_host_state GTest::gtest)
# The desktop tests' host on a temp data folder (harness.hpp).
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/apps/desktop/tests)
target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
if(MIVO_SANITIZE STREQUAL "address")
  target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
endif()
