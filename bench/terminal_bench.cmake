target_link_libraries(${name} PRIVATE agent_sandbox_terminal)
