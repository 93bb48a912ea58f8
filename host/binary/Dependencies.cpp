#include "Dependencies.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "../base/Paths.h"
#include "ApiSets.h"

namespace mphost {

namespace {

struct KnownDll {
    const char* name;
    const char* why;  // why it is taken as there on every Windows from 7 on
};

// The DLLs of Windows itself that libraries of this format import, each
// shipped with every Windows from 7 on.
constexpr KnownDll windowsDlls[] = {
    {"kernel32.dll", "the core of the Windows API"},
    {"kernelbase.dll", "kernel32's own implementation, from Windows 7"},
    {"ntdll.dll", "the native layer under kernel32"},
    {"user32.dll", "windows and messages"},
    {"gdi32.dll", "drawing"},
    {"advapi32.dll", "the registry, services and security"},
    {"shell32.dll", "the shell"},
    {"shlwapi.dll", "shell helpers"},
    {"ole32.dll", "COM"},
    {"oleaut32.dll", "COM automation"},
    {"comdlg32.dll", "common dialogs"},
    {"comctl32.dll", "common controls"},
    {"winmm.dll", "multimedia and timers"},
    {"ws2_32.dll", "sockets"},
    {"version.dll", "version resources"},
    {"imm32.dll", "input methods"},
    {"psapi.dll", "process status"},
    {"dbghelp.dll", "debugging help"},
    {"setupapi.dll", "devices"},
    {"rpcrt4.dll", "remote procedure calls"},
    {"secur32.dll", "security packages"},
    {"crypt32.dll", "certificates"},
    {"bcrypt.dll", "cryptography, from Windows 7"},
    {"uxtheme.dll", "visual styles"},
    {"dwmapi.dll", "the desktop window manager"},
    {"winspool.drv", "printing"},
    {"msvcrt.dll", "the C runtime Windows keeps for itself, which MinGW builds link to"},
};

// Microsoft's C and C++ runtimes, which do not come with every Windows:
// each pattern (of a lower-case name, whole) with the package a user
// installs for it, or none for a debug runtime, which no user has.
struct MicrosoftRuntime {
    const char* pattern;
    RuntimeKind kind;
    const char* package;
};

// The first row that matches wins, so the debug row has to stay on top: msvcp140_1d.dll fits it
// (140, _1, d), but would also fit the 2015 to 2022 row, whose msvcp140(_[a-z0-9_]+)? takes _1d as
// a suffix, and a user would then be sent to a package without the debug DLL.
const MicrosoftRuntime microsoftRuntimes[] = {
    {"ucrtbased\\.dll|msvcrtd\\.dll|(msvcp|msvcr|vcruntime|concrt|vcomp|vccorlib|vcamp|mfc|mfcm)[0-9]+(_1)?u?d(_[a-z0-"
     "9_]+)?"
     "\\.dll",
     RuntimeKind::Debug, nullptr},
    {"ucrtbase\\.dll|api-ms-win-crt-.*", RuntimeKind::UniversalCrt, "the universal C runtime"},
    {"(vcruntime140(_1)?|msvcp140(_[a-z0-9_]+)?|concrt140|vcomp140|vccorlib140|vcamp140|mfcm?140u?)\\.dll",
     RuntimeKind::Redistributable, "the Microsoft Visual C++ 2015\u20132022 Redistributable (x86)"},
    {"(msvcr|msvcp|vcomp|vccorlib|vcamp|mfc|mfcm)120u?\\.dll", RuntimeKind::Redistributable,
     "the Microsoft Visual C++ 2013 Redistributable (x86)"},
    {"(msvcr|msvcp|vcomp|vcamp|mfc|mfcm)110u?\\.dll", RuntimeKind::Redistributable,
     "the Microsoft Visual C++ 2012 Redistributable (x86)"},
    {"(msvcr|msvcp|vcomp|mfc|mfcm)100u?\\.dll", RuntimeKind::Redistributable,
     "the Microsoft Visual C++ 2010 Redistributable (x86)"},
    {"(msvcr|msvcp|vcomp|mfc|mfcm)90u?\\.dll", RuntimeKind::Redistributable,
     "the Microsoft Visual C++ 2008 Redistributable (x86)"},
    {"(msvcr|msvcp|vcomp|mfc|mfcm)80u?\\.dll", RuntimeKind::Redistributable,
     "the Microsoft Visual C++ 2005 Redistributable (x86)"},
    {"(msvcr|msvcp|mfc)71u?\\.dll", RuntimeKind::Redistributable, "the Visual C++ .NET 2003 runtime"},
    {"(msvcr|msvcp|mfc)70u?\\.dll", RuntimeKind::Redistributable, "the Visual C++ .NET 2002 runtime"},
};

// Takes either separator, as Windows paths may mix them: C:\mods/a.dll gives C:\mods. A bare file
// name gives ".", so the candidate paths built from it stay relative to the current folder.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// More than a label: dependenciesOf picks the system folder out of the search list by comparing
// with this text, so searchFolders must name it by this constant.
constexpr const char* systemFolderName = "the system folder";

// Where the loader looks, in its order, with how a person calls each place.
std::vector<std::pair<std::string, std::string>> searchFolders(const std::string& libraryFolder)
{
    // The order of this list decides which copy of a DLL is taken. Outside Windows the library's
    // own folder is the only place searched.
    std::vector<std::pair<std::string, std::string>> folders = {{libraryFolder, libraryFolderWords}};
#if defined(_WIN32)
    wchar_t buffer[MAX_PATH] = {};
    // Both folder calls return 0 on failure, and the folder is then left out rather than searched
    // as an empty path.
    if (GetSystemDirectoryW(buffer, MAX_PATH) > 0) {
        folders.emplace_back(utf8Text(buffer), systemFolderName);
    }
    if (GetWindowsDirectoryW(buffer, MAX_PATH) > 0) {
        folders.emplace_back(utf8Text(buffer), "the Windows folder");
    }
    folders.emplace_back(".", "the current folder");
    // Asked with no buffer, the call returns the size PATH needs with its ending zero, or 0 when
    // PATH is not set; the text then stays empty and the loop below adds nothing.
    const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(length, L'\0');
    GetEnvironmentVariableW(L"PATH", path.data(), length);
    // The string was sized for the ending zero too, so it is cut there; otherwise the last folder
    // would carry a zero character into its path.
    std::string rest = utf8Text(path.substr(0, path.find(L'\0')));
    // For C:\a;;C:\b the parts start at 0, 5 and 6; the one at 5 is empty and is skipped. The min
    // turns a missing last semicolon into the end of the text, and start then passes it and ends
    // the loop.
    for (size_t start = 0; start < rest.size();) {
        const size_t end = std::min(rest.find(';', start), rest.size());
        if (end > start) {
            folders.emplace_back(rest.substr(start, end - start), "PATH");
        }
        start = end + 1;
    }
#endif
    return folders;
}

// The row whose pattern fits the name, or null. It points into a static table, so callers may keep
// it and the strings it holds.
const MicrosoftRuntime* runtimeOf(const std::string& name)
{
    // Compiled on the first call only, as building a regex is slow. Index i here is row i of
    // microsoftRuntimes, so the two must keep the same order and length.
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> compiled;
        for (const MicrosoftRuntime& runtime : microsoftRuntimes) {
            compiled.emplace_back(runtime.pattern);
        }
        return compiled;
    }();
    const std::string low = caseBlindName(name);
    for (size_t i = 0; i < patterns.size(); ++i) {
        // The whole name has to fit: mymsvcr120.dll is no runtime.
        if (std::regex_match(low, patterns[i])) {
            return &microsoftRuntimes[i];
        }
    }
    return nullptr;
}

}  // namespace

