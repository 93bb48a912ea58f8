# What a user downloads: one zip with one folder holding the DLL, its pin
# description, mphost and its manual, the example sessions, a short README, the licence, the
# third-party notices, the changes and the checksums of all of them.
# Built by `cmake --workflow --preset release`; the same commit gives the
# same bytes from any folder.
set(MP_RELEASE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)

# strip writes the current time into a PE file unless SOURCE_DATE_EPOCH names
# one: 0, as the linker leaves it. (FinishRelease.cmake sets it again, to the
# commit's time, for the zip writer, which clamps every entry's time to it.)
install(CODE "set(ENV{SOURCE_DATE_EPOCH} 0)")
install(TARGETS OlkModules mphost RUNTIME DESTINATION . LIBRARY DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/modules/OlkModules.pins.json ${CMAKE_SOURCE_DIR}/LICENSE
              ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
file(GLOB MP_EXAMPLE_SESSIONS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.mps)
install(FILES ${MP_EXAMPLE_SESSIONS} DESTINATION examples)
configure_file(${CMAKE_SOURCE_DIR}/cmake/README.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
# mphost's manual as a text with Windows line endings, as Notepad shows it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/mphost.md)
file(READ ${CMAKE_SOURCE_DIR}/docs/mphost.md MP_MANUAL)
string(REPLACE "\n" "\r\n" MP_MANUAL "${MP_MANUAL}")
file(WRITE ${CMAKE_BINARY_DIR}/mphost.txt "${MP_MANUAL}")
install(FILES ${CMAKE_BINARY_DIR}/mphost.txt DESTINATION .)

# Fixed times for the packed files: the commit's, so that a rebuild of the
# same commit matches.
execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE MP_RELEASE_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT MP_RELEASE_TIME)
    set(MP_RELEASE_TIME 315532800)  # 1980-01-01, the earliest time a zip holds
endif()

# Runs last, after the files are in place (and stripped, when packaging):
# writes the checksums and gives every file the fixed time.
install(CODE "set(MP_RELEASE_TIME ${MP_RELEASE_TIME})")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/FinishRelease.cmake)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${MP_RELEASE_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)
include(CPack)
