# One Qt Test per area, registered with CTest.
#   zolv_add_test(NAME test_name SOURCES a.cpp b.cpp LIBS zolv_session [TIMEOUT seconds] [LABELS ...] [ALONE])
# ALONE keeps the test out of the families below, for a test about its own program (what it loads).
# The first source is the test's own. Any further source is a helper shared between tests (fixtures,
# fakes, clients): it is compiled once per build folder, with the include paths of the first test
# that lists it, and linked into every test that lists it; so a helper must not depend on a test's
# own compile definitions.
# The labels "sanitize" and "sanitize-<sanitizer>" also run the test in the sanitizer builds
# (cmake/ZolvSanitize.cmake).
#
# Test families: tests that make the same kind of application, link the same stand-in libraries and
# process-wide helpers (zolv_test_library_kinds, ZOLV_TEST_PROCESS_WIDE_HELPERS), are built alike for
# this build's sanitizer and got the same build settings after zolv_add_test (include paths,
# sources, resource compilation, definitions of a folder's own value; any other change keeps a test
# alone; added dependencies and definitions of one value throughout, such as a program's path, do
# not keep tests apart) are compiled together, up to ZOLV_TEST_FAMILY_SIZE sources in one unit that parses the shared
# headers once, and linked into one executable with the libraries and helpers of all of them. Each
# test keeps its CTest name and its program name: tests/bin/<test> is a link to the family's
# executable, which runs the test it is started as (tests/family/test_family.h). The test's own
# target stays for its settings but is not built. The families are formed at the end of the
# project, from the like tests of every folder in the order the folders finished.
# What this asks of a test source: its file-local names (classes, helpers in anonymous namespaces,
# constants) and using-directives must not reach another test it may share a unit with, from any
# folder: a test keeps them and its test class in a namespace named after it
# (namespace test_x { ... } QTEST_MAIN(test_x::TestX)), with any Q_DECLARE_METATYPE outside it
# (Q_DECLARE_METATYPE(test_x::Row)); a metatype that several tests use is declared once, in a header
# they share, and a macro a test defines is undefined at its end.
#
# A test's own moc output (the "test_x.moc" it includes) is made by a plain moc run on the source,
# without the include paths that automoc would give it: a test class declares only slots, which moc
# reads without the headers, while automoc preprocessed every header of every test (seconds per test).

include("${PROJECT_SOURCE_DIR}/tests/test_costs.cmake")

# Every test runs under the guard (tests/process_guard): once the test has ended, however it ended
# (a time-out's kill too), the guard ends whatever the test started that still runs, also what it
# started detached. A folder's own add_test starts its command with it.
set(ZOLV_TEST_GUARD zolv_test_guard)
# Gives a test added in the current folder its cost from that list, if it is there.
function(zolv_set_test_cost test)
  foreach(entry IN LISTS ZOLV_TEST_COSTS)
    if(entry MATCHES "^${test}=(.+)$")
      set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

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

