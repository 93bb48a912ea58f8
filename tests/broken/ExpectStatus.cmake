# cmake -DPROGRAM=mphost -DLIBRARY=... -DDESCRIPTION=... -DFOLDER=... -DCHECK=id -DSTATUS=status[,status] -DEXIT=code
#       -DTIMEOUT=seconds [-DREPLAYS=FALSE] [-DWARNING=regex] [-DMESSAGE=regex] [-DSCRIPT=regex]
#       [-DALLOWED_WARNINGS=regex] [-DPLACED=TRUE]
#       [-DGONE=process name] [-DEMULATOR=...] -P ExpectStatus.cmake
# Validates LIBRARY and fails unless validate exits with EXIT, the report
# holds a result with STATUS (or one of its comma-separated statuses) of a
# check whose id matches CHECK (on any module), every check has exactly one
# result, the closing count is the last line, every line is mphost's own
# (what the library printed appears only quoted after "| "), and every
# failed check carries a finding of its kind and module and names a
# reproducer that play replays to a failure (unless
# REPLAYS is FALSE, for a crash that is chance), or says why it has none.
# With WARNING, that result carries a warning matching it; with MESSAGE, its
# message matches it; with SCRIPT, its reproducer's statements do; with ALLOWED_WARNINGS, every warning of every result
# matches that; with GONE, no process of that name runs afterwards; with
# PLACED, each crash names its place in the library's file.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
# The processes this run starts carry its folder in their environment, so
# that GONE looks for them only, not for those of a run beside it.
get_filename_component(run_token ${FOLDER} ABSOLUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E env MP_EXPECT_RUN=${run_token}
                        ${EMULATOR} ${PROGRAM} validate ${LIBRARY} --description ${DESCRIPTION} --cycles 3
                        --timeout ${TIMEOUT} --reproducers ${FOLDER}/reproducers --report ${FOLDER}/report.json
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code EQUAL EXIT)
    message(FATAL_ERROR "validate exited with ${code}, expected ${EXIT}:\n${out}\n${err}")
endif()
if(NOT err STREQUAL "")
    message(FATAL_ERROR "validate wrote to its standard error:\n${err}")
endif()

string(REPLACE "," "|" statuses "${STATUS}")
file(READ ${FOLDER}/report.json report)
string(JSON results GET "${report}" libraries 0 checks)
string(JSON count LENGTH "${results}")
math(EXPR last "${count} - 1")
set(found FALSE)
set(names "")
foreach(i RANGE ${last})
    string(JSON id GET "${results}" ${i} id)
    string(JSON name GET "${results}" ${i} name)
    string(REGEX REPLACE "[][;]" "_" name "${name}")
    string(JSON status GET "${results}" ${i} status)
    string(JSON warned GET "${results}" ${i} warnings)
    if(id MATCHES "^${CHECK}$" AND status MATCHES "^(${statuses})$")
        string(JSON message GET "${results}" ${i} message)
        if((NOT DEFINED WARNING OR warned MATCHES "${WARNING}") AND (NOT DEFINED MESSAGE OR message MATCHES "${MESSAGE}"))
            set(found TRUE)
            if(DEFINED SCRIPT)
                string(JSON reproducer GET "${results}" ${i} reproducer)
                file(READ ${reproducer} script)
                if(NOT script MATCHES "${SCRIPT}")
                    message(FATAL_ERROR "the reproducer of ${id} is not shrunk to what shows the fault "
                                        "(${SCRIPT}):\n${script}")
                endif()
            endif()
        endif()
    endif()
    if(DEFINED ALLOWED_WARNINGS)
        string(JSON warning_count LENGTH "${warned}")
        if(warning_count GREATER 0)
            math(EXPR last_warning "${warning_count} - 1")
            foreach(w RANGE ${last_warning})
                string(JSON warning GET "${warned}" ${w})
                if(NOT warning MATCHES "${ALLOWED_WARNINGS}")
                    message(FATAL_ERROR "${name} warns of what it should not: ${warning}\n${out}")
                endif()
            endforeach()
        endif()
    endif()
    if(name IN_LIST names)
        message(FATAL_ERROR "${name} has two results:\n${out}")
    endif()
    list(APPEND names "${name}")
    if(status MATCHES "^(fail|crash|timeout)$")
        # What it found, in fields: a kind --explain takes (a crash's and a
        # timeout's their topics), and the module of a module check.
        string(JSON kind GET "${results}" ${i} finding kind)
        string(JSON found_module GET "${results}" ${i} finding module)
        string(JSON module GET "${results}" ${i} module)
        if(status STREQUAL "fail")
            set(expected_kind "${id}")
        else()
            set(expected_kind "status.${status}")
        endif()
        if(NOT kind STREQUAL expected_kind OR NOT found_module STREQUAL module)
            message(FATAL_ERROR "${name} (${status}) carries a finding of kind '${kind}' and module '${found_module}', "
                                "not '${expected_kind}' and '${module}'")
        endif()
        if(PLACED AND status STREQUAL "crash")
            string(JSON offset GET "${results}" ${i} finding offset)
            if(NOT offset MATCHES "^[0-9]+$")
                message(FATAL_ERROR "${name} crashed in the library's code, but names no place in its file: "
                                    "'${offset}'")
            endif()
        endif()
        string(JSON reproducer GET "${results}" ${i} reproducer)
        string(JSON warnings GET "${results}" ${i} warnings)
        if(reproducer STREQUAL "null" OR reproducer STREQUAL "")
            if(NOT warnings MATCHES "\"no reproducer: ")
                message(FATAL_ERROR "${name} failed with no reproducer, and does not say why:\n${out}")
            endif()
        elseif(NOT REPLAYS STREQUAL "FALSE")
            execute_process(COMMAND ${EMULATOR} ${PROGRAM} play ${reproducer} --library ${LIBRARY}
                                    --description ${DESCRIPTION} --timeout ${TIMEOUT}
                OUTPUT_VARIABLE replayed ERROR_VARIABLE replay_errors RESULT_VARIABLE replay_code)
            if(NOT replay_code EQUAL 1)
                file(READ ${reproducer} script)
                message(FATAL_ERROR "the reproducer of ${name} replays with exit code ${replay_code}, not 1:\n"
                                    "${replayed}${replay_errors}\n--- script ---\n${script}")
            endif()
        endif()
    endif()
