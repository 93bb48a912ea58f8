# cmake -DPROGRAM=mphost -DLIBRARY=... -DDESCRIPTION=... -DSCRIPT=... -DFOLDER=... -P LeavesNothing.cmake
# validate and play of a library that writes into the temporary folder, with
# an empty one of their own: nothing is left in it when they end.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
# Each command line, the exit code it must end with, and what its output
# shows of the library's file.
foreach(run "validate,${LIBRARY},--description,${DESCRIPTION},--only,entry.exported|0|left OlkBroken.lock"
            "play,${SCRIPT},--library,${LIBRARY},--description,${DESCRIPTION}|0|")
    string(REPLACE "|" ";" parts "${run}")
    list(GET parts 0 command)
    list(GET parts 1 exit)
    list(GET parts 2 shown)
    string(REPLACE "," ";" command "${command}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${FOLDER} ${PROGRAM} ${command}
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
    string(REGEX REPLACE "\n +" " " unfolded "${out}")
    if(NOT code EQUAL exit OR NOT unfolded MATCHES "${shown}")
        message(FATAL_ERROR "mphost ${command}: exit code ${code}, expected ${exit}, with '${shown}':\n${out}${err}")
    endif()
    file(GLOB_RECURSE left LIST_DIRECTORIES true "${FOLDER}/*")
    if(left)
        message(FATAL_ERROR "mphost ${command} (exit code ${code}) left in the temporary folder: ${left}\n${out}${err}")
    endif()
endforeach()
file(REMOVE_RECURSE "${FOLDER}")
