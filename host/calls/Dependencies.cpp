/*
 * Walks the import tables of a library from file to file and turns what it finds into sentences
 * about a failed load. dependenciesOf builds the folder list once, reads the non-Windows DLLs it
 * meets there, queues each one that fits the library's processor so that its own imports are
 * followed too, and notes functions it lacks. missingDllsText and missingFunctionsText work from
 * the finished list alone and open no files. On systems other than Windows only the library's own
 * folder is searched.
 */
#include "Dependencies.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "../base/Paths.h"

namespace mphost {

namespace {

// Names are compared whole with what caseBlindName returns, so an entry must be spelled in that
// same form to match.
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

// Matched by prefix, so one entry covers a family: "msvcp140" stands for msvcp140.dll and
// msvcp140_1.dll alike.
struct RedistributableDll {
    const char* prefix;
    const char* package;
};

// Microsoft's C and C++ runtimes that come with a redistributable, not with
// Windows 7.
constexpr RedistributableDll redistributables[] = {
    {"vcruntime140", "the Microsoft Visual C++ Redistributable"},
    {"msvcp140", "the Microsoft Visual C++ Redistributable"},
    {"concrt140", "the Microsoft Visual C++ Redistributable"},
    {"vccorlib140", "the Microsoft Visual C++ Redistributable"},
    {"ucrtbase", "the universal C runtime, part of Windows only from 10 (an update on 7 and 8)"},
    {"api-ms-win-crt-", "the universal C runtime, part of Windows only from 10 (an update on 7 and 8)"},
};

// Both slashes count. "C:\mods\a.dll" gives "C:\mods", a bare "a.dll" gives ".", and "/a.dll"
// gives "", which still works because the caller puts "/" before the file name.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The first matching prefix decides. The text returned is a literal from the table, so Dependency
// can keep the bare pointer; null means no such package.
const char* redistributableOf(const std::string& name)
{
    const std::string low = caseBlindName(name);
    for (const RedistributableDll& entry : redistributables) {
        if (low.rfind(entry.prefix, 0) == 0) {
            return entry.package;
        }
    }
    return nullptr;
}

// Where the loader looks, in its order, with how a person calls each place.
std::vector<std::pair<std::string, std::string>> searchFolders(const std::string& libraryFolder)
{
    // The order is the search order: dependenciesOf takes the first fitting file, so moving a
    // folder changes which DLL is reported.
    std::vector<std::pair<std::string, std::string>> folders = {{libraryFolder, "the library's folder"}};
#if defined(_WIN32)
    wchar_t buffer[MAX_PATH] = {};
    if (GetSystemDirectoryW(buffer, MAX_PATH) > 0) {
        folders.emplace_back(utf8Text(buffer), "the system folder");
    }
    if (GetWindowsDirectoryW(buffer, MAX_PATH) > 0) {
        folders.emplace_back(utf8Text(buffer), "the Windows folder");
    }
    folders.emplace_back(".", "the current folder");
    // Asked without a buffer, the call answers the length with its terminating zero, or 0 when
    // PATH is not set, which leaves the text empty.
    const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(length, L'\0');
    GetEnvironmentVariableW(L"PATH", path.data(), length);
    // The buffer includes the terminator, so the text is cut at the first zero.
    std::string rest = utf8Text(path.substr(0, path.find(L'\0')));
    for (size_t start = 0; start < rest.size();) {
        // The last entry has no semicolon; find then answers npos and min makes the end of the
        // text its end. "C:\a;;D:\b" gives C:\a and D:\b: the empty entry between them has end
        // equal to start and is passed over.
        const size_t end = std::min(rest.find(';', start), rest.size());
        if (end > start) {
            folders.emplace_back(rest.substr(start, end - start), "PATH");
        }
        start = end + 1;
    }
#endif
    return folders;
}

}  // namespace

// The C runtime's API sets (api-ms-win-crt-) are kept out of the API set rule, because they come
// with the universal C runtime that Windows 7 lacks; redistributableOf names their package
// instead.
bool isWindowsDll(const std::string& name)
{
    const std::string low = caseBlindName(name);
    // API sets name parts of Windows, not files.
    if ((low.rfind("api-ms-win-", 0) == 0 && low.rfind("api-ms-win-crt-", 0) != 0) || low.rfind("ext-ms-", 0) == 0) {
        return true;
    }
    return std::any_of(std::begin(windowsDlls), std::end(windowsDlls),
                       [&](const KnownDll& known) { return low == known.name; });
}

std::vector<Dependency> dependenciesOf(const std::string& libraryPath, const LibraryFile& library)
{
    std::vector<Dependency> found;
    const auto folders = searchFolders(folderOf(libraryPath));
    // Breadth first through the non-Windows DLLs found.
    std::vector<std::pair<std::string, LibraryFile>> pending = {{libraryPath, library}};
    // Goes by index because the loop body appends to pending. The limit of 200 bounds how many
    // files are followed.
    for (size_t next = 0; next < pending.size() && next < 200; ++next) {
        const std::string importer = fileNameOf(pending[next].first);
        // A copy, not a reference: the emplace_back below may move the vector's elements while
        // this file's tables are still being walked.
        const LibraryFile importerFile = pending[next].second;
        for (const auto* table : {&importerFile.imports, &importerFile.delayImports}) {
            for (const auto& imported : *table) {
                const std::string& name = imported.first;
                const std::vector<std::string>& functions = imported.second;
                // A DLL is listed once, under the first file that imports it. This also ends
                // cycles: two DLLs that import each other are each queued once.
                const auto known = std::find_if(found.begin(), found.end(), [&](const Dependency& dependency) {
                    return caseBlindName(dependency.name) == caseBlindName(name);
                });
                if (known != found.end()) {
                    continue;
                }
                Dependency dependency;
                dependency.name = name;
                dependency.importedBy = importer;
                // The ordinary imports are walked first, so a DLL that one file has in both tables
                // counts as needed at load.
                dependency.delayLoaded = table == &importerFile.delayImports;
                dependency.windows = isWindowsDll(name);
                dependency.redistributable = redistributableOf(name);
                if (!dependency.windows) {
                    for (const auto& [folder, where] : folders) {
                        std::string candidate = folder;
                        candidate += "/";
                        candidate += name;
                        // With an error code given, a folder that does not exist or cannot be read
                        // counts as a miss instead of throwing.
                        std::error_code error;
                        if (!std::filesystem::is_regular_file(filePath(candidate), error)) {
                            continue;
                        }
                        const LibraryFile file = readLibraryFile(candidate);
                        // Compared with the library at the root, not with the importer: everything
                        // in one process must be for the same machine and word size.
                        const bool fits = file.kind == LibraryFile::Kind::Pe && file.peMachine == library.peMachine &&
                                          file.pe64 == library.pe64;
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
                            // Names that begin with '#' are not looked up among the exported
                            // names.
                            if (function.rfind('#', 0) != 0 &&
                                std::find(file.exports.begin(), file.exports.end(), function) == file.exports.end()) {
                                dependency.missingFunctions.push_back(function);
                            }
                        }
                        // Queued so that its own imports are examined in turn; the break then
                        // leaves later folders unsearched, since the first fit wins.
                        pending.emplace_back(candidate, file);
                        break;
                    }
                }
                found.push_back(dependency);
            }
        }
    }
    return found;
}

