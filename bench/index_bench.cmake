target_link_libraries(${name} PRIVATE agent_index ts_grammars platform_fs)
