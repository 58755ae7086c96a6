target_link_libraries(${name} PRIVATE agent_mcp agent_policy platform_process boost_asio)