# The tests' own sources (test units, families, shared helpers and their precompiled header) compile
# without optimisation: the code under test lives in the libraries, which keep the build's flags, and
# optimising the test sources cost a fifth of the main build's compile time for no test that needs
# it. The same holds in the sanitizer builds, where the test header is compiled at the tests' level.
set(ZOLV_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the test sources")
function(zolv_set_test_optimization target)
  if(NOT ZOLV_TEST_OPTIMIZATION STREQUAL "")
    target_compile_options(${target} PRIVATE ${ZOLV_TEST_OPTIMIZATION})
  endif()
endfunction()
zolv_set_test_optimization(zolv_test_pch)

# Helper sources of the tests' own signal analysis, whose loops run some hundred million times a
# test (lag searches over seconds of audio, test signals made sample by sample): they compile at the
# build's optimisation, without the tests' precompiled header (made at the tests' level). Unoptimised,
# each operator[] and std::pow is a call, and these loops were most of their tests' processor time.
# Their floating-point results stay the same to the bit: nothing is reordered at -O2, and no
# multiply-add is contracted.
set(ZOLV_TEST_OPTIMISED_HELPERS
  "${PROJECT_SOURCE_DIR}/tests/fixtures/noisy_speech.cpp"
  "${PROJECT_SOURCE_DIR}/tests/core/audio/engine/end_to_end/lag_search.cpp"
  "${PROJECT_SOURCE_DIR}/tests/core/audio/engine/end_to_end/input_reference.cpp"
  "${PROJECT_SOURCE_DIR}/tests/core/audio/engine/end_to_end/tone_follower.cpp"
  "${PROJECT_SOURCE_DIR}/tests/core/audio/spectral/pitch_measures.cpp")

# A program the tests start (a writer they kill, a stand-in service) or a stand-in library they link:
# built at the build's flags like the libraries it links, with their precompiled header; it declares
# no meta-objects, so automoc would only scan its headers.
function(zolv_test_program target)
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
  zolv_use_library_precompiled_header(${target})
endfunction()

# The object library of a helper source shared between tests, made on its first use.
# Helpers that use another source's code, which is compiled into their object library with them
# ("helper=companion", paths from the project's folder): a test names the helper alone.
set(ZOLV_TEST_HELPER_COMPANIONS "tests/fixtures/pulse_audio_server.cpp=tests/fixtures/pipewire_test_server.cpp")
function(zolv_test_helper_library source libs out_target)
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
             OUTPUT_VARIABLE source_path)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source_path}")
  string(MAKE_C_IDENTIFIER "zolv_test_helper_${relative}" helper)
  if(NOT TARGET ${helper})
    set(companions "")
    foreach(entry IN LISTS ZOLV_TEST_HELPER_COMPANIONS)
      if(entry MATCHES "^${relative}=(.+)$")
        list(APPEND companions "${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1}")
      endif()
    endforeach()
    add_library(${helper} OBJECT "${source_path}" ${companions})
    target_link_libraries(${helper} PRIVATE Qt6::Test ${libs})
    target_include_directories(${helper} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
    set_target_properties(${helper} PROPERTIES AUTOMOC OFF)
    zolv_set_warnings(${helper})
    if(source_path IN_LIST ZOLV_TEST_OPTIMISED_HELPERS)
      target_compile_options(${helper} PRIVATE -ffp-contract=off)
    else()
      zolv_set_test_optimization(${helper})
      zolv_use_precompiled_header(${helper} zolv_test_pch)
    endif()
  endif()
  set(${out_target} ${helper} PARENT_SCOPE)
endfunction()

option(ZOLV_TEST_FAMILIES "Compile and link the tests of a folder in families" ON)
# Helper sources that change the whole program they are linked into, so that a family member that
# does not name them must not get them.
set(ZOLV_TEST_PROCESS_WIDE_HELPERS "${PROJECT_SOURCE_DIR}/tests/fixtures/allocation_counter.cpp")
# 16 or 32 by the build's processors (cmake/ZolvJobPools.cmake).
set(ZOLV_TEST_FAMILY_SIZE ${ZOLV_LARGE_UNIT_SOURCES} CACHE STRING
    "Most tests compiled and linked together as one family")

# The compiler's predefined macros, which moc reads before a test source as automoc gives them.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dM -E -x c++ /dev/null
                OUTPUT_VARIABLE zolv_compiler_predefs RESULT_VARIABLE zolv_predefs_result)
if(NOT zolv_predefs_result EQUAL 0)
  message(FATAL_ERROR "Cannot read the predefined macros of ${CMAKE_CXX_COMPILER}")
endif()
set(ZOLV_TEST_MOC_PREDEFS "${CMAKE_BINARY_DIR}/tests/moc_predefs.h")
file(CONFIGURE OUTPUT "${ZOLV_TEST_MOC_PREDEFS}" CONTENT "${zolv_compiler_predefs}")

