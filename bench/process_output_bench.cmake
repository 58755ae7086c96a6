target_link_libraries(${name} PRIVATE agent_tools agent_sandbox_terminal platform_regex platform_text)
