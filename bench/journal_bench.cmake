target_link_libraries(${name} PRIVATE agent_host_journal platform_json boost_asio)
