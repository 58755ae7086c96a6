target_link_libraries(${name} PRIVATE platform_runtime boost_asio)
