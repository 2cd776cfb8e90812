# One Qt Test executable per area, registered with CTest.
#   zolv_add_test(NAME test_name SOURCES a.cpp b.cpp LIBS zolv_session [TIMEOUT seconds] [LABELS ...])
# The first source is the test's own. Any further source is a helper shared between tests (fixtures,
# fakes, clients): it is compiled once per build folder, with the include paths of the first test
# that lists it, and linked into every test that lists it; so a helper must not depend on a test's
# own compile definitions.
# The labels "sanitize" and "sanitize-<sanitizer>" also run the test in the sanitizer builds
# (cmake/ZolvSanitize.cmake).

# Qt Test's own definitions name each test's source and build folder, which gives every test its
# own flags. One build-wide folder instead lets all tests share one precompiled header, and
# QFINDTESTDATA still finds data beside the test's source: the compiler runs in this folder, so a
# relative source path (ccache's base directory) resolves from it.
get_target_property(zolv_qt_test_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER zolv_qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
list(APPEND zolv_qt_test_definitions "QT_TESTCASE_BUILDDIR=\"${CMAKE_BINARY_DIR}\"")
set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS "${zolv_qt_test_definitions}")

# The tests' precompiled header: the libraries' one and the core of Qt Test. qtest.h and
# qtestsystem.h stay out, since what they declare depends on the Qt modules a test links.
zolv_add_precompiled_header(zolv_test_pch ${ZOLV_PRECOMPILED_HEADERS}
  <QtTest/qbenchmark.h> <QtTest/qsignalspy.h> <QtTest/qtestcase.h> <QtTest/qtestdata.h>)
target_link_libraries(zolv_test_pch PRIVATE Qt6::Test)

# The object library of a helper source shared between tests, made on its first use.
function(zolv_test_helper_library source libs out_target)
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
             OUTPUT_VARIABLE source_path)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source_path}")
  string(MAKE_C_IDENTIFIER "zolv_test_helper_${relative}" helper)
  if(NOT TARGET ${helper})
    add_library(${helper} OBJECT "${source_path}")
    target_link_libraries(${helper} PRIVATE Qt6::Test ${libs})
    target_include_directories(${helper} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
    set_target_properties(${helper} PROPERTIES AUTOMOC OFF)
    zolv_set_warnings(${helper})
    zolv_use_precompiled_header(${helper} zolv_test_pch)
  endif()
  set(${out_target} ${helper} PARENT_SCOPE)
endfunction()

function(zolv_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  list(POP_FRONT ARG_SOURCES own_source)
  add_executable(${ARG_NAME} ${own_source})
  target_link_libraries(${ARG_NAME} PRIVATE Qt6::Test ${ARG_LIBS})
  foreach(source IN LISTS ARG_SOURCES)
    zolv_test_helper_library("${source}" "${ARG_LIBS}" helper)
    target_link_libraries(${ARG_NAME} PRIVATE ${helper})
  endforeach()
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bin")
  zolv_set_warnings(${ARG_NAME})
  zolv_use_precompiled_header(${ARG_NAME} zolv_test_pch)
  # Automoc's collection file of a test is empty (a test includes its own moc output): loading the
  # precompiled header would be its only cost.
  set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_autogen/mocs_compilation.cpp"
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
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
