target_link_libraries(${name} PRIVATE agent_store sqlcipher boost_asio)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/libs/agent-store/src)
