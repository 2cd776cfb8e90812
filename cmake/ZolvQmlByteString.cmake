# Rewrites the byte array of one qmlcachegen output as a string literal of the same bytes.
#   cmake -DINPUT=generated.cpp -DOUTPUT=compiled.cpp -P ZolvQmlByteString.cmake
# GCC parses a brace list of two million hexadecimal numbers in about nine seconds and half a
# gigabyte, the same bytes as escapes in a string in about two. The array gains the string's
# terminating zero, which nothing reads: the compiled unit's header gives its own size.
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
# Every number, the last one too, followed by a comma: 0x7 -> \x07, 0x3b -> \x3b. A hexadecimal
# escape ends at the next backslash, so the escapes need no separator.
string(APPEND body ",")
string(REGEX REPLACE "0x([0-9a-fA-F]),"  "\\\\x0\\1" body "${body}")
string(REGEX REPLACE "0x([0-9a-fA-F][0-9a-fA-F])," "\\\\x\\1" body "${body}")
if(body MATCHES "0x|,")
  message(FATAL_ERROR "${INPUT}: the byte array holds something other than bytes")
endif()
# One literal per line; adjacent literals join.
string(REGEX REPLACE "([^\n]+)" "\"\\1\"" body "${body}")
string(SUBSTRING "${tail}" 3 -1 after_array)
file(WRITE "${OUTPUT}.part" "${head}qmlData alignas(16) [] =\n${body}\n;${after_array}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
