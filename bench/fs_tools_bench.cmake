target_link_libraries(${name} PRIVATE agent_tools platform_fs boost_asio)
