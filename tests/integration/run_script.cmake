# Runs one session script through `dravolin-sim run` and checks its exit
# code: 0, unless the script's first line declares another ("# exit 1").
# Called by CTest with -DSIM=... -DSCRIPT=... -DOUT=...
file(STRINGS "${SCRIPT}" first LIMIT_COUNT 1)
set(expected 0)
if(first MATCHES "^#[ \t]*exit[ \t]+([0-9]+)")
  set(expected "${CMAKE_MATCH_1}")
endif()
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${SIM}" run "${SCRIPT}" --out "${OUT}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT "${rc}" STREQUAL "${expected}")
  message(FATAL_ERROR "${SCRIPT}: exit ${rc}, expected ${expected}\n${out}${err}")
endif()
