# cmake -DPROGRAM=... -DARGS=a|b [-DEMULATOR=...] -P LinesFit.cmake
# Runs PROGRAM and fails unless every line it prints is at most 100 columns,
# but for the lines that name a path or a command (the library validated, a
# reproducer, what explains a failure), which cannot be folded.
string(REPLACE "|" ";" ARGS "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE ";" "," text "${out}${err}")
string(REPLACE "\n" ";" lines "${text}")
set(long "")
foreach(line IN LISTS lines)
    string(LENGTH "${line}" columns)
    if(columns GREATER 100 AND NOT line MATCHES "^(validating |         (reproducer|explained by): )")
        string(APPEND long "${columns}: ${line}\n")
    endif()
endforeach()
if(NOT long STREQUAL "")
    message(FATAL_ERROR "lines over 100 columns:\n${long}--- output ---\n${out}${err}")
endif()
