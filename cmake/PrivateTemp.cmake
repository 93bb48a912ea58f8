# mp_private_temp(): the tests of the calling folder get a temporary folder
# (TMPDIR) of the build's own. mphost removes what runs that are gone left
# in its temporary folder and says so on its standard error, which these
# tests hold to: what another program left in the system's folder must not
# change their verdicts. Not under Wine: its server lives in TMPDIR, and one
# prefix must have one server; the Windows mphost's temporary folder is the
# prefix's own anyway.
function(mp_private_temp)
    if(CMAKE_CROSSCOMPILING)
        return()
    endif()
    set(temp ${CMAKE_BINARY_DIR}/test-temp)
    file(MAKE_DIRECTORY ${temp})
    get_property(tests DIRECTORY PROPERTY TESTS)
    if(tests)
        set_tests_properties(${tests} PROPERTIES ENVIRONMENT_MODIFICATION "TMPDIR=set:${temp}")
    endif()
endfunction()
