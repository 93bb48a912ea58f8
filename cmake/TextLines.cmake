# mp_split_lines(TEXT OUT_VAR): TEXT as a CMake list of its lines, with the
# semicolons in it kept.
function(mp_split_lines text out_var)
    string(REPLACE ";" "\\;" text "${text}")
    string(REPLACE "\n" ";" text "${text}")
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
