// What a user's Windows must provide for the library: the DLLs it needs,
// read from its file, so that this runs also when the library does not load.
#include <algorithm>

#include "../../base/Paths.h"
#include "../../calls/Dependencies.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// "here they load from the library's folder", or each with its place.
std::string whereFound(const std::vector<const Dependency*>& dependencies)
{
    bool oneFolder = true;
    for (const Dependency* dependency : dependencies) {
        oneFolder = oneFolder && dependency->foundWhere == dependencies[0]->foundWhere;
    }
    if (oneFolder) {
        return std::string(dependencies.size() == 1 ? "here it loads" : "here they load") + " from " +
               dependencies[0]->foundWhere;
    }
    std::string places;
    for (const Dependency* dependency : dependencies) {
        places += (places.empty() ? "" : ", ") + dependency->name + " from " + dependency->foundWhere;
    }
    return "here they load: " + places;
}

// Natively the system's own loader finds what a library needs.
#if defined(_WIN32)
constexpr bool importsAreRead = true;
#else
constexpr bool importsAreRead = false;
#endif

void imports(CheckContext& c)
{
    if (!importsAreRead) {
        c.skip("the DLLs a library needs on a user's Windows are read by mphost.exe; natively the system's loader "
               "says what it lacks");
        return;
    }
    const LibraryFile file = readLibraryFile(c.libraryPath);
    if (file.kind != LibraryFile::Kind::Pe) {
        c.skip("it is " + describeLibraryFile(file) + ", which has no import tables");
        return;
    }
    const std::vector<Dependency> dependencies = dependenciesOf(c.libraryPath, file);
    std::vector<const Dependency*> debug;
    for (const Dependency& dependency : dependencies) {
        if (dependency.runtime == RuntimeKind::Debug) {
            debug.push_back(&dependency);
        }
    }
    c.expect(debug.empty(), "imports " + dependencyNames(debug) + ": " + debugBuildWords);
    const std::string functions = missingFunctionsText(dependencies);
    c.expect(functions.empty(), functions);
    const std::string missing = missingDllsText(dependencies);
    c.expect(missing.empty(), missing);
    std::vector<const Dependency*> foreign;
    std::vector<const Dependency*> universalCrt;
    // Each redistributable's DLLs, in the order the packages are met.
    std::vector<std::pair<const char*, std::vector<const Dependency*>>> redistributed;
    for (const Dependency& dependency : dependencies) {
        if (dependency.foundAt.empty() || dependency.windows || dependency.runtime == RuntimeKind::Debug) {
            continue;
        }
        if (dependency.runtime == RuntimeKind::UniversalCrt) {
            universalCrt.push_back(&dependency);
            continue;
        }
        if (dependency.runtime != RuntimeKind::Redistributable) {
            foreign.push_back(&dependency);
            continue;
        }
        auto package = std::find_if(redistributed.begin(), redistributed.end(),
                                    [&](const auto& entry) { return entry.first == dependency.redistributable; });
        if (package == redistributed.end()) {
            package = redistributed.insert(redistributed.end(), {dependency.redistributable, {}});
        }
        package->second.push_back(&dependency);
    }
    if (!foreign.empty()) {
        c.warn("imports " + dependencyNames(foreign) + ", which Windows does not have; " + whereFound(foreign) +
               ": ship them beside the DLL, or link them in");
    }
    // The runtime as the library itself names it (its other DLLs may name it
    // otherwise).
    const std::string self = fileNameOf(c.libraryPath);
    if (std::any_of(universalCrt.begin(), universalCrt.end(),
                    [&](const Dependency* dependency) { return dependency->importedBy == self; })) {
        universalCrt.erase(std::remove_if(universalCrt.begin(), universalCrt.end(),
                                          [&](const Dependency* dependency) { return dependency->importedBy != self; }),
                           universalCrt.end());
    }
    if (!universalCrt.empty()) {
        const bool sets = std::any_of(universalCrt.begin(), universalCrt.end(),
                                      [](const Dependency* dependency) { return dependency->apiSet; });
        c.warn("imports " + dependencyNames(universalCrt) + (sets ? ", API sets of" : ", which is") +
               " the universal C runtime (ucrtbase.dll): " + universalCrtOrigin +
               " (KB2999226, which the Visual C++ Redistributable also installs); users of Windows 7 or 8.1 "
               "without it cannot load the library");
    }
    for (const auto& [package, dlls] : redistributed) {
        c.warn("imports " + dependencyNames(dlls) + ", which " + (dlls.size() == 1 ? "comes" : "come") + " with " +
               package +
               ", not with Windows: users without it cannot load the library; link the runtime in "
               "statically (/MT), or ship the redistributable with the library and name it in its instructions; " +
               whereFound(dlls));
    }
}

}  // namespace

std::vector<CheckRow> importChecks()
{
    return {
        {"library.imports", "every DLL it needs is part of Windows, and exports what it takes", Scope::Library, imports,
         "it reads the library's file and makes no call"},
    };
}

}  // namespace mphost
