/*
 * Explains why a library has no usable MP_GetFactory by matching its export names against a table
 * of mistaken forms, each with its cause and fix. entryMistake tries the table first, then the
 * cases of ordinals only and of no exports, and ends with a general answer.
 */
#include "EntryMistakes.h"

#include <regex>

namespace mphost {

namespace {

// A form the entry takes by mistake: the exported name it shows as, and
// what made it so with the fix. The first row that matches is told.
struct EntryForm {
    const char* name;  // an ECMAScript pattern of the whole exported name
    const char* cause;
    bool anyCase = false;
};

// The order matters: _MP_GetFactory@4 also fits the third row and the last, so exact forms come
// before general ones. In the GCC row, 13 is the length of the name, which the mangling writes
// before it, as in _Z13MP_GetFactoryPPv.
constexpr EntryForm entryForms[] = {
    {"_MP_GetFactory@4",
     "the name Microsoft's compiler gives a __stdcall function exported with __declspec(dllexport): add a .def "
     "file to the link that says EXPORTS MP_GetFactory (or link with /EXPORT:MP_GetFactory=_MP_GetFactory@4)"},
    {"MP_GetFactory@4",
     "the name MinGW gives a __stdcall function it exports: link with -Wl,--kill-at, or give the link a .def file "
     "that says EXPORTS MP_GetFactory"},
    {"_?MP_GetFactory@[0-9]+",
     "a __stdcall function whose arguments are not one pointer: declare it int32_t MP_GetFactory(void** out) and "
     "export it undecorated"},
    {"\\?MP_GetFactory@.*", "a C++ name of Microsoft's compiler: declare the entry extern \"C\""},
    {"_Z.*13MP_GetFactory.*", "a C++ name of GCC or Clang: declare the entry extern \"C\""},
    {"_MP_GetFactory", "a __cdecl name with its underscore kept: export it as MP_GetFactory (a .def file)"},
    {"_?MP_GetFactory(@[0-9]+)?",
     "MP_GetFactory in other letters: a host looks the name up exactly, letter case too; name it MP_GetFactory", true},
};

}  // namespace

// To be called only when MP_GetFactory itself is not exported: the last row ignores letter case
// and would match the correct name too.
std::string entryMistake(const std::vector<std::string>& exports, uint32_t unnamed)
{
    // The rows are the outer loop, so the table's order decides which form is told, not the order
    // of the exports.
    for (const EntryForm& form : entryForms) {
        const std::regex pattern(form.name,
                                 form.anyCase ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript);
        for (const std::string& name : exports) {
            if (std::regex_match(name, pattern)) {
                return "it exports " + name + ", " + form.cause;
            }
        }
    }
    if (exports.empty() && unnamed > 0) {
        return "it exports " + std::to_string(unnamed) + (unnamed == 1 ? " function" : " functions") +
               " by ordinal only (NONAME in its .def file), and a host looks MP_GetFactory up by name: drop NONAME";
    }
    if (exports.empty()) {
        return "it exports no function at all: export MP_GetFactory as extern \"C\" (a .def file or "
               "__declspec(dllexport) on Windows, default visibility on Linux)";
    }
    return "none of the " + std::to_string(exports.size()) + (exports.size() == 1 ? " function" : " functions") +
           " it exports is MP_GetFactory or a mistaken form of it: is it a module library of this format?";
}

}  // namespace mphost
