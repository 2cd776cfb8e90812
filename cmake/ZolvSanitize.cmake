# Sanitizer builds: -DZOLV_SANITIZE=address (AddressSanitizer with LeakSanitizer) or thread
# (ThreadSanitizer) instruments every target of that build directory. Tests that should run
# there carry the CTest label "sanitize" (zolv_add_test(... LABELS sanitize)); the target
# zolv_sanitize_tests builds just those tests and what they link, so that a sanitizer run
# (scripts/sanitize.sh) compiles only the code it checks.
set(ZOLV_SANITIZE "" CACHE STRING "Sanitizer of this build directory: empty, address or thread")
set_property(CACHE ZOLV_SANITIZE PROPERTY STRINGS "" address thread)

if(ZOLV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
elseif(ZOLV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT ZOLV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZOLV_SANITIZE must be empty, address or thread, not '${ZOLV_SANITIZE}'")
endif()

add_custom_target(zolv_sanitize_tests)

# Called by zolv_add_test for tests labelled "sanitize": builds them with zolv_sanitize_tests and
# runs them with the sanitizer's options and, when scripts/sanitize/<sanitizer>.supp exists, its
# suppressions (leak suppressions for address).
function(zolv_register_sanitize_test target)
  add_dependencies(zolv_sanitize_tests ${target})
  if(ZOLV_SANITIZE STREQUAL "")
    return()
  endif()
  set(suppressions "${PROJECT_SOURCE_DIR}/scripts/sanitize/${ZOLV_SANITIZE}.supp")
  if(ZOLV_SANITIZE STREQUAL "address")
    set(options "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
    if(EXISTS "${suppressions}")
      list(APPEND options "LSAN_OPTIONS=suppressions=${suppressions}")
    endif()
  else()
    set(options "TSAN_OPTIONS=halt_on_error=1")
    if(EXISTS "${suppressions}")
      set(options "TSAN_OPTIONS=halt_on_error=1:suppressions=${suppressions}")
    endif()
  endif()
  set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT ${options})
endfunction()