endforeach()
if(NOT found)
    message(FATAL_ERROR "no result of ${CHECK} with status ${STATUS} (and a warning matching ${WARNING}, a message "
                        "matching ${MESSAGE}):\n${out}")
endif()

# mphost's own lines only: the first, one a result (then its indented
# notes), the seed, the counts.
# (Brackets and semicolons would change how CMake cuts the list.)
include(${CMAKE_CURRENT_LIST_DIR}/../mphost/Unfold.cmake)
mp_unfold("${out}" out)
string(REPLACE ";" "," out_lines "${out}")
string(REPLACE "[" "(" out_lines "${out_lines}")
string(REPLACE "]" ")" out_lines "${out_lines}")
string(REPLACE "\n" ";" out_lines "${out_lines}")
list(REMOVE_ITEM out_lines "")
set(printed 0)
set(failed_lines 0)
set(explained 0)
foreach(line IN LISTS out_lines)
    if(line MATCHES "^(FAIL|CRASH|TIMEOUT)  +[a-z]")
        math(EXPR failed_lines "${failed_lines} + 1")
    endif()
    if(line MATCHES "^         explained by: .*mphost(.exe)? validate --explain [a-z.-]+$")
        math(EXPR explained "${explained} + 1")
    endif()
    if(line MATCHES "^skip     ([0-9]+) more checks?: ")
        # The checks a library that cannot be used leaves, in one line.
        math(EXPR printed "${printed} + ${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(pass|FAIL|CRASH|TIMEOUT|skip)  +[a-z]")
        math(EXPR printed "${printed} + 1")
    elseif(NOT line MATCHES "^(validating |seed [0-9]+ |[0-9]+ skipped, [0-9]+ with warnings$|[0-9]+ passed, [0-9]+ failed in [0-9]+[.][0-9] s$|         (reproducer: |warning: |no reproducer|explained by: |[|] ))")
        message(FATAL_ERROR "a line that is not mphost's own: '${line}'\n--- output ---\n${out}")
    endif()
endforeach()
if(NOT failed_lines EQUAL explained)
    message(FATAL_ERROR "${failed_lines} failed checks, but ${explained} lines say what explains them:\n${out}")
endif()
if(NOT printed EQUAL count)
    message(FATAL_ERROR "${printed} result lines for ${count} results:\n${out}")
endif()
list(GET out_lines -1 closing)
if(NOT closing MATCHES "^[0-9]+ passed, [0-9]+ failed in [0-9]+[.][0-9] s$")
    message(FATAL_ERROR "the last line is not the closing count: '${closing}'")
endif()
string(JSON passed GET "${report}" passed)
string(JSON failed GET "${report}" failed)
string(JSON skipped GET "${report}" skipped)
math(EXPR counted "${passed} + ${failed} + ${skipped}")
if(NOT counted EQUAL count OR NOT closing MATCHES "^${passed} passed, ${failed} failed in ")
    message(FATAL_ERROR "the counts do not add up: ${closing}, ${skipped} skipped, ${count} results")
endif()
if(DEFINED GONE)
    execute_process(COMMAND pgrep -x ${GONE} OUTPUT_VARIABLE left)
    string(REGEX MATCHALL "[0-9]+" left "${left}")
    foreach(pid IN LISTS left)
        execute_process(COMMAND sh -c "tr '\\0' '\\n' < /proc/${pid}/environ | grep -qxF \"MP_EXPECT_RUN=$1\"" sh
                                ${run_token}
            RESULT_VARIABLE other)
        if(other EQUAL 0)
            message(FATAL_ERROR "a process named ${GONE} (${pid}) that this run started still runs after validate")
        endif()
    endforeach()
endif()
