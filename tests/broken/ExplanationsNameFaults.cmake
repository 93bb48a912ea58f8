# cmake -DPROGRAM=mphost -DPAIRS="NAME|ID|PHRASE;..." -DNAMES="NAME;..." [-DEMULATOR=...] -P ExplanationsNameFaults.cmake
# Each broken library's fault is named in the causes of the check (or the
# topic) it is known to fail: mphost validate --explain ID holds PHRASE. And
# every broken library that fails is in PAIRS.
cmake_minimum_required(VERSION 3.25)
set(paired "")
foreach(pair IN LISTS PAIRS)
    string(REPLACE "|" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 id)
    list(GET parts 2 phrase)
    list(APPEND paired ${name})
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate --explain ${id} OUTPUT_VARIABLE text RESULT_VARIABLE code)
    # The explanation's lines joined again, as it was written.
    string(REGEX REPLACE "\r?\n  " " " text "${text}")
    string(FIND "${text}" "${phrase}" at)
    if(NOT code EQUAL 0 OR at LESS 0)
        message(FATAL_ERROR "the explanation of ${id} (exit code ${code}) does not name the fault of ${name}: "
                            "'${phrase}':\n${text}")
    endif()
endforeach()
foreach(name IN LISTS NAMES)
    if(NOT name IN_LIST paired)
        message(FATAL_ERROR "${name} fails a check, but no explanation is paired with its fault")
    endif()
endforeach()
