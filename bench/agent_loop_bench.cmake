target_link_libraries(${name} PRIVATE quarle_agent quarle_types quarle_tools platform_runtime boost_asio fmt::fmt)