bool isWindowsDll(const std::string& name)
{
    const std::string low = caseBlindName(name);
    return std::any_of(std::begin(windowsDlls), std::end(windowsDlls),
                       [&](const KnownDll& known) { return low == known.name; });
}

RuntimeKind runtimeKindOf(const std::string& name)
{
    const MicrosoftRuntime* runtime = runtimeOf(name);
    return runtime != nullptr ? runtime->kind : RuntimeKind::None;
}

// Null has two meanings, no runtime at all or a debug runtime, which has no package; runtimeKindOf
// tells them apart.
const char* runtimePackageOf(const std::string& name)
{
    const MicrosoftRuntime* runtime = runtimeOf(name);
    return runtime != nullptr ? runtime->package : nullptr;
}

namespace {

// Looks for the dependency's DLL (`effective`, its name or what its set
// resolves to) where the loader looks, in order; on the first that fits
// the library's processor, fills where it was found and which of
// `functions` it lacks, and answers true with its file.
bool findDependency(Dependency& dependency, const std::string& effective, const std::vector<std::string>& functions,
                    const std::vector<std::pair<std::string, std::string>>& places, const LibraryFile& library,
                    LibraryFile& file)
{
    for (const auto& [folder, where] : places) {
        std::string candidate = folder;
        candidate += "/";
        candidate += effective;
        std::error_code error;
        if (!std::filesystem::is_regular_file(filePath(candidate), error)) {
            continue;
        }
        file = readLibraryFile(candidate);
        const bool fits =
            file.kind == LibraryFile::Kind::Pe && file.peMachine == library.peMachine && file.pe64 == library.pe64;
        if (!fits) {
            // The loader goes on looking; say what was met.
            if (dependency.otherProcessor.empty()) {
                dependency.otherProcessor = candidate;
                dependency.otherProcessor += " (in " + where + ") is ";
                dependency.otherProcessor += describeLibraryFile(file);
            }
            continue;
        }
        dependency.foundAt = candidate;
        dependency.foundWhere = where;
        for (const std::string& function : functions) {
            if (function.rfind('#', 0) != 0 &&
                std::find(file.exports.begin(), file.exports.end(), function) == file.exports.end()) {
                dependency.missingFunctions.push_back(function);
            }
        }
        return true;
    }
    return false;
}

}  // namespace

