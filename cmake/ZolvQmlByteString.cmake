# Rewrites the byte array of qmlcachegen outputs as string literals of the same bytes.
#   cmake -DLIST=arrays.txt -P ZolvQmlByteString.cmake
# The list names one output a line, x_array.cpp, each rewritten to x.cpp beside it (one process for
# all: CMake's start-up cost more than most files' rewrite).
# GCC parses a brace list of two million hexadecimal numbers in about nine seconds and half a
# gigabyte, the same bytes as escapes in a string in about three. The array gains the string's
# terminating zero, which nothing reads: the compiled unit's header gives its own size.
# Plain replacements only: CMake's regular expressions took longer over these files than the
# compiler saved.
function(zolv_rewrite_qml_bytes INPUT OUTPUT)
  file(READ "${INPUT}" content)
  set(opening "qmlData alignas(16) [] = {\n")
  string(FIND "${content}" "${opening}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${INPUT}: no byte array of compiled QML")
  endif()
  string(LENGTH "${opening}" opening_length)
  math(EXPR body_start "${start} + ${opening_length}")
  string(SUBSTRING "${content}" ${body_start} -1 rest)
  string(FIND "${rest}" "\n};" body_length)
  if(body_length EQUAL -1)
    message(FATAL_ERROR "${INPUT}: the byte array has no end")
  endif()
  string(SUBSTRING "${rest}" 0 ${body_length} body)
  string(SUBSTRING "${rest}" ${body_length} -1 tail)
  string(SUBSTRING "${content}" 0 ${start} head)

  # Every number followed by a comma, the last one too, and one-digit numbers written with two: then
  # each number is "0xHH," exactly.
  string(STRIP "${body}" body)
  string(APPEND body ",")
  foreach(digit 0 1 2 3 4 5 6 7 8 9 a b c d e f A B C D E F)
    string(REPLACE "0x${digit}," "0x0${digit}," body "${body}")
  endforeach()
  string(REPLACE "\n" "" numbers "${body}")
  string(REPLACE "0x" "" digits "${numbers}")
  string(REPLACE "," "" digits "${digits}")
  string(LENGTH "${numbers}" numbers_length)
  string(LENGTH "${digits}" digits_length)
  math(EXPR expected_length "${digits_length} / 2 * 5")
  string(REGEX MATCH "[^0-9a-fA-F]" stray "${digits}")
  if(NOT numbers_length EQUAL expected_length OR NOT stray STREQUAL "")
    message(FATAL_ERROR "${INPUT}: the byte array holds something other than bytes")
  endif()
  # 0x3b, -> \x3b: a hexadecimal escape ends at the next backslash, so escapes need no separator.
  # One literal per line; adjacent literals join.
  string(REPLACE "0x" "\\x" body "${body}")
  string(REPLACE "," "" body "${body}")
  string(REPLACE "\n" "\"\n\"" body "${body}")
  string(SUBSTRING "${tail}" 3 -1 after_array)
  file(WRITE "${OUTPUT}.part" "${head}qmlData alignas(16) [] =\n\"${body}\"\n;${after_array}")
  file(RENAME "${OUTPUT}.part" "${OUTPUT}")
endfunction()

file(STRINGS "${LIST}" inputs)
foreach(input IN LISTS inputs)
  string(REGEX REPLACE "_array\\.cpp$" ".cpp" output "${input}")
  if(output STREQUAL input)
    message(FATAL_ERROR "${input}: not a file named x_array.cpp")
  endif()
  zolv_rewrite_qml_bytes("${input}" "${output}")
endforeach()