# The main() of every family executable.
if(ZOLV_TEST_FAMILIES)
  add_library(zolv_test_family_main OBJECT "${PROJECT_SOURCE_DIR}/tests/family/test_family_main.cpp")
  target_link_libraries(zolv_test_family_main PRIVATE Qt6::Test)
  target_include_directories(zolv_test_family_main PRIVATE "${PROJECT_SOURCE_DIR}")
  set_target_properties(zolv_test_family_main PROPERTIES AUTOMOC OFF)
  zolv_set_warnings(zolv_test_family_main)
  zolv_set_test_optimization(zolv_test_family_main)
  zolv_use_precompiled_header(zolv_test_family_main zolv_test_pch)
endif()

# Makes the "<name>.moc" that source includes, in the folder's moc folder, and adds it to target.
function(zolv_add_test_moc target source)
  file(STRINGS "${source}" own_moc_include REGEX "^#include \"[^\"/]+\\.moc\"")
  if(NOT own_moc_include)
    return()
  endif()
  cmake_path(GET source STEM stem)
  set(moc_folder "${CMAKE_CURRENT_BINARY_DIR}/test_mocs")
  set(output "${moc_folder}/${stem}.moc")
  file(MAKE_DIRECTORY "${moc_folder}")
  get_property(made SOURCE "${output}" PROPERTY GENERATED)
  if(NOT made)
    add_custom_command(OUTPUT "${output}"
      COMMAND Qt6::moc --include "${ZOLV_TEST_MOC_PREDEFS}" "${source}" -o "${output}"
      DEPENDS "${source}" "${ZOLV_TEST_MOC_PREDEFS}"
      COMMENT "Running moc on ${stem}.cpp" VERBATIM)
  endif()
  target_sources(${target} PRIVATE "${output}")
  target_include_directories(${target} PRIVATE "${moc_folder}")
endfunction()

# The target properties whose value after zolv_add_test decides whether a test can join a family.
set(ZOLV_TEST_BUILD_PROPERTIES SOURCES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES INCLUDE_DIRECTORIES
    LINK_LIBRARIES LINK_OPTIONS MANUALLY_ADDED_DEPENDENCIES AUTOMOC AUTORCC)
# Of those, the ones a folder may add to after zolv_add_test and still share a family with the tests
# that added the same (a program path and its dependency, a resource file, a data folder).
set(ZOLV_TEST_SHARED_ADDITIONS SOURCES COMPILE_DEFINITIONS INCLUDE_DIRECTORIES MANUALLY_ADDED_DEPENDENCIES AUTORCC)

# Keeps the test's build settings as zolv_add_test made them.
function(zolv_test_keep_build_settings target)
  foreach(property IN LISTS ZOLV_TEST_BUILD_PROPERTIES)
    get_target_property(value ${target} ${property})
    if(NOT value)
      set(value "")
    endif()
    set_property(TARGET ${target} PROPERTY ZOLV_TEST_CREATED_${property} "${value}")
  endforeach()
endfunction()

# What the folder set on the test after zolv_add_test, as "PROPERTY=value" lines (empty when nothing),
# in out_var, each also kept as the test's ZOLV_TEST_ADDED_<PROPERTY>; unshareable_var is true when
# one of them is not a plain addition a family can repeat.
function(zolv_test_later_settings target out_var unshareable_var)
  set(later "")
  set(unshareable FALSE)
  foreach(property IN LISTS ZOLV_TEST_BUILD_PROPERTIES)
    get_target_property(value ${target} ${property})
    if(NOT value)
      set(value "")
    endif()
    get_target_property(created ${target} ZOLV_TEST_CREATED_${property})
    if(value STREQUAL created)
      continue()
    endif()
    if(NOT property IN_LIST ZOLV_TEST_SHARED_ADDITIONS)
      set(unshareable TRUE)
      continue()
    endif()
    if(property STREQUAL "AUTORCC")
      string(APPEND later "${property}=${value}\n")
      set_property(TARGET ${target} PROPERTY ZOLV_TEST_ADDED_${property} "${value}")
      continue()
    endif()
    # A list property: the items it gained can be repeated, as long as it lost none (CMake keeps some
    # of these lists sorted, so gained items need not come last).
    set(lost ${created})
    if(value)
      list(REMOVE_ITEM lost ${value})
    endif()
    if(lost)
      set(unshareable TRUE)
      continue()
    endif()
    set(added ${value})
    if(created)
      list(REMOVE_ITEM added ${created})
    endif()
    set_property(TARGET ${target} PROPERTY ZOLV_TEST_ADDED_${property} "${added}")
    # A family depends on what any member depends on, and the definitions are weighed at the end
    # of the project (zolv_form_test_families_of_project), so neither keeps a test apart here.
    if(property STREQUAL "MANUALLY_ADDED_DEPENDENCIES" OR property STREQUAL "COMPILE_DEFINITIONS")
      continue()
    endif()
    string(APPEND later "${property}=${added}\n")
  endforeach()
  set(${out_var} "${later}" PARENT_SCOPE)
  set(${unshareable_var} ${unshareable} PARENT_SCOPE)