std::vector<Dependency> dependenciesOf(const std::string& libraryPath, const LibraryFile& library)
{
    std::vector<Dependency> found;
    const auto folders = searchFolders(folderOf(libraryPath));
    std::vector<std::pair<std::string, std::string>> systemFolders;
    std::copy_if(folders.begin(), folders.end(), std::back_inserter(systemFolders),
                 [](const auto& folder) { return folder.second == systemFolderName; });
    size_t schemaSize = 0;
    const uint8_t* schema = systemApiSetSchema(schemaSize);
    // Breadth first through the non-Windows DLLs found.
    std::vector<std::pair<std::string, LibraryFile>> pending = {{libraryPath, library}};
    for (size_t next = 0; next < pending.size() && next < 200; ++next) {
        const std::string importer = fileNameOf(pending[next].first);
        const LibraryFile importerFile = pending[next].second;
        for (const auto* table : {&importerFile.imports, &importerFile.delayImports}) {
            for (const auto& imported : *table) {
                const std::string& name = imported.first;
                const std::vector<std::string>& functions = imported.second;
                const auto known = std::find_if(found.begin(), found.end(), [&](const Dependency& dependency) {
                    return caseBlindName(dependency.name) == caseBlindName(name);
                });
                if (known != found.end()) {
                    continue;
                }
                Dependency dependency;
                dependency.name = name;
                dependency.importedBy = importer;
                dependency.delayLoaded = table == &importerFile.delayImports;
                // A set stands for the DLL the schema resolves it to.
                dependency.apiSet = isApiSetName(name);
                if (dependency.apiSet) {
                    dependency.resolvesTo = resolveApiSet(schema, schemaSize, name);
                }
                const std::string& effective = dependency.resolvesTo.empty() ? name : dependency.resolvesTo;
                const MicrosoftRuntime* runtime = runtimeOf(name);
                if (runtime == nullptr) {
                    runtime = runtimeOf(effective);
                }
                dependency.runtime = runtime != nullptr ? runtime->kind : RuntimeKind::None;
                dependency.redistributable = runtime != nullptr ? runtime->package : nullptr;
                dependency.windows = dependency.runtime == RuntimeKind::None &&
                                     (isWindowsDll(effective) || (dependency.apiSet && !dependency.resolvesTo.empty()));
                if (!dependency.windows) {
                    // A set the schema lacks is looked for where an update
                    // of Windows puts it, never beside the library.
                    const auto& places = dependency.apiSet && dependency.resolvesTo.empty() ? systemFolders : folders;
                    LibraryFile file;
                    if (findDependency(dependency, effective, functions, places, library, file)) {
                        pending.emplace_back(dependency.foundAt, file);
                    }
                }
                found.push_back(dependency);
            }
        }
    }
    return found;
}

