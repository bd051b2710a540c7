# Runs one session script through `dravolin-sim run` and checks its exit
# code. The script's opening comment lines may say how it runs:
#   # exit N         it must end with exit code N (default 0);
#   # manual clock   it runs on the manual clock (--manual-clock): for a
#                    script whose expectations need each tick in its place,
#                    which real time on a loaded machine does not promise.
# Called by CTest with -DSIM=... -DSCRIPT=... -DOUT=... and, for a binary
# that runs under an emulator (Wine), -DEMULATOR=...
file(STRINGS "${SCRIPT}" lines)
set(expected 0)
set(options)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^#")
    break()
  endif()
  if(line MATCHES "^#[ \t]*exit[ \t]+([0-9]+)")
    set(expected "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^#[ \t]*manual clock([ \t:]|$)")
    list(APPEND options --manual-clock)
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND ${EMULATOR} "${SIM}" run "${SCRIPT}" --out "${OUT}" ${options}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT "${rc}" STREQUAL "${expected}")
  message(FATAL_ERROR "${SCRIPT}: exit ${rc}, expected ${expected}\n${out}${err}")
endif()
