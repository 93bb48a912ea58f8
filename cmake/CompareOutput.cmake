# cmake -DPROGRAM=... -DARGS=a|b -DEXPECTED=file -DEXIT=n [-DEMULATOR=...]
#       [-DSTREAM=stdout|both] -P CompareOutput.cmake
# Runs PROGRAM (under EMULATOR when set) and fails unless it exits with EXIT
# and prints exactly what EXPECTED holds (stdout, or stdout then stderr).
# With MP_UPDATE_GOLDEN=1 in the environment, writes EXPECTED instead.
string(REPLACE "|" ";" ARGS "${ARGS}")
if(NOT STREAM)
    set(STREAM stdout)
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(STREAM STREQUAL "both")
    set(out "${out}${err}")
endif()
if(DEFINED ENV{MP_UPDATE_GOLDEN})
    file(WRITE ${EXPECTED} "${out}")
    message(STATUS "wrote ${EXPECTED}")
    return()
endif()
file(READ ${EXPECTED} expected)
if(NOT code STREQUAL EXIT)
    message(FATAL_ERROR "exit code ${code}, expected ${EXIT}\n--- output ---\n${out}\n--- errors ---\n${err}")
endif()
if(NOT out STREQUAL expected)
    file(WRITE ${EXPECTED}.actual "${out}")
    # The first line that differs, said last, where a summary of the run shows it.
    include(${CMAKE_CURRENT_LIST_DIR}/TextLines.cmake)
    mp_first_difference("${expected}" "${out}" differs)
    set(wanted "${differs_one}")
    set(got "${differs_two}")
    set(shown ${differs_line})
    message(FATAL_ERROR "the output differs from ${EXPECTED} (the output is in ${EXPECTED}.actual):\n${out}\n"
                        "first difference, line ${shown}:\n  expected: ${wanted}\n  printed:  ${got}")
endif()
