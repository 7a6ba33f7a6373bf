# Checks that a DLL exports exactly the fifteen plain names of ferrolib.def: the export table that
# `objdump -p` shows must hold those names and nothing else (no decorated name, no ordinal-only
# entry).
# cmake -DOBJDUMP=<objdump> -DLIBRARY=<dll> -DEXPECTED=<ferrolib.def> -P check_dll_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()
# "Export Address Table <count in hex>" under "Number in:", then the name table: lines
# "\t[   n] name" (the address table's lines carry "+base[").
string(REGEX MATCH "Number in:\n\tExport Address Table[ \t]+([0-9a-fA-F]+)" _ "${listing}")
math(EXPR address_count "0x${CMAKE_MATCH_1}")
string(REPLACE ";" "," listing "${listing}")
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\t\\[ *[0-9]+\\] ([^ ]+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT exported)

file(READ ${EXPECTED} def)
string(REGEX REPLACE ";[^\n]*" "" def "${def}")  # comments
string(REGEX MATCH "EXPORTS(.*)" _ "${def}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${CMAKE_MATCH_1}")
list(SORT expected)
list(LENGTH expected count)

if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "export table differs\n  exported: ${exported}\n  expected: ${expected}")
endif()
if(NOT count EQUAL 15)
  message(FATAL_ERROR "ferrolib.def names ${count} functions, not fifteen")
endif()
# Every entry of the address table has its name: nothing is exported by ordinal alone.
if(NOT address_count EQUAL 15)
  message(FATAL_ERROR "the export address table has ${address_count} entries, not fifteen")
endif()
message(STATUS "${LIBRARY}: exactly the fifteen names of ferrolib.def")
