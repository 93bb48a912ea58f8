# mp_add_module_library(NAME SOURCES...): a loadable module library made of
# the frame and the given module sources, exporting MP_GetFactory (and
# DllMain on Windows) and nothing else.
function(mp_add_module_library name)
    add_library(${name} SHARED ${ARGN} $<TARGET_OBJECTS:mpframe>)
    target_link_libraries(${name} PRIVATE mp_library_flags)
    set_target_properties(${name} PROPERTIES PREFIX "")
    if(WIN32)
        # The .def exports the undecorated names only.
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/exports.def)
        target_link_options(${name} PRIVATE -Wl,--enable-stdcall-fixup)
    else()
        set(script ${PROJECT_SOURCE_DIR}/cmake/exports.map)
        target_link_options(${name} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined)
        set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script})
    endif()
endfunction()
