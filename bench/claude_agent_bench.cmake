target_link_libraries(${name} PRIVATE agent_core_claude_agent agent_core_claude_relay agent_core_mcp_server agent_core_run_permissions
                      agent_tools mivo_testing_model_servers platform_http platform_json platform_process platform_runtime boost_asio)
add_dependencies(${name} mivo_fake_claude)
