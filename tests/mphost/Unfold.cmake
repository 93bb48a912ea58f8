# mp_unfold(TEXT OUT_VAR): mphost's output with every folded result line
# whole again: a line indented 9 columns that starts no part of its own
# (reproducer, warning, explained by, quoted output) goes on the line before
# it, after one space, as mphost folded it at a space.
function(mp_unfold text out_var)
    string(REPLACE ";" "\\;" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(whole "")
    set(first TRUE)
    foreach(line IN LISTS lines)
        if(NOT first AND line MATCHES "^         [^ ]" AND
           NOT line MATCHES "^         (reproducer: |warning: |no reproducer|explained by: |[|] )")
            string(REGEX REPLACE "^         " " " line "${line}")
            string(APPEND whole "${line}")
        elseif(first)
            set(whole "${line}")
            set(first FALSE)
        else()
            string(APPEND whole "\n${line}")
        endif()
    endforeach()
    set(${out_var} "${whole}" PARENT_SCOPE)
endfunction()
