# cmake -DPROGRAM=mphost -DFILE=docs/mphost.md -DWORDS="validate;--list" -DSTART=marker [-DEND=marker]
#       [-DEMULATOR=...] -P DocumentHolds.cmake
# The text of FILE between the line START and the line END (or the end of
# the code block that follows START) is what mphost WORDS prints, exactly;
# when it is not, the message says the command that writes it.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${WORDS} OUTPUT_VARIABLE printed RESULT_VARIABLE code)
string(REPLACE "\r\n" "\n" printed "${printed}")
file(READ ${FILE} text)
string(FIND "${text}" "${START}\n" at)
if(NOT code EQUAL 0 OR at LESS 0)
    message(FATAL_ERROR "mphost ${WORDS} exited with ${code}, or ${FILE} lacks the line '${START}'")
endif()
string(LENGTH "${START}\n" length)
math(EXPR at "${at} + ${length}")
string(SUBSTRING "${text}" ${at} -1 rest)
if(DEFINED END)
    string(FIND "${rest}" "${END}\n" end)
else()
    string(FIND "${rest}" "```\n" opening)
    math(EXPR opening "${opening} + 4")
    string(SUBSTRING "${rest}" ${opening} -1 rest)
    string(FIND "${rest}" "```" end)
endif()
string(SUBSTRING "${rest}" 0 ${end} written)
if(NOT written STREQUAL printed)
    string(REPLACE ";" " " command "${WORDS}")
    message(FATAL_ERROR "${FILE} differs from what 'mphost ${command}' prints between '${START}' and its end: "
                        "write it there again (scripts/lib/regenerate-manual does)")
endif()
