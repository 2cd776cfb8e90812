# A Ninja job pool for the large compile units: the unity batches of the folder libraries and the
# test families. One such compiler holds up to about 1.25 GB (GCC's garbage collector waits for 1 GB,
# see the top CMakeLists.txt), several times what a single source takes, so the processors alone
# would let a many-core machine with little memory per core run out of it. The pool lets one of them
# run per 1.5 GiB of the memory available (scripts/memory_job_count.sh; 3 GiB for units of 32
# sources, below), at least one; the other compiles and the links still follow the build's job count.
# The units do not reach their peaks together: on 15 processors and 24 GB, 15 at once kept the whole
# build under 40 % of the memory (under half with its page cache), and 11 at once (2 GiB a unit)
# took about 5 % longer.
# scripts/build.sh and scripts/sanitize.sh measure the memory before each build and configure again
# when the pool's size has changed.
#
# How many sources a large unit holds follows the processors of the build at its first configuration
# (scripts/cpu_count.sh). Units of 16 let many processors share a large library or a folder's tests;
# on fewer than 8 the compilers are busy to the end anyway, and there 32 sources in one unit cost a
# quarter less processor time than the same sources in two (each unit parses the project's headers
# and makes the templates they use once). The sanitizer builds take 32 on any machine: they compile
# beside the tests, on the processors those leave. A unit of 32 holds up to about 2.2 GB, so the
# pool then counts 3 GiB of the memory available for each (ZOLV_LARGE_UNIT_MEMORY_MB).
set(ZOLV_LARGE_UNIT_SOURCES "" CACHE STRING
    "Most sources in one unity batch or test family; empty: from the processors and the sanitizer")
if(ZOLV_LARGE_UNIT_SOURCES STREQUAL "")
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/cpu_count.sh"
                  OUTPUT_VARIABLE zolv_build_processors OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE zolv_cpu_count_result)
  if(NOT zolv_cpu_count_result EQUAL 0 OR NOT zolv_build_processors MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "scripts/cpu_count.sh failed: '${zolv_build_processors}'")
  endif()
  if(ZOLV_SANITIZE OR zolv_build_processors LESS 8)
    set(zolv_large_unit_sources 32)
  else()
    set(zolv_large_unit_sources 16)
  endif()
  # Kept, so that a later configuration on other processors moves no source to another unit.
  set_property(CACHE ZOLV_LARGE_UNIT_SOURCES PROPERTY VALUE ${zolv_large_unit_sources})
endif()
if(ZOLV_LARGE_UNIT_SOURCES GREATER 16)
  set(ZOLV_LARGE_UNIT_MEMORY_MB 3072 CACHE INTERNAL "Memory counted for each large unit")
else()
  set(ZOLV_LARGE_UNIT_MEMORY_MB 1536 CACHE INTERNAL "Memory counted for each large unit")
endif()

set(ZOLV_LARGE_UNIT_JOBS "" CACHE STRING
    "Most large units (unity batches, test families) compiled at once; empty: from the memory available")
if(ZOLV_LARGE_UNIT_JOBS STREQUAL "")
  set(zolv_memory_per_job "${ZOLV_LARGE_UNIT_MEMORY_MB}")
  if(DEFINED ENV{ZOLV_MEMORY_PER_LARGE_JOB_MB})
    set(zolv_memory_per_job "$ENV{ZOLV_MEMORY_PER_LARGE_JOB_MB}")
  endif()
  execute_process(COMMAND env "ZOLV_MEMORY_PER_LARGE_JOB_MB=${zolv_memory_per_job}"
                          bash "${PROJECT_SOURCE_DIR}/scripts/memory_job_count.sh"
                  OUTPUT_VARIABLE zolv_large_unit_jobs OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE zolv_memory_jobs_result)
  if(NOT zolv_memory_jobs_result EQUAL 0 OR NOT zolv_large_unit_jobs MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "scripts/memory_job_count.sh failed: '${zolv_large_unit_jobs}'")
  endif()
else()
  if(NOT ZOLV_LARGE_UNIT_JOBS MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "ZOLV_LARGE_UNIT_JOBS must be a positive count, not '${ZOLV_LARGE_UNIT_JOBS}'")
  endif()
  set(zolv_large_unit_jobs "${ZOLV_LARGE_UNIT_JOBS}")
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS zolv_large_units=${zolv_large_unit_jobs})

# Compiles every source of target in the large units' pool.
function(zolv_use_large_unit_pool target)
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE zolv_large_units)
endfunction()
