target_link_libraries(${name} PRIVATE agent_host_session agent_store boost_asio)
