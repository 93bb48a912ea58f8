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
        # The linker's automatic image base hashes the output path; the fixed
        # default keeps the bytes the same wherever the DLL is linked.
        target_link_options(${name} PRIVATE -Wl,--enable-stdcall-fixup -Wl,--disable-auto-image-base)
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

# mp_add_version_resource(TARGET DESCRIPTION): on Windows, a VERSIONINFO
# resource with the project's version, its name and DESCRIPTION.
function(mp_add_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    set(MP_FILE_DESCRIPTION "${description}")
    set(MP_ORIGINAL_FILENAME "$<TARGET_FILE_NAME:${target}>")
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
        set(MP_FILE_TYPE VFT_DLL)
    else()
        set(MP_FILE_TYPE VFT_APP)
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${CMAKE_BINARY_DIR}/${target}.rc.in @ONLY)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${target}.rc INPUT ${CMAKE_BINARY_DIR}/${target}.rc.in)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}.rc)
endfunction()
