target_link_libraries(${name} PRIVATE agent_core_quarle_adapter agent_core_ollama_provider mivo_testing_model_servers
                      quarle_agent quarle_types platform_runtime boost_asio fmt::fmt)
