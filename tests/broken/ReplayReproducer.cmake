# cmake -DPROGRAM=mphost -DLIBRARY=... -DDESCRIPTION=... -DFOLDER=... -DFAILURE=regex [-DEMULATOR=...]
#       -P ReplayReproducer.cmake
# Validates LIBRARY, takes the first reproducer it names for a failure
# matching FAILURE, and plays it: play must exit 1 with the same failure. The
# JSON report must name the same reproducer for a failed check.
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate ${LIBRARY} --description ${DESCRIPTION} --rounds 200
                        --cycles 1 --timeout 1 --reproducers ${FOLDER} --report ${FOLDER}/report.json
    OUTPUT_VARIABLE out RESULT_VARIABLE code)
include(${CMAKE_CURRENT_LIST_DIR}/../mphost/Unfold.cmake)
mp_unfold("${out}" out)
if(NOT code EQUAL 1)
    message(FATAL_ERROR "validate exited with ${code}, expected 1:\n${out}")
endif()
string(REGEX MATCH "(FAIL|CRASH|TIMEOUT) +[^\n]*${FAILURE}[^\n]*\n +reproducer: ([^\n]*)" found "${out}")
if(NOT found)
    message(FATAL_ERROR "no failure matching '${FAILURE}' with a reproducer:\n${out}")
endif()
set(script ${CMAKE_MATCH_2})
file(READ ${FOLDER}/report.json report)
string(JSON failed GET "${report}" failed)
string(JSON checks GET "${report}" libraries 0 checks)
string(JSON count LENGTH "${checks}")
set(named FALSE)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    string(JSON status GET "${checks}" ${i} status)
    string(JSON reproducer GET "${checks}" ${i} reproducer)
    if(status MATCHES "^(fail|crash|timeout)$" AND reproducer STREQUAL script)
        set(named TRUE)
    endif()
endforeach()
if(failed LESS 1 OR NOT named)
    message(FATAL_ERROR "the report does not name ${script} for a failed check:\n${report}")
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} play ${script} --library ${LIBRARY} --description ${DESCRIPTION}
                        --timeout 1
    OUTPUT_VARIABLE replayed RESULT_VARIABLE code)
file(READ ${script} text)
if(NOT code EQUAL 1 OR NOT replayed MATCHES "${FAILURE}")
    message(FATAL_ERROR "replaying ${script} exited with ${code}, without the failure:\n${replayed}\n--- script ---\n${text}")
endif()
message(STATUS "${script} replays to the same failure:\n${text}")
