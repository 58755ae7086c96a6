target_link_libraries(${name} PRIVATE quarle_provider mivo_testing_model_servers boost_asio)
