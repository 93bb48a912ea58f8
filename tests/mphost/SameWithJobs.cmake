# cmake -DPROGRAM=mphost -DLIBRARY=... [-DDESCRIPTION=...] [-DBROKEN=...] -DFOLDER=... [-DEMULATOR=...]
#       -P SameWithJobs.cmake
# validate with one child at a time and with several side by side: the
# same results in the same order, the same report but for its times and
# job count, the same reproducers.
# With BROKEN, two libraries in one run, sharing the children: LIBRARY and
# BROKEN (described by DESCRIPTION), each under LIBRARY's name in a folder
# of its own, so that the second's reproducers must go apart from the
# first's.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Unfold.cmake)
# What differs between any two runs, whatever --jobs is, line by line: the
# folder of each run's files, process ids, addresses and measured times
# (and whether a check took long enough to say so).
# (mphost's output is unfolded first: where a long line wraps depends on
# the figures in it.)
function(comparable variable)
    string(REGEX REPLACE "jobs-[0-9]+" "jobs-N" text "${${variable}}")
    string(REGEX REPLACE "pid [0-9]+" "pid N" text "${text}")
    string(REGEX REPLACE "mphost-[0-9]+-[0-9]+" "mphost-N" text "${text}")
    string(REGEX REPLACE "0x[0-9a-fA-F]+" "0xN" text "${text}")
    string(REGEX REPLACE "[0-9]+([.][0-9]+)? (s|ms)([^a-z])" "T \\2\\3" text "${text}")
    # A check that ran long says how long on its line: a measured time too.
    string(REPLACE " (took T s)" "" text "${text}")
    set(${variable} "${text}" PARENT_SCOPE)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/TextLines.cmake)
# Fails at the first line where WHAT differs between the two runs, showing
# it with the line before it.
function(same_lines what one six)
    mp_first_difference("${one}" "${six}" differs)
    if(differs_line GREATER 0)
        # (Indented, so that CMake prints the lines as they are.)
        message(FATAL_ERROR " ${what} differs at line ${differs_line}, after\n            ${differs_before}\n"
                            "  --jobs 1: ${differs_one}\n  --jobs 6: ${differs_two}")
    endif()
endfunction()
set(described "")
set(targets ${LIBRARY})
if(BROKEN)
    get_filename_component(name ${LIBRARY} NAME)
    string(REGEX REPLACE "\\.[^.]*$" "" stem "${name}")
    get_filename_component(folder ${LIBRARY} DIRECTORY)
    file(REMOVE_RECURSE ${FOLDER}/one ${FOLDER}/two)
    file(MAKE_DIRECTORY ${FOLDER}/one ${FOLDER}/two)
    file(COPY_FILE ${LIBRARY} ${FOLDER}/one/${name})
    file(COPY_FILE ${folder}/${stem}.pins.json ${FOLDER}/one/${stem}.pins.json)
    file(COPY_FILE ${BROKEN} ${FOLDER}/two/${name})
    file(COPY_FILE ${DESCRIPTION} ${FOLDER}/two/${stem}.pins.json)
    set(targets ${FOLDER}/one/${name} ${FOLDER}/two/${name})
elseif(DESCRIPTION)
    set(described --description ${DESCRIPTION})
endif()
foreach(jobs 1 6)
    file(REMOVE_RECURSE ${FOLDER}/jobs-${jobs})
    file(MAKE_DIRECTORY ${FOLDER}/jobs-${jobs})
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate ${targets} ${described} --cycles 3 --jobs ${jobs}
                            --report ${FOLDER}/jobs-${jobs}/report.json --reproducers ${FOLDER}/jobs-${jobs}/scripts
                    OUTPUT_VARIABLE out_${jobs} ERROR_VARIABLE err_${jobs} RESULT_VARIABLE code_${jobs})
    # What differs by nature: times (and which call was slowest), and the
    # job count itself.
    string(REGEX REPLACE "[0-9]+ passed, ([0-9]+) failed in [0-9.]+ s" "passed, failed" out_${jobs} "${out_${jobs}}")
    mp_unfold("${out_${jobs}}" out_${jobs})
    comparable(out_${jobs})
    file(READ ${FOLDER}/jobs-${jobs}/report.json report_${jobs})
    string(REGEX REPLACE "\"(duration_ms|jobs|median_ms|slowest_ms)\": *[0-9.e+-]+" "\"\\1\": 0" report_${jobs}
           "${report_${jobs}}")
    string(REGEX REPLACE "\"slowest_call\": *\"[^\"]*\"" "\"slowest_call\": \"\"" report_${jobs}
           "${report_${jobs}}")
    comparable(report_${jobs})
    file(GLOB_RECURSE scripts_${jobs} RELATIVE ${FOLDER}/jobs-${jobs}/scripts ${FOLDER}/jobs-${jobs}/scripts/*)
endforeach()
if(NOT code_1 EQUAL code_6)
    message(FATAL_ERROR "exit code ${code_1} with --jobs 1, ${code_6} with --jobs 6")
endif()
same_lines("the output" "${out_1}" "${out_6}")
same_lines("the report" "${report_1}" "${report_6}")
if(NOT scripts_1 STREQUAL scripts_6)
    message(FATAL_ERROR "the reproducers differ: ${scripts_1} with --jobs 1, ${scripts_6} with --jobs 6")
endif()
foreach(script IN LISTS scripts_1)
    file(READ ${FOLDER}/jobs-1/scripts/${script} one)
    file(READ ${FOLDER}/jobs-6/scripts/${script} six)
    comparable(one)
    comparable(six)
    same_lines("the reproducer ${script}" "${one}" "${six}")
endforeach()
if(BROKEN AND NOT scripts_1 MATCHES "(^|;)${stem}-2/")
    message(FATAL_ERROR "the second library's reproducers are not in a folder apart (${stem}-2): ${scripts_1}")
endif()
