# The in-app browser's page scripts (src/page_scripts/*.js), built into desktop_lib as text
# constants of desktop/browser_scripts.hpp. A change to a script reconfigures and rebuilds
# only the generated file.
set(page_script_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/page_scripts)
set(page_script_defs "")
foreach(entry snapshot=SNAPSHOT_SCRIPT action=ACTION_SCRIPT cursor=CURSOR_SCRIPT capture=CAPTURE_SCRIPT
              capture_poll=CAPTURE_POLL_SCRIPT diagnostics=DIAGNOSTICS_SCRIPT drain=DRAIN_SCRIPT
              selector=SELECTOR_SCRIPT selection_poll=SELECTION_POLL_SCRIPT)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 file)
  list(GET parts 1 name)
  set(script ${page_script_dir}/${file}.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(READ ${script} body)
  string(FIND "${body}" ")mivo_js\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${script} contains the raw-string delimiter")
  endif()
  string(APPEND page_script_defs "extern const std::string_view ${name};\nconst std::string_view ${name} = R\"mivo_js(${body})mivo_js\";\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/page_scripts.cpp.new
     "#include \"desktop/browser_scripts.hpp\"\n\nnamespace desktop::browser {\n\n${page_script_defs}\n}  // namespace desktop::browser\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/page_scripts.cpp.new ${CMAKE_CURRENT_BINARY_DIR}/page_scripts.cpp COPYONLY)
target_sources(desktop_lib PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/page_scripts.cpp)
