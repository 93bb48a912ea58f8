# cmake -DPYTHON=... -DCHECK=scripts/lib/check-layers -DROOT=folder -P LayersHold.cmake
# Makes a small tree whose host/ breaks the rules the layout lint holds (an
# include that points up, a file over 600 lines, a function of logic over
# 80) and one that keeps them (with a table of data over 80 lines), and
# fails unless the lint fails the first, naming each fault, and passes the
# second.
file(REMOVE_RECURSE ${ROOT})
string(REPEAT "// a line\n" 601 long)
string(REPEAT "    step();\n" 80 steps)
string(REPEAT "        {1, 2},\n" 80 rows)
foreach(tree broken kept)
    file(WRITE ${ROOT}/${tree}/README.md "- `host/top/`: above\n- `host/low/`: below\n")
    file(WRITE ${ROOT}/${tree}/host/top/Top.h "#include \"../low/Low.h\"\n")
endforeach()
file(WRITE ${ROOT}/broken/host/low/Low.h "#include \"../top/Top.h\"\n${long}")
file(WRITE ${ROOT}/broken/host/low/Long.cpp "void run()\n{\n${steps}}\n")
file(WRITE ${ROOT}/kept/host/low/Low.h "// one line\n")
file(WRITE ${ROOT}/kept/host/low/Long.cpp "std::vector<Row> rows()\n{\n    return {\n${rows}    };\n}\n")
execute_process(COMMAND ${PYTHON} ${CHECK} ${ROOT}/broken OUTPUT_VARIABLE out RESULT_VARIABLE code)
if(NOT code EQUAL 1 OR NOT out MATCHES "host/low/Low.h includes host/top/Top.h: top/ is above low/"
   OR NOT out MATCHES "host/low/Low.h: 602 lines, more than 600"
   OR NOT out MATCHES "host/low/Long.cpp:1: a function of 83 lines, more than 80")
    message(FATAL_ERROR "the lint passed a tree that breaks its rules (exit code ${code}):\n${out}")
endif()
execute_process(COMMAND ${PYTHON} ${CHECK} ${ROOT}/kept OUTPUT_VARIABLE out RESULT_VARIABLE code)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "the lint failed a tree that keeps its rules (exit code ${code}):\n${out}")
endif()
