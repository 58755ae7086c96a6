target_link_libraries(${name} PRIVATE agent_core_codex agent_core_codex_shim mivo_testing_model_servers platform_http
                      platform_json platform_runtime boost_asio)
