# A Ninja job pool for the large compile units: the unity batches of the folder libraries and the
# test families. One such compiler holds up to about 1.25 GB (GCC's garbage collector waits for 1 GB,
# see the top CMakeLists.txt), several times what a single source takes, so the processors alone
# would let a many-core machine with little memory per core run out of it (15 at once take most of
# 24 GB). The pool lets one of them run per 2 GiB of the memory available (scripts/memory_job_count.sh),
# at least one; the other compiles and the links still follow the build's job count.
# scripts/build.sh and scripts/sanitize.sh measure the memory before each build and configure again
# when the pool's size has changed.
set(ZOLV_LARGE_UNIT_JOBS "" CACHE STRING
    "Most large units (unity batches, test families) compiled at once; empty: from the memory available")
if(ZOLV_LARGE_UNIT_JOBS STREQUAL "")
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/memory_job_count.sh"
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
