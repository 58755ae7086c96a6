target_link_libraries(${name} PRIVATE agent_store sqlcipher boost_asio)
