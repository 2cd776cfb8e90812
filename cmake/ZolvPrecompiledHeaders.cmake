# Precompiled headers shared by every folder library and by every test. Parsing the standard library
# and Qt Core is most of the compile time of a typical source here, and loading a precompiled header
# costs a fraction of that; but the load grows with the header, so the lists hold only what many
# sources include, not whole modules. Each list is compiled once per build folder and reused
# (REUSE_FROM); a source whose flags do not match it is warned about (-Winvalid-pch) and parsed.
#
# Since the header holds Qt Core, Qt's keywords (signals, slots, emit) are macros in every source, also
# in a library that uses no Qt: such names cannot serve as identifiers anywhere.
#
# ccache caches these compiles only with the sloppiness that the top-level launcher sets; a clone
# whose header compile is a cache hit then hits for every source that uses it as well.

set(ZOLV_PRECOMPILED_HEADERS
  <QtCore/qbytearray.h> <QtCore/qcborvalue.h> <QtCore/qcoreapplication.h> <QtCore/qdatetime.h>
  <QtCore/qdir.h> <QtCore/qfile.h> <QtCore/qhash.h> <QtCore/qjsonarray.h> <QtCore/qjsondocument.h>
  <QtCore/qjsonobject.h> <QtCore/qjsonvalue.h> <QtCore/qlist.h> <QtCore/qobject.h> <QtCore/qset.h>
  <QtCore/qstring.h> <QtCore/qstringlist.h> <QtCore/qvariant.h>
  <algorithm> <array> <atomic> <cmath> <cstddef> <cstdint> <cstring> <functional> <limits> <memory>
  <numbers> <thread> <type_traits> <utility> <vector>)

# A target that only compiles the precompiled header for the targets that reuse it.
function(zolv_add_precompiled_header target)
  set(anchor "${CMAKE_BINARY_DIR}/${target}.cpp")
  file(CONFIGURE OUTPUT "${anchor}" CONTENT "// Compiles the precompiled header ${target}.\n")
  add_library(${target} OBJECT "${anchor}")
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

zolv_add_precompiled_header(zolv_pch ${ZOLV_PRECOMPILED_HEADERS})
target_link_libraries(zolv_pch PRIVATE Qt6::Core)
# The signal-processing libraries compile without errno from the math functions, which changes the
# standard headers: they share a header of their own.
zolv_add_precompiled_header(zolv_pch_no_math_errno ${ZOLV_PRECOMPILED_HEADERS})
target_link_libraries(zolv_pch_no_math_errno PRIVATE Qt6::Core)
target_compile_options(zolv_pch_no_math_errno PRIVATE -fno-math-errno)

# The optimisation and sanitizer flags that target adds to the build's own, as a list.
function(zolv_header_shaping_options target out_var)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT options)
    set(options "")
  endif()
  list(FILTER options INCLUDE REGEX "^-O|^-fno-sanitize")
  set(${out_var} "${options}" PARENT_SCOPE)
endfunction()

# Makes target use the precompiled header of pch_target (CMake adds -Winvalid-pch).
# In a sanitizer build a target with an optimisation level (-O3) or sanitizer flags other than its
# header's parses its headers: GCC 12 crashes (an internal error in its IPA pass) on sources that
# load a shared header compiled at another optimisation level under -fsanitize=address, and a header
# compiled instrumented does not belong in a unit that is not. Every other target there loads the
# header compiled with its own flags.
function(zolv_use_precompiled_header target pch_target)
  if(NOT ZOLV_SANITIZE STREQUAL "")
    zolv_header_shaping_options(${target} own_flags)
    zolv_header_shaping_options(${pch_target} header_flags)
    if(NOT own_flags STREQUAL header_flags)
      return()
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch_target})
endfunction()

# Makes a library use the shared precompiled header that matches its options; called at the end of
# the library's folder, once its CMakeLists has set them.
function(zolv_use_library_precompiled_header target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if("-fno-math-errno" IN_LIST options)
    zolv_use_precompiled_header(${target} zolv_pch_no_math_errno)
  else()
    zolv_use_precompiled_header(${target} zolv_pch)
  endif()
endfunction()
