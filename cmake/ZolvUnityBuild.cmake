# Unity builds: a folder library compiles its sources in batches, each batch one compiler run that
# parses the shared headers once for several sources. Much of a library source's compile time is
# headers (the project's own above all, which the precompiled header does not hold), so a batch
# costs far less than its sources one by one.
#
# The batch files are written here rather than by CMake's UNITY_BUILD, whose files name each source
# by its absolute path: those would differ between clones and defeat the shared compiler cache. Ours
# include a source by its path below the project folder, which is on every library's include path.
# A batch holds up to ZOLV_UNITY_BATCH_SIZE sources of the library in path order, so a subfolder's
# sources stay together and a subfolder with few sources shares a batch with its neighbours: half of
# the subfolders had four sources or fewer, and each such batch parsed the library's headers for
# them alone. A new file needs no edit; it shifts the batches after it in its library, which a
# compiler cache then compiles again. -DZOLV_UNITY_BATCH_SCOPE=subfolder keeps every batch inside one
# subfolder instead (a new file then shifts only its own subfolder's batches).
#
# What this asks of a library source: its file-local names (anonymous namespaces, static functions,
# using-declarations, macros) must not clash with those of another source of its library. Give
# helpers names that say what they do, keep `using namespace` inside a namespace or function, and
# #undef a macro at the end of the file that defines it.
#
# -DZOLV_UNITY_BUILD=OFF compiles every source on its own (e.g. to check that each includes what it
# uses).
option(ZOLV_UNITY_BUILD "Compile the folder libraries in batches of sources" ON)
# 16 or 32 by the build's processors (cmake/ZolvJobPools.cmake).
set(ZOLV_UNITY_BATCH_SIZE ${ZOLV_LARGE_UNIT_SOURCES} CACHE STRING
    "Most sources of one folder library compiled in one batch")
set(ZOLV_UNITY_BATCH_SCOPE library CACHE STRING
    "What one batch may mix: sources of the whole folder library, or of one subfolder only")
set_property(CACHE ZOLV_UNITY_BATCH_SCOPE PROPERTY STRINGS library subfolder)
if(NOT ZOLV_UNITY_BATCH_SCOPE MATCHES "^(library|subfolder)$")
  message(FATAL_ERROR "ZOLV_UNITY_BATCH_SCOPE must be library or subfolder, not '${ZOLV_UNITY_BATCH_SCOPE}'")
endif()

# Writes one batch file (only when its content changes, so that a reconfigure recompiles nothing)
# and appends it to the list named by batches_var.
function(zolv_write_unity_batch target folder_name index content batches_var)
  string(MAKE_C_IDENTIFIER "batch_${folder_name}_${index}" name)
  set(batch "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/${name}.cpp")
  file(CONFIGURE OUTPUT "${batch}" CONTENT "${content}" @ONLY)
  set(${batches_var} ${${batches_var}} "${batch}" PARENT_SCOPE)
endfunction()

# Replaces the sources of target (absolute paths of .cpp files) by batch files that include them.
function(zolv_add_unity_batches target)
  set(sources ${ARGN})
  if(NOT ZOLV_UNITY_BUILD OR ZOLV_UNITY_BATCH_SIZE LESS 2)
    target_sources(${target} PRIVATE ${sources})
    return()
  endif()
  list(SORT sources)
  set(folders "")
  if(ZOLV_UNITY_BATCH_SCOPE STREQUAL "library")
    # One group: the library's folder, which holds every source.
    list(APPEND folders "${CMAKE_CURRENT_SOURCE_DIR}")
  else()
    foreach(source IN LISTS sources)
      cmake_path(GET source PARENT_PATH folder)
      list(APPEND folders "${folder}")
    endforeach()
    list(REMOVE_DUPLICATES folders)
  endif()
  set(batches "")
  foreach(folder IN LISTS folders)
    file(RELATIVE_PATH folder_name "${CMAKE_CURRENT_SOURCE_DIR}" "${folder}")
    set(content "")
    set(count 0)
    set(index 0)
    foreach(source IN LISTS sources)
      cmake_path(GET source PARENT_PATH source_folder)
      if(ZOLV_UNITY_BATCH_SCOPE STREQUAL "subfolder" AND NOT source_folder STREQUAL folder)
        continue()
      endif()
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
      string(APPEND content "#include \"${relative}\"\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL ZOLV_UNITY_BATCH_SIZE)
        zolv_write_unity_batch(${target} "${folder_name}" ${index} "${content}" batches)
        set(content "")
        set(count 0)
        math(EXPR index "${index} + 1")
      endif()
    endforeach()
    if(count GREATER 0)
      zolv_write_unity_batch(${target} "${folder_name}" ${index} "${content}" batches)
    endif()
  endforeach()
  # The sources stay in the target for automoc and IDEs; the batches compile them.
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${sources} ${batches})
  zolv_use_large_unit_pool(${target})
endfunction()
