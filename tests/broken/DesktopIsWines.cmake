# cmake -DPROGRAM=mphost.exe -DLIBRARY=... -DDESCRIPTION=... -DPREFIX=folder -DEMULATOR=... -P DesktopIsWines.cmake
# Validates a correct library that takes the screen's device context, in a
# Wine prefix of its own made afresh, where Wine's desktop process starts at
# the first use of one: that process is Wine's, never named, counted or
# ended as one the library started, whatever ran first.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} -E env MP_WINEPREFIX=${PREFIX}
                        ${EMULATOR} ${PROGRAM} validate ${LIBRARY} --description ${DESCRIPTION} --cycles 3
                        --only entry.* --only library.load-cycles --only module.keeps-nothing*
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PREFIX} wineserver -k)
file(REMOVE_RECURSE ${PREFIX})
if(NOT code EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "validate exited with ${code}, expected 0:\n${out}\n${err}")
endif()
if(out MATCHES "explorer|process")
    message(FATAL_ERROR "Wine's desktop process was taken for the library's:\n${out}")
endif()
if(NOT out MATCHES "pass     library.load-cycles")
    message(FATAL_ERROR "library.load-cycles did not pass:\n${out}")
endif()
