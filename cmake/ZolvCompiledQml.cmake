# The QML and JavaScript files of a resource file compiled ahead of time.
#   zolv_compile_qml_resources(target resource.qrc)
# Each .qml and .js file the resource file lists (under its resource path, no alias) is compiled by
# qmlcachegen to byte code, and a loader registers the results: a QML engine that loads such a file
# from the resources takes the compiled unit instead of parsing and compiling the file again, which
# every new engine (every window a test opens) would otherwise do. The files stay in the resources;
# the resource file itself is compiled as before. Byte code only, no generated C++: the bindings run
# as the interpreter runs them without the compiled units.
# The resource file is re-read at configure time whenever it changes.
find_package(Qt6 6.4 REQUIRED COMPONENTS QmlTools)
set(ZOLV_QML_BYTE_STRING "${CMAKE_CURRENT_LIST_DIR}/ZolvQmlByteString.cmake")

function(zolv_compile_qml_resources target qrc)
  cmake_path(ABSOLUTE_PATH qrc BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  cmake_path(GET qrc PARENT_PATH qrc_folder)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qrc}")
  file(READ "${qrc}" content)
  # One entry per <qresource> block: the prefix, then the files.
  string(REPLACE "</qresource>" ";" blocks "${content}")
  set(output_folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_qmlcache")
  set(resource_paths "")
  set(arrays "")
  set(compiled "")
  foreach(block IN LISTS blocks)
    set(prefix "")
    if(block MATCHES "<qresource[^>]*prefix=\"([^\"]*)\"")
      set(prefix "${CMAKE_MATCH_1}")
    endif()
    string(REGEX MATCHALL "<file>[^<]+\\.(qml|js)</file>" entries "${block}")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "^<file>(.+)</file>$" "\\1" file "${entry}")
      set(resource_path "${prefix}/${file}")
      string(REGEX REPLACE "//+" "/" resource_path "${resource_path}")
      string(MAKE_C_IDENTIFIER "${file}" output_name)
      set(output "${output_folder}/${output_name}.cpp")
      # qmlcachegen's byte array, which the rewrite below turns into a string of the same bytes.
      set(array_output "${output_folder}/${output_name}_array.cpp")
      add_custom_command(OUTPUT "${array_output}"
        COMMAND Qt6::qmlcachegen --only-bytecode --resource-path "${resource_path}" -o "${array_output}"
                "${qrc_folder}/${file}"
        DEPENDS Qt6::qmlcachegen "${qrc_folder}/${file}"
        VERBATIM)
      list(APPEND resource_paths "${resource_path}")
      list(APPEND arrays "${array_output}")
      list(APPEND compiled "${output}")
    endforeach()
  endforeach()
  set(array_list "${output_folder}/arrays.txt")
  list(JOIN arrays "\n" array_list_content)
  file(CONFIGURE OUTPUT "${array_list}" CONTENT "${array_list_content}\n")
  add_custom_command(OUTPUT ${compiled}
    COMMAND "${CMAKE_COMMAND}" -DLIST=${array_list} -P "${ZOLV_QML_BYTE_STRING}"
    DEPENDS ${arrays} "${array_list}" "${ZOLV_QML_BYTE_STRING}"
    VERBATIM)
  # qmlcachegen writes a loader when the output's name ends in qmlcache_loader.cpp.
  set(list_file "${output_folder}/resource_paths.rsp")
  list(JOIN resource_paths "\n" list_content)
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${list_content}\n")
  set(loader "${output_folder}/${target}_qmlcache_loader.cpp")
  add_custom_command(OUTPUT "${loader}"
    COMMAND Qt6::qmlcachegen --resource-name "qmlcache_${target}" -o "${loader}" "@${list_file}"
    DEPENDS Qt6::qmlcachegen "${list_file}"
    VERBATIM)
  # One compile for all of them: each generated file is a byte array in a namespace of its own, and
  # the Qt headers each includes cost far more than its array.
  set(unit "${output_folder}/${target}_qmlcache.cpp")
  set(unit_content "// The compiled QML of ${target} (cmake/ZolvCompiledQml.cmake).\n")
  foreach(file IN LISTS compiled loader)
    cmake_path(GET file FILENAME file_name)
    string(APPEND unit_content "#include \"${file_name}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT "${unit}" CONTENT "${unit_content}")
  target_sources(${target} PRIVATE "${unit}" ${compiled} "${loader}")
  set_source_files_properties(${compiled} "${loader}" PROPERTIES HEADER_FILE_ONLY ON SKIP_AUTOGEN ON)
  # Data only: nothing to optimise or to debug.
  set_source_files_properties("${unit}" PROPERTIES OBJECT_DEPENDS "${compiled};${loader}" SKIP_AUTOGEN ON
                                                   SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON
                                                   COMPILE_OPTIONS "-O0;-g0")
  target_link_libraries(${target} PRIVATE Qt6::Qml)
endfunction()
