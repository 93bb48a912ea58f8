# Flags for the project's own targets (not for the third-party sources built
# beside them).
add_library(mp_project_flags INTERFACE)
target_compile_options(mp_project_flags INTERFACE -Wall -Wextra -Wpedantic -Werror)
# The same binaries from any folder: no build paths in what is compiled.
target_compile_options(mp_project_flags INTERFACE -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                                                  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

# The module libraries additionally hide every symbol but their entry.
add_library(mp_library_flags INTERFACE)
target_link_libraries(mp_library_flags INTERFACE mp_project_flags)
if(NOT WIN32)
    target_compile_options(mp_library_flags INTERFACE -fvisibility=hidden -fvisibility-inlines-hidden)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Unique symbols would keep a library mapped after it is unloaded.
        target_compile_options(mp_library_flags INTERFACE -fno-gnu-unique)
    endif()
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(WIN32)
    # Self-contained binaries: no libgcc, libstdc++ or libwinpthread DLLs;
    # no link time stamp, so that two builds give the same bytes.
    add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp)
    # The runtime linked in is GNU's static libstdc++, whichever compiler
    # builds the library: its clean-up belongs to the DLL.
    target_compile_definitions(mp_library_flags INTERFACE MP_STATIC_GNU_RUNTIME)
endif()
