target_link_libraries(${name} PRIVATE quarle_compression nlohmann_json::nlohmann_json fmt::fmt)
