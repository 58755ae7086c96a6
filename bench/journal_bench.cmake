target_link_libraries(${name} PRIVATE agent_host_journal boost_asio)
