# cmake -DPROGRAM=mphost -DLIBRARY=... -DDESCRIPTION=... -DFOLDER=... -DFAILURE=regex [-DEMULATOR=...]
#       -P ReplayReproducer.cmake
# Validates LIBRARY, takes the first reproducer it names for a failure
# matching FAILURE, and plays it: play must exit 1 with the same failure.
file(REMOVE_RECURSE ${FOLDER})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate ${LIBRARY} --description ${DESCRIPTION} --rounds 200
                        --cycles 1 --timeout 1 --reproducers ${FOLDER}
    OUTPUT_VARIABLE out RESULT_VARIABLE code)
if(NOT code EQUAL 1)
    message(FATAL_ERROR "validate exited with ${code}, expected 1:\n${out}")
endif()
string(REGEX MATCH "FAIL  [^\n]*${FAILURE}[^\n]*\n      reproducer: ([^\n]*)" found "${out}")
if(NOT found)
    message(FATAL_ERROR "no failure matching '${FAILURE}' with a reproducer:\n${out}")
endif()
set(script ${CMAKE_MATCH_1})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} play ${script} --library ${LIBRARY} --description ${DESCRIPTION}
                        --timeout 1
    OUTPUT_VARIABLE replayed RESULT_VARIABLE code)
file(READ ${script} text)
if(NOT code EQUAL 1 OR NOT replayed MATCHES "${FAILURE}")
    message(FATAL_ERROR "replaying ${script} exited with ${code}, without the failure:\n${replayed}\n--- script ---\n${text}")
endif()
message(STATUS "${script} replays to the same failure:\n${text}")