// The separator depends on the position: three names give "a, b and c", two give "a and b", one
// stands alone, and an empty list gives an empty text.
std::string dependencyNames(const std::vector<const Dependency*>& dependencies)
{
    std::string names;
    for (size_t i = 0; i < dependencies.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == dependencies.size() ? " and " : ", ") + dependencies[i]->name;
    }
    return names;
}

// Only what stops the load itself counts: a delay-loaded DLL is first needed by a call, so its
// absence does not explain a failed load. Sets are told apart from ordinary DLLs, since a set is
// no file that could be put beside the library.
std::string missingDllsText(const std::vector<Dependency>& dependencies)
{
    std::vector<const Dependency*> missing;
    std::vector<const Dependency*> missingSets;
    for (const Dependency& dependency : dependencies) {
        if (!dependency.windows && dependency.foundAt.empty() && !dependency.delayLoaded) {
            (dependency.apiSet ? missingSets : missing).push_back(&dependency);
        }
    }
    std::string text;
    for (const Dependency* set : missingSets) {
        text += (text.empty() ? "" : "; ") + set->name + " is an API set this Windows does not provide";
        if (set->runtime == RuntimeKind::UniversalCrt) {
            text += std::string(" (") + universalCrtOrigin + ")";
        }
    }
    if (missing.empty()) {
        return text;
    }
    // Gathered over all the missing DLLs first, so that the advice is given once, at the end.
    bool mingw = false;
    bool debug = false;
    std::string importers;
    for (const Dependency* dependency : missing) {
        const std::string low = caseBlindName(dependency->name);
        mingw = mingw || low.rfind("libstdc++", 0) == 0 || low.rfind("libgcc", 0) == 0 ||
                low.rfind("libwinpthread", 0) == 0;
        debug = debug || dependency->runtime == RuntimeKind::Debug;
        if (importers.find(dependency->importedBy) == std::string::npos) {
            importers += (importers.empty() ? "" : ", ") + dependency->importedBy;
        }
    }
    // One missing DLL reads "found neither beside it nor on this system", several read "found none
    // of them beside it nor on this system".
    text += (text.empty() ? "it needs " : "; it needs ") + dependencyNames(missing) + " (imported by " + importers +
            "), found " + (missing.size() == 1 ? "neither" : "none of them") + " beside it nor on this system";
    for (const Dependency* dependency : missing) {
        if (!dependency->otherProcessor.empty()) {
            text += "; " + dependency->otherProcessor + ", built for another processor";
        }
    }
    // At most one piece of advice closes the text; with both kinds missing, it is the MinGW one.
    if (mingw) {
        text += ": a MinGW build must link its runtime in (-static-libgcc -static-libstdc++, or -static)";
    } else if (debug) {
        text += std::string(": ") + debugBuildWords;
    }
    return text;
}

std::string missingFunctionsText(const std::vector<Dependency>& dependencies)
{
    // A function missing from a DLL imported at load keeps the library from
    // loading; one from a delay-loaded DLL fails the call that first needs it.
    std::string atLoad;
    std::string delayed;
    for (const Dependency& dependency : dependencies) {
        // A reference picks the list, so both fill in one pass and keep the order of the
        // dependencies.
        std::string& list = dependency.delayLoaded ? delayed : atLoad;
        for (const std::string& function : dependency.missingFunctions) {
            list +=
                (list.empty() ? "" : "; and ") + function + " from " + dependency.name + ", which does not export it";
        }
    }
    // Each list that is not empty becomes one clause with its own consequence, since the two
    // failures show at different times; a semicolon joins them.
    std::string text = atLoad.empty() ? "" : "it imports " + atLoad + ": Windows refuses to load the library";
    if (!delayed.empty()) {
        text += (text.empty() ? "it delay-loads " : "; it delay-loads ") + delayed +
                ": the library's first call to it fails";
    }
    return text;
}

}  // namespace mphost
