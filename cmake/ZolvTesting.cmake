# One Qt Test executable per area, registered with CTest.
#   zolv_add_test(NAME test_name SOURCES a.cpp b.cpp LIBS zolv_session [TIMEOUT seconds] [LABELS ...])
# The labels "sanitize" and "sanitize-<sanitizer>" also run the test in the sanitizer builds
# (cmake/ZolvSanitize.cmake).
function(zolv_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE Qt6::Test ${ARG_LIBS})
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bin")
  zolv_set_warnings(${ARG_NAME})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=*.debug=false"
    LABELS "${ARG_LABELS}")
  zolv_register_sanitize_test(${ARG_NAME} "${ARG_LABELS}")
endfunction()
