# cmake -DPROGRAM=... -DARGS=a|b -DEXIT=n [-DMATCH=regex] [-DRESULTS=planned] [-DEMULATOR=...] -P ExpectRun.cmake
# Runs PROGRAM and fails unless it exits with EXIT, its output matches MATCH
# and, with RESULTS=planned, it printed one check result for each check that
# the same command line with --plan lists, and at least one.
include(${CMAKE_CURRENT_LIST_DIR}/Unfold.cmake)
string(REPLACE "|" ";" ARGS "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
mp_unfold("${out}" out)
if(NOT code STREQUAL EXIT)
    message(FATAL_ERROR "exit code ${code}, expected ${EXIT}\n--- output ---\n${out}\n--- errors ---\n${err}")
endif()
if(DEFINED MATCH AND NOT "${out}${err}" MATCHES "${MATCH}")
    message(FATAL_ERROR "the output does not match '${MATCH}':\n${out}${err}")
endif()
if(RESULTS STREQUAL "planned")
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS} --plan OUTPUT_VARIABLE plan RESULT_VARIABLE plan_code)
    string(REGEX MATCHALL "(^|\n)[a-z]+[.][a-z-]+" planned "${plan}")
    list(LENGTH planned expected)
    string(REGEX MATCHALL "(^|\n)(pass|FAIL|CRASH|TIMEOUT|skip)  " results "${out}")
    list(LENGTH results count)
    # The checks a library that cannot be used leaves are told in one line.
    if("${out}" MATCHES "\nskip     ([0-9]+) more checks?: ")
        math(EXPR count "${count} + ${CMAKE_MATCH_1} - 1")
    endif()
    if(NOT plan_code EQUAL 0 OR expected EQUAL 0 OR NOT count EQUAL expected)
        message(FATAL_ERROR "${count} results, and --plan (exit code ${plan_code}) lists ${expected}:\n"
                            "${out}\n--- plan ---\n${plan}")
    endif()
endif()
