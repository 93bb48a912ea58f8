# cmake -DHEADERS=a.h,b.h -DROOT=<source folder> -DOUTPUT=probe.cpp -DINTERFACES=interfaces.txt
#        -P LayoutProbe.cmake
#
# Writes a translation unit that, for every interface declared in HEADERS,
# defines a final class overriding each of its pure operations (those of
# its bases first) with the declaration copied as written, and one object
# of it, so that a compiler emits the class's table of operations. Compiled
# by GCC and by clang for the MSVC ABI, the two objects show how each ABI
# lays out every interface; CompareLayouts.cmake reads them.
#
# INTERFACES receives one line per interface: its name and its header,
# relative to ROOT. The headers are read in the style of the interface
# folder: `//` comments, one `struct NAME : BASE { ... };` per interface,
# operations declared `virtual ... = 0;`.

string(REPLACE "," ";" HEADERS "${HEADERS}")
set(listing "")
set(interfaces "")
foreach(header IN LISTS HEADERS)
    file(READ ${header} text)
    string(REGEX REPLACE "//[^\n]*" "" text "${text}")
    # Semicolons would split CMake lists; a backtick stands in for them.
    string(REPLACE ";" "`" text "${text}")
    string(REGEX MATCH "namespace ([A-Za-z_][A-Za-z_0-9]*)" ignored "${text}")
    set(namespace ${CMAKE_MATCH_1})
    file(RELATIVE_PATH relative ${ROOT} ${header})
    string(REGEX MATCHALL "struct[ \t\n]+[A-Za-z_][A-Za-z_0-9]*[^{`]*\\{[^}]*\\}" blocks "${text}")
    foreach(block IN LISTS blocks)
        string(REGEX MATCH "^struct[ \t\n]+([A-Za-z_][A-Za-z_0-9]*)[ \t\n]*(:[^{]*)?\\{(.*)\\}$" ignored "${block}")
        set(name ${CMAKE_MATCH_1})
        set(base "${CMAKE_MATCH_2}")
        set(body "${CMAKE_MATCH_3}")
        if(NOT body MATCHES "virtual")
            continue()  # a plain structure such as a GUID
        endif()
        string(REGEX REPLACE "^:[ \t\n]*(public[ \t\n]+)?" "" base "${base}")
        string(REGEX REPLACE "^.*::" "" base "${base}")
        string(STRIP "${base}" base)
        set(pure "")
        string(REPLACE "`" ";" statements "${body}")
        foreach(statement IN LISTS statements)
            string(REGEX REPLACE "[ \t\n]+" " " statement "${statement}")
            string(STRIP "${statement}" statement)
            if(statement MATCHES "^virtual (.*[^ ]) *= *0$")
                string(APPEND pure "${CMAKE_MATCH_1}`")
            endif()
        endforeach()
        set(pure_${name} "${pure}")
        set(base_${name} "${base}")
        set(namespace_${name} "${namespace}")
        list(APPEND interfaces ${name})
        string(APPEND listing "${name} ${relative}\n")
    endforeach()
endforeach()
if(NOT interfaces)
    message(FATAL_ERROR "no interface found in ${HEADERS}")
endif()

set(out "// Written at build time by LayoutProbe.cmake.\n")
foreach(header IN LISTS HEADERS)
    string(APPEND out "#include \"${header}\"\n")
endforeach()
foreach(name IN LISTS interfaces)
    # The operations of the bases come first, as they do in the table.
    set(chain "")
    set(link ${name})
    while(link AND DEFINED pure_${link})
        list(PREPEND chain ${link})
        set(link ${base_${link}})
    endwhile()
    string(APPEND out "\nnamespace ${namespace_${name}} {\nnamespace layout_probe {\n")
    string(APPEND out "struct Probe_${name} final : ${name} {\n")
    foreach(link IN LISTS chain)
        string(REPLACE "`" ";" operations "${pure_${link}}")
        foreach(operation IN LISTS operations)
            if(operation STREQUAL "")
                continue()
            elseif(operation MATCHES "^void [A-Za-z_]")
                string(APPEND out "    ${operation} override {}\n")
            else()
                string(APPEND out "    ${operation} override { return {}; }\n")
            endif()
        endforeach()
    endforeach()
    string(APPEND out "};\nProbe_${name} probeOf_${name};\n}  // namespace layout_probe\n}  // namespace ${namespace_${name}}\n")
endforeach()
file(WRITE ${OUTPUT} "${out}")
file(WRITE ${INTERFACES} "${listing}")
