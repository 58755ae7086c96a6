target_link_libraries(${name} PRIVATE agent_mcp mivo_testing_mcp_servers platform_http platform_process agent_sandbox boost_asio)
add_dependencies(${name} mivo_fake_mcp_stdio)
