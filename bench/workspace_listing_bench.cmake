target_link_libraries(${name} PRIVATE agent_host_workspace)
