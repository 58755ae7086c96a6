target_link_libraries(${name} PRIVATE agent_host_state agent_store fmt::fmt)
