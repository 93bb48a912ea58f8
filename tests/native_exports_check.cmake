# cmake -DNM=nm -DLIBRARY=path -P native_exports_check.cmake
# Fails unless the library's dynamic symbol table defines MP_GetFactory and
# nothing else.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "nm could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND names ${name})
endforeach()
if(NOT names STREQUAL "MP_GetFactory")
    message(FATAL_ERROR "${LIBRARY} exports [${names}], expected only MP_GetFactory")
endif()
message(STATUS "${LIBRARY} exports only MP_GetFactory")
