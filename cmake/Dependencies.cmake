# Third-party code, found the conventional way. Each missing piece stops the
# configuration with one message naming the Debian package that has it and
# the script that installs it.

# mp_header_library(PACKAGE TARGET FOLDER DEBIAN): finds a header-only
# library by its CMake package and makes TARGET an interface target for it.
# Only the library's own header folder (FOLDER, below the package's include
# directory) goes on the include path: the package's directory is the build
# machine's /usr/include, which a cross compiler must not see.
function(mp_header_library package target folder debian)
    find_package(${package} CONFIG QUIET NO_CMAKE_FIND_ROOT_PATH)
    if(NOT ${package}_FOUND)
        message(FATAL_ERROR "${package} was not found: install the Debian package ${debian} "
                            "(scripts/test, scripts/demo and scripts/package install it), or set ${package}_DIR "
                            "to the folder of its CMake package.")
    endif()
    get_target_property(includes ${ARGN} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(include IN LISTS includes)
        if(EXISTS ${include}/${folder})
            set(source ${include}/${folder})
        endif()
    endforeach()
    if(NOT source)
        message(FATAL_ERROR "${package} has no ${folder} folder in ${includes}; reinstall ${debian}.")
    endif()
    set(staged ${CMAKE_BINARY_DIR}/third_party/${package}/include)
    file(MAKE_DIRECTORY ${staged})
    file(CREATE_LINK ${source} ${staged}/${folder} SYMBOLIC)
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${staged})
endfunction()

mp_header_library(nlohmann_json mp_json nlohmann nlohmann-json3-dev nlohmann_json::nlohmann_json)
mp_header_library(CLI11 mp_cli11 CLI libcli11-dev CLI11::CLI11)

# GoogleTest is built for the target from its sources.
set(MP_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH "The GoogleTest sources to build the tests with")
if(MP_BUILD_TESTS AND NOT EXISTS ${MP_GOOGLETEST_SOURCES}/CMakeLists.txt)
    message(FATAL_ERROR "The GoogleTest sources were not found in ${MP_GOOGLETEST_SOURCES}: install the Debian "
                        "package googletest (scripts/test installs it), or set MP_GOOGLETEST_SOURCES.")
endif()