endfunction()

# What of the libraries a test links decides whether it may share a family with a test that links
# others: the application its QTEST_MAIN makes (QApplication with Qt Widgets, QGuiApplication with
# Qt Gui, else QCoreApplication, by the module definitions those libraries pass on) and the
# libraries of the tests folder, stand-ins that may define what a project library defines too.
# A family links what all its members link: the project's libraries define each symbol once, and a
# static library adds only what a unit asks of it, so a member gets the same code as on its own.
function(zolv_test_library_kinds libs out_var)
  set(pending ${libs})
  set(reached "")
  set(stand_ins "")
  while(pending)
    list(POP_FRONT pending lib)
    if(lib IN_LIST reached)
      continue()
    endif()
    list(APPEND reached "${lib}")
    if(NOT TARGET "${lib}")
      continue()
    endif()
    get_target_property(aliased "${lib}" ALIASED_TARGET)
    if(aliased)
      list(APPEND pending "${aliased}")
      continue()
    endif()
    get_target_property(imported "${lib}" IMPORTED)
    if(NOT imported)
      get_target_property(lib_folder "${lib}" SOURCE_DIR)
      string(FIND "${lib_folder}/" "${PROJECT_SOURCE_DIR}/tests/" position)
      if(position EQUAL 0)
        list(APPEND stand_ins "${lib}")
      endif()
    endif()
    get_target_property(passed_on "${lib}" INTERFACE_LINK_LIBRARIES)
    if(NOT passed_on)
      continue()
    endif()
    foreach(item IN LISTS passed_on)
      # A static library's private links reach the link line only, never a unit's definitions.
      if(item MATCHES "^\\$<LINK_ONLY:")
        continue()
      endif()
      list(APPEND pending "${item}")
    endforeach()
  endwhile()
  if("Qt6::Widgets" IN_LIST reached)
    set(application widgets)
  elseif("Qt6::Gui" IN_LIST reached)
    set(application gui)
  else()
    set(application core)
  endif()
  list(SORT stand_ins)
  set(${out_var} "${application}|${stand_ins}" PARENT_SCOPE)
endfunction()

