target_link_libraries(${name} PRIVATE agent_core_result_budget agent_core_tool_calls agent_core_run_manager
                      agent_core_engine platform_json platform_runtime nlohmann_json::nlohmann_json fmt::fmt)
