# mp_add_module_library(NAME [STANDALONE] SOURCES...): a loadable module
# library made of the frame and the given module sources (or of the sources
# alone, with STANDALONE), exporting MP_GetFactory (and DllMain on Windows)
# and nothing else.
function(mp_add_module_library name)
    cmake_parse_arguments(ARG "STANDALONE" "" "" ${ARGN})
    if(ARG_STANDALONE)
        add_library(${name} SHARED ${ARG_UNPARSED_ARGUMENTS})
    else()
        add_library(${name} SHARED ${ARG_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:mpframe>)
    endif()
    target_link_libraries(${name} PRIVATE mp_library_flags)
    set_target_properties(${name} PROPERTIES PREFIX "")
    if(WIN32)
        # The .def exports the undecorated names only.
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/exports.def)
        target_link_options(${name} PRIVATE -Wl,--enable-stdcall-fixup)
    else()
        set(script ${PROJECT_SOURCE_DIR}/cmake/exports.map)
        target_link_options(${name} PRIVATE -Wl,--version-script=${script})
        # Sanitizer runtimes are linked into executables only, not libraries.
        if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
            target_link_options(${name} PRIVATE -Wl,--no-undefined)
        endif()
        set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script})
    endif()
endfunction()
