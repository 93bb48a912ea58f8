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

// Whether a DLL of that name is part of Windows 7 and later (an API set
// among them), by the one list of them.
bool isWindowsDll(const std::string& name);

struct Dependency {
    std::string name;        // as imported
    std::string importedBy;  // the file name of the first that imports it
    bool delayLoaded = false;
    bool windows = false;                       // part of Windows 7 and later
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
