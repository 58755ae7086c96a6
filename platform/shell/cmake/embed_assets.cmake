# mivo_embed_assets(<target> DIR <folder> FUNCTION <qualified name> [DEPENDS <file>...])
# Compiles every file below <folder>, brotli-compressed, into <target> as a table that
# `platform::shell::AssetTable <qualified name>()` returns (declare it where it is used).
# The table is made again whenever a file below the folder changes or one is added. A folder
# the build itself writes names the files that write it under DEPENDS.
function(mivo_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION" "DEPENDS" ${ARGN})
  get_filename_component(dir ${ARG_DIR} ABSOLUTE)
  string(MAKE_C_IDENTIFIER ${ARG_FUNCTION} stem)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(
    OUTPUT ${output}
    COMMAND embed_assets ${dir} ${output} ${ARG_FUNCTION}
    DEPENDS embed_assets ${inputs} ${ARG_DEPENDS}
    COMMENT "Embedding the web files of ${ARG_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_link_libraries(${target} PRIVATE platform_shell)
endfunction()
