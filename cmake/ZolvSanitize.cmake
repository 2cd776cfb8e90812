# Sanitizer builds: -DZOLV_SANITIZE=address (AddressSanitizer with LeakSanitizer) or thread
# (ThreadSanitizer) instruments every target of that build directory. A test runs there when it
# carries the CTest label "sanitize" (every sanitizer) or "sanitize-<sanitizer>" (that one only),
# e.g. zolv_add_test(... LABELS sanitize-thread); "realtime" marks a test whose checks need the
# engine near real time. The target zolv_sanitize_tests builds just the
# tests of this directory's sanitizer and what they link, so that a sanitizer run
# (scripts/sanitize.sh) compiles only the code it checks.
set(ZOLV_SANITIZE "" CACHE STRING "Sanitizer of this build directory: empty, address or thread")
set_property(CACHE ZOLV_SANITIZE PROPERTY STRINGS "" address thread)

if(ZOLV_SANITIZE STREQUAL "address")
  # A function with 50 checked accesses or more calls the runtime for each check instead of carrying
  # it inline: the same checks and reports, with a fifth less code for the compiler to expand and
  # emit in a batch. The small functions keep theirs inline: the resamplers' and kernels' inner loops,
  # where the sanitized tests spend their time, ran several times slower with a call per access.
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer
                      --param=asan-instrumentation-with-call-threshold=50)
  add_link_options(-fsanitize=address)
elseif(ZOLV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT ZOLV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZOLV_SANITIZE must be empty, address or thread, not '${ZOLV_SANITIZE}'")
endif()

add_custom_target(zolv_sanitize_tests)

# Signal kernels that work only on the buffers their caller hands them, on the caller's thread, and
# share nothing with another thread: ThreadSanitizer would find nothing to order in them, and an
# engine rendering a whole session through instrumented kernels needs most of a core per second of
# audio, so a test that keeps one running falls behind the clock and renders for ever longer. They
# stay instrumented under AddressSanitizer. Called by each such library's folder.
function(zolv_thread_sanitizer_skips target)
  if(ZOLV_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fno-sanitize=thread)
  endif()
endfunction()

# The signal kernels' -O3, which runs the vectoriser in full: in the optimised builds only. A sanitizer
# build compiles them at its own level (-O1), at which an instrumented batch of theirs compiles in less
# than half the time, and so they load the shared precompiled header as well. Called by each such
# library's folder.
function(zolv_vectorised_kernels target)
  if(ZOLV_SANITIZE STREQUAL "")
    target_compile_options(${target} PRIVATE -O3)
  endif()
endfunction()

# The sanitizers a test with these labels runs under, whichever this directory's is: "address;thread",
# "address", "thread" or empty.
function(zolv_sanitize_selection labels out_var)
  set(selection "")
  if("sanitize" IN_LIST labels OR "sanitize-address" IN_LIST labels)
    list(APPEND selection address)
  endif()
  if("sanitize" IN_LIST labels OR "sanitize-thread" IN_LIST labels)
    list(APPEND selection thread)
  endif()
  set(${out_var} "${selection}" PARENT_SCOPE)
endfunction()

# ThreadSanitizer's options for the tests. Qt, GLib and the C++ runtime are not built with it: what
# their code does to memory through the sanitizer's interceptors (a free, a copy) is left out
# (ignore_noninstrumented_modules) instead of being reported and then matched against the suppressions,
# which cost the heaviest tests four fifths of their time. Their locks and waits still order our threads;
# the races of our own code are reported as before.
set(ZOLV_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1")

# Called by zolv_add_test with the test's labels: a test labelled for this directory's sanitizer runs
# with the sanitizer's options and, when scripts/sanitize/<sanitizer>.supp exists, its suppressions.
function(zolv_register_sanitize_test target labels)
  zolv_sanitize_selection("${labels}" selection)
  if(ZOLV_SANITIZE STREQUAL "" OR NOT ZOLV_SANITIZE IN_LIST selection)
    return()
  endif()
  set(suppressions "${PROJECT_SOURCE_DIR}/scripts/sanitize/${ZOLV_SANITIZE}.supp")
  if(ZOLV_SANITIZE STREQUAL "address")
    set(options "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
    if(EXISTS "${suppressions}")
      list(APPEND options "LSAN_OPTIONS=suppressions=${suppressions}")
    endif()
  else()
    set(options "TSAN_OPTIONS=${ZOLV_TSAN_OPTIONS}")
    if(EXISTS "${suppressions}")
      set(options "TSAN_OPTIONS=${ZOLV_TSAN_OPTIONS}:suppressions=${suppressions}")
    endif()
  endif()
  set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT ${options})
  # A test labelled "realtime" judges what the engine played while it ran on the clock: under a
  # sanitizer it needs about a core of its own, so CTest counts it as two of its parallel slots.
  if("realtime" IN_LIST labels)
    set_tests_properties(${target} PROPERTIES PROCESSORS 2)
  endif()
endfunction()

# Realtime tests that start no engine (a stream of the test's own on its sound server) take a small
# share of a processor, a twentieth under a sanitizer: they keep one slot there, and are light tests
# (zolv_light_tests), run beside the realtime tests that bring an engine.
function(zolv_sanitize_realtime_one_slot)
  zolv_light_tests(${ARGN})
  if(NOT ZOLV_SANITIZE STREQUAL "")
    set_tests_properties(${ARGN} PROPERTIES PROCESSORS 1)
  endif()
endfunction()

# Makes zolv_sanitize_tests build executable, which runs test, when test is labelled for this
# directory's sanitizer.
function(zolv_build_sanitize_test executable test)
  # From the test's target: a family made across folders is made where the test is not visible.
  get_target_property(labels ${test} ZOLV_TEST_LABELS)
  zolv_sanitize_selection("${labels}" selection)
  if(NOT ZOLV_SANITIZE STREQUAL "" AND ZOLV_SANITIZE IN_LIST selection)
    add_dependencies(zolv_sanitize_tests ${executable})
  endif()
endfunction()

# Tests that start helper programs (QProcess) while other threads of theirs run: under
# ThreadSanitizer the child would die before its exec; it execs at once, so it may go on.
function(zolv_sanitize_allow_fork)
  if(NOT ZOLV_SANITIZE STREQUAL "thread")
    return()
  endif()
  set(options "TSAN_OPTIONS=${ZOLV_TSAN_OPTIONS}:die_after_fork=0")
  set(suppressions "${PROJECT_SOURCE_DIR}/scripts/sanitize/thread.supp")
  if(EXISTS "${suppressions}")
    string(APPEND options ":suppressions=${suppressions}")
  endif()
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${options})
endfunction()
