target_link_libraries(${name} PRIVATE platform_process agent_sandbox boost_asio)
