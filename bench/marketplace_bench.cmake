target_link_libraries(${name} PRIVATE agent_instructions_marketplace_archive agent_instructions_marketplace_sources
                      mivo_testing_archive_host LibArchive::LibArchive)
