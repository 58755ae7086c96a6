# Project-wide compile settings and the helpers that declare our own targets.

set(MIVO_WARNINGS -Wall -Wextra -Werror=unused-result -Wno-mismatched-new-delete)
# At -O2, g++ 12 reports values moved into coroutine frames and out of std::expected/optional
# as "may be used uninitialized" where no path leaves them so; the unoptimised trees (and
# their sanitizers) keep the check.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND MIVO_WARNINGS -Wno-maybe-uninitialized)
endif()
if(MIVO_WERROR)
  list(APPEND MIVO_WARNINGS -Werror)
endif()

set(MIVO_SANITIZER_FLAGS "")
if(MIVO_SANITIZE STREQUAL "address")
  set(MIVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(MIVO_SANITIZE STREQUAL "thread")
  set(MIVO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that ThreadSanitizer cannot see std::atomic_thread_fence, which Asio uses.
  list(APPEND MIVO_WARNINGS -Wno-tsan)
elseif(NOT MIVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MIVO_SANITIZE must be '', 'address' or 'thread'")
endif()

# Unchecked Results abort in every build but Release.
if(MIVO_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(MIVO_CHECK_RESULTS 1)
else()
  set(MIVO_CHECK_RESULTS 0)
endif()

# Compile settings for one of our own targets. NO_SANITIZE: for programs that must stay
# free of sanitizer run times (the probe's restrictions trip them).
function(mivo_target_settings target)
  cmake_parse_arguments(ARG "NO_SANITIZE" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${MIVO_WARNINGS}>)
  target_compile_definitions(${target} PRIVATE MIVO_CHECK_RESULTS=${MIVO_CHECK_RESULTS})
  if(MIVO_SANITIZER_FLAGS AND NOT ARG_NO_SANITIZE)
    target_compile_options(${target} PRIVATE ${MIVO_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${MIVO_SANITIZER_FLAGS})
  endif()
endfunction()

# mivo_component(<target>
#     [PUBLIC deps...] [PRIVATE deps...]       libraries the component links
#     [TEST_DEPS deps...]                       extra libraries for its test binary
#     [PCH headers...]                          precompiled headers (e.g. <boost/asio.hpp>)
#     [TSAN]                                    its tests also run under ThreadSanitizer
#     [TEST_WRAPPER script])                    run the test binary once through `script <binary>`
#                                               (a display, a bus...) instead of test by test
# A component folder holds include/ (public), src/*.cpp (+ private headers) and tests/*_test.cpp.
# Without sources it is a header-only INTERFACE library.
function(mivo_component target)
  cmake_parse_arguments(ARG "TSAN" "TEST_WRAPPER" "PUBLIC;PRIVATE;TEST_DEPS;PCH" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    mivo_target_settings(${target})
    if(ARG_PCH AND MIVO_PCH)
      target_precompile_headers(${target} PRIVATE ${ARG_PCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC} ${ARG_PRIVATE})
  endif()

  if(tests AND (ARG_TSAN OR NOT MIVO_TSAN_TESTS_ONLY))
    set(test_target ${target}_tests)
    add_executable(${test_target} ${tests})
    set_target_properties(${test_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MIVO_TEST_OUTPUT_DIRECTORY})
    target_include_directories(${test_target} PRIVATE ${dir}/src ${dir}/tests)
    target_link_libraries(${test_target} PRIVATE ${target} ${ARG_PRIVATE} ${ARG_TEST_DEPS}
                          mivo_testing GTest::gmock GTest::gtest_main)
    mivo_target_settings(${test_target})
    if(ARG_PCH AND MIVO_PCH)
      target_precompile_headers(${test_target} PRIVATE ${ARG_PCH})
    endif()
    # One label per test, searched as a regular expression by `ctest -L`: "<target>", or
    # "<target>_tsan" for tests that also run under ThreadSanitizer. (gtest_discover_tests
    # keeps only the first label of a list, and folder labels do not reach discovered tests.)
    set(label ${target})
    if(ARG_TSAN)
      set(label ${target}_tsan)
    endif()
    if(ARG_TEST_WRAPPER)
      add_test(NAME ${target} COMMAND ${ARG_TEST_WRAPPER} $<TARGET_FILE:${test_target}>
               WORKING_DIRECTORY ${dir}/tests)
      # The whole binary is one test here (the window tests run one after another under one
      # display), so it gets longer than the default limit for one test.
      set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 1500
                           ENVIRONMENT "MIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    else()
      gtest_discover_tests(${test_target}
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${dir}/tests
        PROPERTIES LABELS ${label} ENVIRONMENT "MIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    endif()
    set_property(GLOBAL APPEND PROPERTY MIVO_TEST_TARGETS ${test_target})
  endif()
endfunction()

# mivo_program(<target> SOURCES files... [LINK deps...] [NO_SANITIZE]): an executable in build/bin.
function(mivo_program target)
  cmake_parse_arguments(ARG "NO_SANITIZE" "OUTPUT_NAME" "SOURCES;LINK" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LINK})
  if(ARG_NO_SANITIZE)
    mivo_target_settings(${target} NO_SANITIZE)
  else()
    mivo_target_settings(${target})
  endif()
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
endfunction()

# Adds every component below <root>: a folder with a CMakeLists.txt is a component; a folder
# without one groups components (libs/agent-core/run_manager, ...).
function(mivo_add_components root)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${root}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${root}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    set(path ${root}/${child})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${path})
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${path}/CMakeLists.txt)
      add_subdirectory(${path})
    elseif(NOT child MATCHES "^(include|src|tests|testing|data)$")
      mivo_add_components(${path})
    endif()
  endforeach()
endfunction()
