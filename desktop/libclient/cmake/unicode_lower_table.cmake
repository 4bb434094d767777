# Writes the simple lower-case mappings of the Unicode Character Database (Debian's unicode-data,
# UnicodeData.txt field 13) as a sorted C++ table. Run with -DINPUT=<UnicodeData.txt> -DOUTPUT=<.cpp>.
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "${INPUT} is missing: install the Debian package unicode-data (scripts/setup)")
endif()
# Only the lines whose lower-case field is set: 14 fields, the last one a code point.
file(STRINGS "${INPUT}" lines
     REGEX "^[0-9A-F]+;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[0-9A-F]+;")
set(body "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+);[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;([0-9A-F]+);"
         matched "${line}")
  string(APPEND body "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count LESS 1000)
  message(FATAL_ERROR "${INPUT} holds only ${count} lower-case mappings")
endif()
set(text "// Generated from ${INPUT} at build time; do not edit.
#include \"libclient/unicode_lower.hpp\"

namespace libclient::unicode {

const LowerMapping kLowerMappings[] = {
${body}};
const std::size_t kLowerMappingCount = ${count};

}  // namespace libclient::unicode
")
# Rewritten only when it changed, so a rerun does not rebuild the library.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
