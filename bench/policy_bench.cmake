target_link_libraries(${name} PRIVATE agent_core_run_permissions agent_core_hooks agent_policy platform_crypto
                      platform_json platform_runtime agent_sandbox)