std::string dependencyNames(const std::vector<const Dependency*>& dependencies)
{
    std::string names;
    for (size_t i = 0; i < dependencies.size(); ++i) {
        // One name stands alone, two give "a and b", three give "a, b and c".
        names += (i == 0 ? "" : i + 1 == dependencies.size() ? " and " : ", ") + dependencies[i]->name;
    }
    return names;
}

std::string missingDllsText(const std::vector<Dependency>& dependencies)
{
    std::vector<const Dependency*> missing;
    for (const Dependency& dependency : dependencies) {
        // Windows' DLLs have an empty foundAt too, because they are not searched for, so they must
        // be ruled out first. A delay-loaded DLL is fetched at its first use and cannot make the
        // load itself fail.
        if (!dependency.windows && dependency.foundAt.empty() && !dependency.delayLoaded) {
            missing.push_back(&dependency);
        }
    }
    if (missing.empty()) {
        return "";
    }
    const std::string names = dependencyNames(missing);
    bool mingw = false;
    for (const Dependency* dependency : missing) {
        const std::string low = caseBlindName(dependency->name);
        // These three are the runtime DLLs of MinGW's GCC; one of them among the missing is enough
        // for the linking advice at the end.
        mingw = mingw || low.rfind("libstdc++", 0) == 0 || low.rfind("libgcc", 0) == 0 ||
                low.rfind("libwinpthread", 0) == 0;
    }
    std::string importers;
    for (const Dependency* dependency : missing) {
        // An importer that lacks several DLLs is named once.
        if (importers.find(dependency->importedBy) == std::string::npos) {
            importers += (importers.empty() ? "" : ", ") + dependency->importedBy;
        }
    }
    // With one DLL missing this reads "found neither beside it nor on this system", with more
    // "found none of them beside it nor on this system".
    std::string text = "it needs " + names + " (imported by " + importers + "), found " +
                       (missing.size() == 1 ? "neither" : "none of them") + " beside it nor on this system";
    for (const Dependency* dependency : missing) {
        if (!dependency->otherProcessor.empty()) {
            text += "; " + dependency->otherProcessor + ", built for another processor";
        }
    }
    if (mingw) {
        text += ": a MinGW build must link its runtime in (-static-libgcc -static-libstdc++, or -static)";
    }
    return text;
}

std::string missingFunctionsText(const std::vector<Dependency>& dependencies)
{
    std::string text;
    for (const Dependency& dependency : dependencies) {
        for (const std::string& function : dependency.missingFunctions) {
            // Two gaps join to "it imports F from a.dll, which does not export it; and G from
            // b.dll, which does not export it", and the closing words are added once, after the
            // loop.
            text += (text.empty() ? "it imports " : "; and ") + function + " from " + dependency.name +
                    ", which does not export it";
        }
    }
    return text.empty() ? "" : text + ": Windows refuses to load the library";
}

}  // namespace mphost
