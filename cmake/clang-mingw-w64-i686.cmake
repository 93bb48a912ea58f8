# Cross-compiles for 32-bit Windows with clang, against the MinGW-w64
# headers and libraries of the installed GCC cross compiler (the posix
# thread model): the second compiler for the same DLL. GCC's folders are
# asked of that compiler rather than written out.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(mp_gcc i686-w64-mingw32-g++-posix)
find_program(MP_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(MP_CLANG_C NAMES clang clang-14 REQUIRED)  # GoogleTest's project enables C
find_program(MP_GCC_CROSS ${mp_gcc} REQUIRED)
set(CMAKE_CXX_COMPILER ${MP_CLANG})
set(CMAKE_CXX_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MP_CLANG_C})
set(CMAKE_C_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_SYSROOT /usr/i686-w64-mingw32)

# The folder of GCC's runtime libraries, and its C++ include folders.
execute_process(COMMAND ${MP_GCC_CROSS} -print-libgcc-file-name OUTPUT_VARIABLE mp_libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(mp_gcc_lib ${mp_libgcc} DIRECTORY)
execute_process(COMMAND ${MP_GCC_CROSS} -E -x c++ -v - INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE mp_search)
string(REGEX MATCH "search starts here:\n(.*)End of search list" mp_search "${mp_search}")
string(REPLACE "\n" ";" mp_folders "${CMAKE_MATCH_1}")
set(mp_includes "")
foreach(folder IN LISTS mp_folders)
    string(STRIP "${folder}" folder)
    # GCC's own C++ folders; the C headers come from the sysroot.
    if(folder MATCHES "/include/c\\+\\+")
        string(APPEND mp_includes " -isystem ${folder}")
    endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${mp_includes}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -B${mp_gcc_lib} -L${mp_gcc_lib} -pthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -B${mp_gcc_lib} -L${mp_gcc_lib} -pthread")

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-sysroot.cmake)
