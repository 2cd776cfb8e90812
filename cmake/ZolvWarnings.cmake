# Warnings for the project's own code. External sources (SDKs, generated C) are compiled as
# system includes or in their own targets without these flags.
function(zolv_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Whether any of the files (a folder library's sources and headers) declares something moc must
# read. Automoc reads only a library's sources and the headers beside them, all of which are in the
# list; a library without any still got an automoc step and an empty generated unit that loaded the
# precompiled header (about half a second each, some thirty libraries).
function(zolv_folder_needs_moc out_var)
  foreach(file IN LISTS ARGN)
    file(STRINGS "${file}" declarations REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA|\\.moc\"|moc_")
    if(declarations)
      set(${out_var} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_var} FALSE PARENT_SCOPE)
endfunction()

# A static library of the shared code: every .cpp of the folder, so that adding a file needs no
# edit of the list (parallel work on one folder then never collides in CMake).
function(zolv_add_folder_library target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  # A subfolder with its own CMakeLists.txt is a library of its own (a family folder's parts).
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(nested_list IN LISTS nested_lists)
    cmake_path(GET nested_list PARENT_PATH nested_folder)
    set(kept "")
    foreach(source IN LISTS sources)
      string(FIND "${source}" "${nested_folder}/" position)
      if(NOT position EQUAL 0)
        list(APPEND kept "${source}")
      endif()
    endforeach()
    set(sources "${kept}")
  endforeach()
  zolv_folder_needs_moc(needs_moc ${sources})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(NOT sources)
    # Nothing built in this folder yet: an interface target keeps its users linking.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${target} STATIC)
  zolv_add_unity_batches(${target} ${sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  # Qt Core for the shared precompiled header (cmake/ZolvPrecompiledHeaders.cmake), which every
  # folder library uses, also one that needs no Qt itself.
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS} Qt6::Core)
  zolv_set_warnings(${target})
  if(NOT needs_moc)
    set_target_properties(${target} PROPERTIES AUTOMOC OFF)
  endif()
  # A deferred call reads its arguments when it runs: the name is written into it now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zolv_use_library_precompiled_header [[${target}]])")
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, in name order, so that a new area needs no
# edit of its parent's list (parallel work on sibling areas then never collides in CMake).
function(zolv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
