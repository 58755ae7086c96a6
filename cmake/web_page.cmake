# mivo_web_page(<target> DIR <folder> FUNCTION <qualified name>)
# A page written in TypeScript: <folder> holds tsconfig.json, build.mjs, src/ (the modules,
# entry src/main.ts) and static/ (files served as they are). The build type-checks it with
# tsc, bundles it with esbuild (both from third_party/node_modules) into a folder of the
# build tree, and embeds that folder into <target> as mivo_embed_assets does. Any change
# below src/ or static/, or to the npm lock, makes it again.
find_program(MIVO_NODE node REQUIRED)

function(mivo_web_page target)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION" "" ${ARGN})
  get_filename_component(dir ${ARG_DIR} ABSOLUTE)
  string(MAKE_C_IDENTIFIER ${ARG_FUNCTION} stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/page/${stem})
  set(modules ${PROJECT_SOURCE_DIR}/third_party/node_modules)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*)
  file(GLOB statics RELATIVE ${dir}/static CONFIGURE_DEPENDS ${dir}/static/*)
  set(outputs ${out}/app.js ${out}/app.css)
  foreach(f ${statics})
    list(APPEND outputs ${out}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${MIVO_NODE} ${modules}/typescript/bin/tsc -p ${dir}/tsconfig.json --pretty false
    COMMAND ${MIVO_NODE} ${dir}/build.mjs ${out}
    DEPENDS ${sources} ${dir}/tsconfig.json ${dir}/build.mjs ${dir}/import_circles.mjs ${PROJECT_SOURCE_DIR}/third_party/package-lock.json
    COMMENT "Type-checking and bundling the page of ${ARG_DIR}"
    VERBATIM)
  mivo_embed_assets(${target} DIR ${out} FUNCTION ${ARG_FUNCTION} DEPENDS ${outputs})
endfunction()