function(zolv_add_test)
  cmake_parse_arguments(ARG "ALONE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  list(POP_FRONT ARG_SOURCES own_source)
  cmake_path(ABSOLUTE_PATH own_source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  add_executable(${ARG_NAME} "${own_source}")
  target_link_libraries(${ARG_NAME} PRIVATE Qt6::Test ${ARG_LIBS})
  set(helpers "")
  foreach(source IN LISTS ARG_SOURCES)
    zolv_test_helper_library("${source}" "${ARG_LIBS}" helper)
    target_link_libraries(${ARG_NAME} PRIVATE ${helper})
    list(APPEND helpers ${helper})
  endforeach()
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bin"
                                               AUTOMOC OFF)
  zolv_add_test_moc(${ARG_NAME} "${own_source}")
  zolv_set_warnings(${ARG_NAME})
  zolv_set_test_optimization(${ARG_NAME})
  zolv_use_precompiled_header(${ARG_NAME} zolv_test_pch)
  add_test(NAME ${ARG_NAME} COMMAND ${ZOLV_TEST_GUARD} $<TARGET_FILE:${ARG_NAME}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=*.debug=false"
    LABELS "${ARG_LABELS}")
  zolv_set_test_cost(${ARG_NAME})
  zolv_register_sanitize_test(${ARG_NAME} "${ARG_LABELS}")
  set_property(TARGET ${ARG_NAME} PROPERTY ZOLV_TEST_LABELS "${ARG_LABELS}")
  set_property(TARGET ${ARG_NAME} PROPERTY ZOLV_TEST_TIMEOUT "${ARG_TIMEOUT}")

  # A test whose source has a main() of its own (no QTEST_MAIN) always stays on its own.
  file(STRINGS "${own_source}" test_main REGEX "^QTEST_(APPLESS_|GUILESS_)?MAIN\\(")
  # So does one that links a library imported for its folder only: its family is made at the top
  # of the project, where that library is not seen.
  set(folder_library FALSE)
  get_directory_property(top_imported DIRECTORY "${PROJECT_SOURCE_DIR}" IMPORTED_TARGETS)
  foreach(library IN LISTS ARG_LIBS)
    if(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      get_target_property(imported_global ${library} IMPORTED_GLOBAL)
      if(imported AND NOT imported_global AND NOT library IN_LIST top_imported)
        set(folder_library TRUE)
      endif()
    endif()
  endforeach()
  # And one marked ALONE, whose checks are about its own program (the libraries it has loaded).
  if(NOT ZOLV_TEST_FAMILIES OR NOT test_main OR folder_library OR ARG_ALONE)
    zolv_build_sanitize_test(${ARG_NAME} ${ARG_NAME})
    return()
  endif()
  # Only this build's own sanitizer tells tests apart: the main build runs none of them, and a
  # sanitizer build builds only the tests it runs, so those never share a unit with the others.
  set(sanitized "")
  if(NOT ZOLV_SANITIZE STREQUAL "")
    zolv_sanitize_selection("${ARG_LABELS}" sanitizers)
    if(ZOLV_SANITIZE IN_LIST sanitizers)
      set(sanitized "${ZOLV_SANITIZE}")
    endif()
  endif()
  zolv_test_library_kinds("Qt6::Test;${ARG_LIBS}" kinds)
  # A family links every helper its members name. Most only add functions a member may leave
  # unused; one that replaces something of the whole program (the allocation counter's heap) is
  # linked only where it is named.
  set(process_wide_helpers "")
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    if(source IN_LIST ZOLV_TEST_PROCESS_WIDE_HELPERS)
      list(APPEND process_wide_helpers "${source}")
    endif()
  endforeach()
  list(SORT process_wide_helpers)
  zolv_test_keep_build_settings(${ARG_NAME})
  set_target_properties(${ARG_NAME} PROPERTIES
    ZOLV_TEST_SOURCE "${own_source}"
    ZOLV_TEST_LINKS "Qt6::Test;${ARG_LIBS};${helpers}"
    ZOLV_TEST_FAMILY_KEY "${kinds}|${process_wide_helpers}|${sanitized}")
  get_directory_property(candidates ZOLV_TEST_FAMILY_CANDIDATES)
  if(NOT candidates)
    cmake_language(DEFER CALL zolv_form_test_families)
  endif()
  set_property(DIRECTORY APPEND PROPERTY ZOLV_TEST_FAMILY_CANDIDATES ${ARG_NAME})
endfunction()

# Called at the end of a test folder, when its settings are final: a test that got settings no
# family can repeat is built on its own, the others wait with their family key for the end of the
# project (see the top of this file).
function(zolv_form_test_families)
  get_directory_property(candidates ZOLV_TEST_FAMILY_CANDIDATES)
  list(SORT candidates)
  foreach(test IN LISTS candidates)
    zolv_test_later_settings(${test} later unshareable)
    if(unshareable)
      zolv_build_sanitize_test(${test} ${test})
      continue()
    endif()
    get_target_property(key ${test} ZOLV_TEST_FAMILY_KEY)
    set_property(TARGET ${test} PROPERTY ZOLV_TEST_FAMILY_KEY "${key}|${later}")
    set_property(GLOBAL APPEND PROPERTY ZOLV_TEST_FAMILY_WAITING ${test})
  endforeach()
endfunction()

# Called at the end of the project: the waiting tests with one family key are grouped in the order
# their folders finished, so that a folder's tests stay together and a folder with few of them
# shares a unit with its neighbours instead of parsing the same headers for two or three tests.
#
# A definition a test was given after zolv_add_test (a program's path, a data folder) goes to the
# unit around that test's source only, when every test that may join a family and defines that name
# gives it the same value: a shared header that uses the name (fixtures starting the engine) then reads the same
# in every member. A name given different values (a folder's own data) is a setting of the family
# instead, which only tests with the same value share.
function(zolv_form_test_families_of_project)
  get_property(waiting GLOBAL PROPERTY ZOLV_TEST_FAMILY_WAITING)
  set(names "")
  foreach(test IN LISTS waiting)
    get_target_property(definitions ${test} ZOLV_TEST_ADDED_COMPILE_DEFINITIONS)
    if(NOT definitions)
      set(definitions "")
    endif()
    foreach(definition IN LISTS definitions)
      string(REGEX REPLACE "=.*" "" name "${definition}")
      list(APPEND names ${name})
      list(APPEND values_of_${name} "${definition}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(shared_names "")
  foreach(name IN LISTS names)
    list(REMOVE_DUPLICATES values_of_${name})
    list(LENGTH values_of_${name} value_count)
    if(value_count EQUAL 1)
      list(APPEND shared_names ${name})
    endif()
  endforeach()
  set(keys "")
  foreach(test IN LISTS waiting)
    get_target_property(definitions ${test} ZOLV_TEST_ADDED_COMPILE_DEFINITIONS)
    if(NOT definitions)
      set(definitions "")
    endif()
    set(own_definitions "")
    set(family_definitions "")
    foreach(definition IN LISTS definitions)
      string(REGEX REPLACE "=.*" "" name "${definition}")
      if(name IN_LIST shared_names)
        list(APPEND own_definitions "${definition}")
      else()
        list(APPEND family_definitions "${definition}")
      endif()
    endforeach()
    list(SORT family_definitions)
    set_target_properties(${test} PROPERTIES ZOLV_TEST_OWN_DEFINITIONS "${own_definitions}"
                                             ZOLV_TEST_FAMILY_DEFINITIONS "${family_definitions}")
    get_target_property(key ${test} ZOLV_TEST_FAMILY_KEY)
    string(MD5 key_id "${key}|${family_definitions}")
    list(APPEND keys ${key_id})
    list(APPEND members_${key_id} ${test})
  endforeach()
  list(REMOVE_DUPLICATES keys)
  foreach(key_id IN LISTS keys)
    zolv_add_test_families(${members_${key_id}})
  endforeach()
endfunction()
if(ZOLV_TEST_FAMILIES)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL zolv_form_test_families_of_project)
endif()

# Families of up to ZOLV_TEST_FAMILY_SIZE of the tests given, each named test_family_<folder>_<n> after
# the folder of its first member; a test that stays alone is built on its own.
function(zolv_add_test_families)
  set(members ${ARGN})
  list(LENGTH members count)
  set(start 0)
  while(start LESS count)
    list(SUBLIST members ${start} ${ZOLV_TEST_FAMILY_SIZE} family_members)
    math(EXPR start "${start} + ${ZOLV_TEST_FAMILY_SIZE}")
    list(LENGTH family_members family_size)
    if(family_size LESS 2)
      zolv_build_sanitize_test(${family_members} ${family_members})
      continue()
    endif()
    list(GET family_members 0 first)
    get_target_property(first_source ${first} ZOLV_TEST_SOURCE)
    cmake_path(GET first_source PARENT_PATH first_folder)
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${first_folder}")
    string(MAKE_C_IDENTIFIER "${folder}" folder_id)
    get_property(index GLOBAL PROPERTY ZOLV_TEST_FAMILY_INDEX_${folder_id})
    if(NOT index)
      set(index 0)
    endif()
    zolv_add_test_family(test_family_${folder_id}_${index} ${family_members})
    math(EXPR index "${index} + 1")
    set_property(GLOBAL PROPERTY ZOLV_TEST_FAMILY_INDEX_${folder_id} ${index})
  endwhile()
endfunction()

# One executable for the tests named after family, their sources compiled as one unit.
function(zolv_add_test_family family)
  set(members ${ARGN})
  list(GET members 0 first)
  # Members reach the same libraries (their family key), though they may name different ones of them.
  set(links "")
  foreach(member IN LISTS members)
    get_target_property(member_links ${member} ZOLV_TEST_LINKS)
    list(APPEND links ${member_links})
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(content "// The tests ${members}, compiled as one unit (cmake/ZolvTesting.cmake).\n")
  string(APPEND content "#include \"tests/family/test_family.h\"\n")
  set(mocs "")
  set(sources_to_moc "")
  foreach(member IN LISTS members)
    get_target_property(source ${member} ZOLV_TEST_SOURCE)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    string(APPEND content "\n#define ZOLV_FAMILY_TEST_NAME \"${member}\"\n")
    get_target_property(own_definitions ${member} ZOLV_TEST_OWN_DEFINITIONS)
    if(NOT own_definitions)
      set(own_definitions "")
    endif()
    set(own_names "")
    foreach(definition IN LISTS own_definitions)
      if(definition MATCHES "^([^=]+)=(.*)$")
        string(APPEND content "#define ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
        list(APPEND own_names ${CMAKE_MATCH_1})
      else()
        string(APPEND content "#define ${definition} 1\n")
        list(APPEND own_names ${definition})
      endif()
    endforeach()
    string(APPEND content "#include \"${relative}\"\n#undef ZOLV_FAMILY_TEST_NAME\n")
    foreach(name IN LISTS own_names)
      string(APPEND content "#undef ${name}\n")
    endforeach()
    # A member of another folder gets its moc output made again here: a custom command's output is
    # built only for targets of the folder that made it.
    get_target_property(member_folder ${member} BINARY_DIR)
    if(member_folder STREQUAL CMAKE_CURRENT_BINARY_DIR)
      get_target_property(member_sources ${member} SOURCES)
      list(FILTER member_sources INCLUDE REGEX "\\.moc$")
      list(APPEND mocs ${member_sources})
    else()
      list(APPEND sources_to_moc "${source}")
    endif()
  endforeach()
  set(unit "${CMAKE_CURRENT_BINARY_DIR}/test_families/${family}.cpp")
  # Generated, not configured: a member's own definitions may name a program's path
  # ($<TARGET_FILE:...>).
  file(GENERATE OUTPUT "${unit}" CONTENT "${content}")
  add_executable(${family} "${unit}" ${mocs})
  foreach(source IN LISTS sources_to_moc)
    zolv_add_test_moc(${family} "${source}")
  endforeach()
  target_link_libraries(${family} PRIVATE ${links} zolv_test_family_main)
  target_include_directories(${family} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests"
                                               "${CMAKE_CURRENT_BINARY_DIR}/test_mocs")
  set_target_properties(${family} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bin"
                                             AUTOMOC OFF)
  zolv_set_warnings(${family})
  # GCC takes the included test sources for headers and warns of each test type that holds one of the
  # test's file-local types (-Wsubobject-linkage), which is sound in a unit of tests.
  target_compile_options(${family} PRIVATE -Wno-subobject-linkage)
  zolv_set_test_optimization(${family})
  zolv_use_precompiled_header(${family} zolv_test_pch)
  zolv_use_large_unit_pool(${family})
  # What the folder added to every member after zolv_add_test (the same for all: the family key).
  get_target_property(added_sources ${first} ZOLV_TEST_ADDED_SOURCES)
  if(added_sources)
    target_sources(${family} PRIVATE ${added_sources})
  endif()
  get_target_property(added_definitions ${first} ZOLV_TEST_FAMILY_DEFINITIONS)
  if(added_definitions)
    target_compile_definitions(${family} PRIVATE ${added_definitions})
  endif()
  get_target_property(added_includes ${first} ZOLV_TEST_ADDED_INCLUDE_DIRECTORIES)
  if(added_includes)
    target_include_directories(${family} PRIVATE ${added_includes})
  endif()
  set(added_dependencies "")
  foreach(member IN LISTS members)
    get_target_property(member_dependencies ${member} ZOLV_TEST_ADDED_MANUALLY_ADDED_DEPENDENCIES)
    if(member_dependencies)
      list(APPEND added_dependencies ${member_dependencies})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES added_dependencies)
  if(added_dependencies)
    add_dependencies(${family} ${added_dependencies})
  endif()
  get_target_property(added_autorcc ${first} ZOLV_TEST_ADDED_AUTORCC)
  if(added_autorcc)
    set_target_properties(${family} PROPERTIES AUTORCC "${added_autorcc}")
  endif()
  foreach(member IN LISTS members)
    # The member's own target keeps its settings but is built only when asked for by name.
    # The link's path is spelled out: a $<TARGET_FILE:member> here would make the family depend on
    # the member's target and so compile and link every member on its own as well.
    set_target_properties(${member} PROPERTIES EXCLUDE_FROM_ALL ON)
    # Made at configure time too: a member moved to another family must not keep pointing at the
    # old one when the new family is already up to date and so not linked again.
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bin")
    file(CREATE_LINK "${family}${CMAKE_EXECUTABLE_SUFFIX}" "${CMAKE_BINARY_DIR}/tests/bin/${member}${CMAKE_EXECUTABLE_SUFFIX}" SYMBOLIC)
    add_custom_command(TARGET ${family} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE_NAME:${family}>"
              "${CMAKE_BINARY_DIR}/tests/bin/${member}${CMAKE_EXECUTABLE_SUFFIX}"
      VERBATIM)
  endforeach()
  zolv_build_sanitize_test(${family} ${first})
endfunction()

# Tests that wait for nearly all of their time (on their sound server, a peer of their own or the
# clock's deadlines) and take a few hundredths of a processor: label "light", their PipeWire twins
# too. The test command (scripts/test.sh) and the sanitizer runs (scripts/sanitize.sh) run them all
# at once in a CTest of their own beside the other tests of their phase, instead of holding one of
# the processors' slots each while busier tests wait for it.
function(zolv_light_tests)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS light)
  foreach(test IN LISTS ARGN)
    if(TARGET ${test})
      set_property(TARGET ${test} APPEND PROPERTY ZOLV_TEST_LABELS light)
    endif()
  endforeach()
endfunction()

# Runs the named tests (of this folder or another) once more on a private PipeWire world instead of
# the private PulseAudio server (tests/fixtures/pipewire_test_server.h): "<test>_pipewire", with the
# test's timeout and labels plus "pipewire", but not its sanitizers' (the PipeWire runs are the
# main build's). A test case that cannot apply there skips with its reason. "<test>:f,g" runs only
# the test functions f and g there.
function(zolv_run_on_pipewire)
  foreach(entry IN LISTS ARGN)
    string(REPLACE ":" ";" parts "${entry}")
    list(POP_FRONT parts test)
    set(functions "")
    if(parts)
      string(REPLACE "," ";" functions "${parts}")
    endif()
    get_property(labels TARGET ${test} PROPERTY ZOLV_TEST_LABELS)
    list(FILTER labels EXCLUDE REGEX "^sanitize")
    get_property(timeout TARGET ${test} PROPERTY ZOLV_TEST_TIMEOUT)
    add_test(NAME ${test}_pipewire COMMAND ${ZOLV_TEST_GUARD} "${CMAKE_BINARY_DIR}/tests/bin/${test}${CMAKE_EXECUTABLE_SUFFIX}"
             ${functions})
    set_tests_properties(${test}_pipewire PROPERTIES
      TIMEOUT ${timeout}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=*.debug=false;ZOLV_TEST_SOUND_SERVER=pipewire"
      LABELS "pipewire;${labels}")
    zolv_set_test_cost(${test}_pipewire)
  endforeach()
endfunction()
