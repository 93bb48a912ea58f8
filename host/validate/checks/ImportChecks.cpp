// What a user's Windows must provide for the library: the DLLs it needs,
// read from its file, so that this runs also when the library does not load.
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
    const std::string functions = missingFunctionsText(dependencies);
    c.expect(functions.empty(), functions);
    const std::string missing = missingDllsText(dependencies);
    c.expect(missing.empty(), missing);
    std::vector<const Dependency*> foreign;
    std::vector<const Dependency*> redistributed;
    for (const Dependency& dependency : dependencies) {
        if (dependency.foundAt.empty() || dependency.windows) {
            continue;
        }
        (dependency.redistributable != nullptr ? redistributed : foreign).push_back(&dependency);
    }
    if (!foreign.empty()) {
        c.warn("imports " + dependencyNames(foreign) + ", which Windows does not have; " + whereFound(foreign) +
               ": ship them beside the DLL, or link them in");
    }
    for (const Dependency* dependency : redistributed) {
        c.warn("imports " + dependency->name + ", which comes with " + dependency->redistributable +
               ", not with Windows 7: users without it cannot load the library; " + whereFound({dependency}));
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
