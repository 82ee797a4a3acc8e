# cmake -DGENERATOR=<kelvara_logarithm_table> [-DEMULATOR=<a|b>] -DSOURCE=<kernels/logarithm.cpp> -P table_matches.cmake
# Fails unless every line the generator prints, other than its comments,
# appears in the source.
# EMULATOR: how to run a cross-built generator, "|" between its words.
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${GENERATOR} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${status}")
endif()
file(READ ${SOURCE} source)
# (a semicolon, which ends each printed declaration, also separates list items)
string(REPLACE "\n" ";" lines "${printed}")
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^//")
    continue()
  endif()
  string(FIND "${source}" "${line}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "not in ${SOURCE}: ${line}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
# 256 table entries, 64 lines of second words, 3 splits of ln 2.
if(count LESS 323)
  message(FATAL_ERROR "the generator printed only ${count} lines of table")
endif()
message(STATUS "all ${count} generated lines are in ${SOURCE}")
