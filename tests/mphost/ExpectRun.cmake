# cmake -DPROGRAM=... -DARGS=a|b -DEXIT=n [-DMATCH=regex] [-DRESULTS=n] [-DEMULATOR=...] -P ExpectRun.cmake
# Runs PROGRAM and fails unless it exits with EXIT, its output matches MATCH
# and, when RESULTS is given, it printed that many check results.
string(REPLACE "|" ";" ARGS "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code STREQUAL EXIT)
    message(FATAL_ERROR "exit code ${code}, expected ${EXIT}\n--- output ---\n${out}\n--- errors ---\n${err}")
endif()
if(DEFINED MATCH AND NOT "${out}${err}" MATCHES "${MATCH}")
    message(FATAL_ERROR "the output does not match '${MATCH}':\n${out}${err}")
endif()
if(DEFINED RESULTS)
    string(REGEX MATCHALL "(^|\n)(pass|FAIL|CRASH|TIMEOUT|skip)  " results "${out}")
    list(LENGTH results count)
    if(NOT count EQUAL RESULTS)
        message(FATAL_ERROR "${count} results, expected ${RESULTS}:\n${out}")
    endif()
endif()
