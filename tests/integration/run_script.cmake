# Runs one session script through `dravolin-sim run` and checks its exit
# code, as the script's opening comment lines ask (script_header.cmake).
# Called by CTest with -DSIM=... -DSCRIPT=... -DOUT=... and, for a binary
# that runs under an emulator (Wine), -DEMULATOR=...
include(${CMAKE_CURRENT_LIST_DIR}/script_header.cmake)
dv_script_header("${SCRIPT}" expected options linux_only)
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND ${EMULATOR} "${SIM}" run "${SCRIPT}" --out "${OUT}" ${options}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT "${rc}" STREQUAL "${expected}")
  message(FATAL_ERROR "${SCRIPT}: exit ${rc}, expected ${expected}\n${out}${err}")
endif()
