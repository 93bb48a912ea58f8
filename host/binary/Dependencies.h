// The DLLs a Windows library needs, followed through the ones that are not
// part of Windows, each looked for where the loader looks for a library
// loaded by its full path with LOAD_WITH_ALTERED_SEARCH_PATH: the library's
// folder, the system folder, the Windows folder, the current folder, PATH.
// Which DLLs are part of Windows comes from one list, never from where a DLL
// was found (Wine's system folder holds redistributable runtimes too).
#pragma once

#include <string>
#include <vector>

#include "LibraryFile.h"

namespace mphost {

// Whether a DLL of that name is part of Windows 7 and later, by the one
// list of them. API sets are resolved first (ApiSets.h): a set counts as
// the DLL it resolves to.
bool isWindowsDll(const std::string& name);

// Microsoft's runtimes, by name: the universal C runtime (ucrtbase.dll and
// its api-ms-win-crt-* sets: part of Windows from 10, an update on 7 and
// 8.1), the Visual C++ redistributables' DLLs, and their debug builds.
enum class RuntimeKind { None, UniversalCrt, Redistributable, Debug };
RuntimeKind runtimeKindOf(const std::string& name);
// What a user installs for it ("the Microsoft Visual C++ 2013
// Redistributable (x86)"), or null.
const char* runtimePackageOf(const std::string& name);

struct Dependency {
    std::string name;        // as imported
    std::string importedBy;  // the file name of the first that imports it
    bool delayLoaded = false;
    bool apiSet = false;                        // an API set, never a file of its own
    std::string resolvesTo;                     // the DLL the schema resolves the set to, or ""
    bool windows = false;                       // part of Windows 7 and later
    RuntimeKind runtime = RuntimeKind::None;    // a runtime of Microsoft's, which Windows 7 lacks
    const char* redistributable = nullptr;      // the Microsoft runtime package it comes with, or null
    std::string foundAt;                        // its full path here; "" when not found
    std::string foundWhere;                     // "the library's folder", "PATH", ...
    std::string otherProcessor;                 // what it is, when found built for another processor
    std::vector<std::string> missingFunctions;  // imported from it, not exported by the one found
};

// Every DLL the library needs, itself and through its non-Windows
// dependencies found, in the order they are met. Windows' own DLLs are not
// opened: they forward and vary by version.
std::vector<Dependency> dependenciesOf(const std::string& libraryPath, const LibraryFile& library);

// Where a DLL found beside the library is found, in every message's words.
constexpr const char* libraryFolderWords = "the library's folder";

// Where the universal C runtime comes from, and what a library that imports
// a debug runtime is, in the words of every message that says so.
constexpr const char* universalCrtOrigin = "part of Windows from 10, an update on 7 and 8.1";
constexpr const char* debugBuildWords =
    "a debug build: no user's Windows has Microsoft's debug runtime; build the Release configuration";

// "libstdc++-6.dll and libgcc_s_dw2-1.dll": their names, in a sentence.
std::string dependencyNames(const std::vector<const Dependency*>& dependencies);

// Why a load failed with "module not found" (126), or "": "it needs
// libstdc++-6.dll and libgcc_s_dw2-1.dll (imported by MyModules.dll), found
// neither beside it nor on this system: ...".
std::string missingDllsText(const std::vector<Dependency>& dependencies);

// Why a load failed with "procedure not found" (127), or "": "it imports
// SomeFunction from helper.dll, which does not export it".
std::string missingFunctionsText(const std::vector<Dependency>& dependencies);

}  // namespace mphost
