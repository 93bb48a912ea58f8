// What a user's Windows must provide for the library: the DLLs it needs,
// read from its file, so that this runs also when the library does not load.
#include <algorithm>

#include "../../base/Paths.h"
#include "../../binary/Dependencies.h"
#include "../../binary/Manifests.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// "here they load from the library's folder", or each with its place.
std::string whereFound(const std::vector<const Dependency*>& dependencies)
{
    // The list must not be empty: the first entry is the one the others are compared with, and it
    // is read again for the words after the loop. Both uses in runtimeDlls keep to this, one by a
    // test before the call, the other because a package's list is made together with its first
    // DLL.
    bool oneFolder = true;
    for (const Dependency* dependency : dependencies) {
        oneFolder = oneFolder && dependency->foundWhere == dependencies[0]->foundWhere;
    }
    if (oneFolder) {
        return std::string(dependencies.size() == 1 ? "here it loads" : "here they load") + " from " +
               dependencies[0]->foundWhere;
    }
    // Reached with two or more DLLs, since a single one agrees with itself: a.dll and b.dll found
    // in places X and Y give "here they load: a.dll from X, b.dll from Y".
    std::string places;
    for (const Dependency* dependency : dependencies) {
        places += (places.empty() ? "" : ", ") + dependency->name + " from " + dependency->foundWhere;
    }
    return "here they load: " + places;
}

// The side-by-side assemblies its manifest names: the loader refuses a DLL
// whose activation context it cannot build (Wine loads it anyway); a
// runtime's assembly comes with its redistributable, not with Windows.
void manifestAssemblies(CheckContext& c, const LibraryFile& file)
{
    // A manifest that names no assembly ends the step here, before an activation context is tried.
    const std::vector<ManifestAssembly> assemblies = dependentAssemblies(file.peManifest);
    if (assemblies.empty()) {
        return;
    }
    // A text here means that the context could not be built on this machine, which is a failure;
    // an empty one leads on to the warnings about other machines.
    const std::string error = activationContextError(c.libraryPath);
    if (!error.empty()) {
        // The failure names each assembly of the manifest, but its advice names one package: that
        // of the first assembly with a known redistributable. With none known the advice starts at
        // "link the runtime in statically" and leaves out "install".
        std::vector<ManifestAssembly> runtimes;
        for (const ManifestAssembly& assembly : assemblies) {
            if (assemblyRedistributable(assembly.name) != nullptr) {
                runtimes.push_back(assembly);
            }
        }
        const char* package = runtimes.empty() ? nullptr : assemblyRedistributable(runtimes[0].name);
        c.fail("its manifest names the side-by-side assembly " + assemblyNames(assemblies) +
               ", which this machine cannot provide: Windows refuses to load the library (" + error + "); " +
               (package != nullptr ? std::string("install ") + package + ", or link" : std::string("link")) +
               " the runtime in statically (/MT), or drop the dependency from the manifest");
        // The warnings below are for a library whose context can be built here; after the failure
        // they would tell of the same assemblies twice.
        return;
    }
    // That the context was built here says nothing of a user's machine, so an assembly that comes
    // with a redistributable is still warned of, one warning for each. An assembly without a known
    // package is passed over.
    for (const ManifestAssembly& assembly : assemblies) {
        if (const char* package = assemblyRedistributable(assembly.name)) {
            c.warn("its manifest names the side-by-side assembly " + assemblyNames({assembly}) + ", which comes with " +
                   package +
                   ", not with Windows: users without it cannot load the library; link the runtime in "
                   "statically (/MT), or ship the redistributable with the library");
        }
    }
}

// Natively the system's own loader finds what a library needs.
#if defined(_WIN32)
constexpr bool importsAreRead = true;
#else
// A constant and not an #if around the check: the functions below are compiled natively too, and
// imports() returns early with a skip.
constexpr bool importsAreRead = false;
#endif

// A delay-loaded DLL is looked for at the first call into it, not while
// the library loads: missing, it is a crash waiting for that call; found
// beside the library, it is not found then, since the delay-load helper
// loads it by name, where the host's process looks.
void delayLoadedDlls(CheckContext& c, const std::vector<Dependency>& dependencies)
{
    for (const Dependency& dependency : dependencies) {
        // What Windows has itself, as a DLL or an API set, is left out; so is a DLL imported the
        // usual way, which the other steps judge.
        if (!dependency.delayLoaded || dependency.windows || dependency.apiSet) {
            continue;
        }
        // An empty foundAt means that the search did not find the DLL. This warns and does not
        // fail, as the library may test for the DLL before it calls into it.
        if (dependency.foundAt.empty()) {
            c.warn("delay-loaded " + dependency.name +
                   " is not on this machine: the first call into it ends the "
                   "host, unless the library checks first (__HrLoadAllImportsForDll, or a delay-load failure "
                   "hook); ship it beside the DLL and load it by its path first");
        } else if (dependency.foundWhere == libraryFolderWords) {
            // The place is recognised by its words, so foundWhere has to hold exactly
            // libraryFolderWords for this case. A delay-loaded DLL found anywhere else gets no
            // warning here.
            c.warn("delay-loaded " + dependency.name +
                   " lies beside the library, where the first call into it "
                   "does not look: the delay-load helper loads it by name from the host's folder, the system "
                   "folders and PATH; load it by its full path before that call (LoadLibraryExW with "
                   "LOAD_WITH_ALTERED_SEARCH_PATH), or import it as usual");
        }
    }
}

// The DLLs it needs that Windows has not: foreign ones, the universal C
// runtime, and each redistributable's.
void runtimeDlls(CheckContext& c, const std::vector<Dependency>& dependencies)
{
    // These lists point into the caller's vector, which must stay alive and unchanged until the
    // warnings are made.
    std::vector<const Dependency*> foreign;
    std::vector<const Dependency*> universalCrt;
    // Each redistributable's DLLs, in the order the packages are met.
    std::vector<std::pair<const char*, std::vector<const Dependency*>>> redistributed;
    for (const Dependency& dependency : dependencies) {
        // A DLL that was not found has no place to tell, and debug runtimes already fail in
        // imports(). Delay-loading is not tested: a foreign DLL beside the library can be named
        // both here and by delayLoadedDlls.
        if (dependency.foundAt.empty() || dependency.windows || dependency.runtime == RuntimeKind::Debug) {
            continue;
        }
        if (dependency.runtime == RuntimeKind::UniversalCrt) {
            universalCrt.push_back(&dependency);
            continue;
        }
        // What is left after the tests above is either a redistributable's DLL or one of no known
        // runtime; the latter counts as foreign.
        if (dependency.runtime != RuntimeKind::Redistributable) {
            foreign.push_back(&dependency);
            continue;
        }
        // The package names are compared as pointers, not as text: two DLLs fall into one group
        // when they carry the same redistributable pointer.
        auto package = std::find_if(redistributed.begin(), redistributed.end(),
                                    [&](const auto& entry) { return entry.first == dependency.redistributable; });
        // Insertion may move the entries, so the iterator is taken anew from insert(); the DLL is
        // then added the same way for a new and for a known package.
        if (package == redistributed.end()) {
            package = redistributed.insert(redistributed.end(), {dependency.redistributable, {}});
        }
        package->second.push_back(&dependency);
    }
    if (!foreign.empty()) {
        c.warn("imports " + dependencyNames(foreign) + ", which Windows does not have; " + whereFound(foreign) +
               (foreign.size() == 1 ? ": ship it beside the DLL, or link it in"
                                    : ": ship them beside the DLL, or link them in"));
    }
    // The runtime as the library itself names it (its other DLLs may name it
    // otherwise).
    const std::string self = fileNameOf(c.libraryPath);
    // If the library imports a DLL of the universal runtime itself, those that just its other DLLs
    // import are dropped from the warning. If it imports none itself, the list stays whole, so a
    // runtime needed only through another DLL is still told.
    if (std::any_of(universalCrt.begin(), universalCrt.end(),
                    [&](const Dependency* dependency) { return dependency->importedBy == self; })) {
        // This cannot empty the list: the test above found at least one entry that stays.
        universalCrt.erase(std::remove_if(universalCrt.begin(), universalCrt.end(),
                                          [&](const Dependency* dependency) { return dependency->importedBy != self; }),
                           universalCrt.end());
    }
    if (!universalCrt.empty()) {
        // One API set among the names is enough for the API set wording; ucrtbase.dll alone gets
        // the shorter one.
        const bool sets = std::any_of(universalCrt.begin(), universalCrt.end(),
                                      [](const Dependency* dependency) { return dependency->apiSet; });
        c.warn("imports " + dependencyNames(universalCrt) +
               (sets ? ", API sets of the universal C runtime (ucrtbase.dll): " : ", the universal C runtime: ") +
               universalCrtOrigin +
               " (KB2999226, which the Visual C++ Redistributable also installs); users of Windows 7 or 8.1 "
               "without it cannot load the library");
    }
    // One warning for each package, with its DLLs together: two DLLs of the same redistributable
    // give a single "which come with".
    for (const auto& [package, dlls] : redistributed) {
        c.warn("imports " + dependencyNames(dlls) + ", which " + (dlls.size() == 1 ? "comes" : "come") + " with " +
               package +
               ", not with Windows: users without it cannot load the library; link the runtime in "
               "statically (/MT), or ship the redistributable with the library and name it in its instructions; " +
               whereFound(dlls));
    }
}

void imports(CheckContext& c)
{
    if (!importsAreRead) {
        c.skip("the DLLs a library needs on a user's Windows are read by mphost.exe; natively the system's loader "
               "says what it lacks");
        return;
    }
    const LibraryFile file = readLibraryFile(c.libraryPath);
    // A file of another kind is skipped, not failed, and before its dependencies are asked for.
    if (file.kind != LibraryFile::Kind::Pe) {
        c.skip("it is " + describeLibraryFile(file) + ", which has no import tables");
        return;
    }
    // The pointers collected below, and those in runtimeDlls, refer to elements of this vector; it
    // is const and lives to the end of the check.
    const std::vector<Dependency> dependencies = dependenciesOf(c.libraryPath, file);
    std::vector<const Dependency*> debug;
    for (const Dependency& dependency : dependencies) {
        if (dependency.runtime == RuntimeKind::Debug) {
            debug.push_back(&dependency);
        }
    }
    // The message is built before expect() tests the condition, so dependencyNames() is also
    // called with an empty list. No step here ends the check: fail() keeps the first message, so
    // the order ranks the causes, a debug runtime before missing functions, these before missing
    // DLLs, and the manifest last.
    c.expect(debug.empty(), "imports " + dependencyNames(debug) + ": " + debugBuildWords);
    const std::string functions = missingFunctionsText(dependencies);
    c.expect(functions.empty(), functions);
    const std::string missing = missingDllsText(dependencies);
    c.expect(missing.empty(), missing);
    // The steps from here on add mostly warnings, and they run after a failure too; of the three,
    // manifestAssemblies alone can still fail the check.
    manifestAssemblies(c, file);
    delayLoadedDlls(c, dependencies);
    runtimeDlls(c, dependencies);
}

}  // namespace

std::vector<CheckRow> importChecks()
{
    // The explanation quotes words of the messages built above, such as "is not on this machine",
    // "lies beside the library" and "its manifest names the side-by-side assembly": a change to
    // one of those messages needs the same change here, or a user cannot match them.
    return {
        {"library.imports", "every DLL it needs is part of Windows, and exports what it takes", Scope::Library, imports,
         Explanation{
             std::string(
                 "Every DLL the library imports is one a user's Windows has (part of Windows, an API set it resolves, "
                 "or a DLL shipped beside the library), and each exports every function the library takes from it."),
             std::string("A DLL that is missing, or lacks a function, stops the library from loading on a user's "
                         "machine: the host says only that it could not load it, and the user has no way to tell why."),
             std::string("The library's file is read, not run: its import and delay-import tables, then each DLL it "
                         "names, found as the loader finds it (the library's folder, the system folder, the API set "
                         "schema of this Windows), and its export table; its manifest's side-by-side assemblies, "
                         "with the activation context built from it as the loader builds it (CreateActCtxW). Only "
                         "mphost.exe reads them; natively the check is skipped and the system's loader says what "
                         "it lacks."),
             std::string("A DLL loaded at run time with LoadLibrary, a function found with GetProcAddress, and a DLL "
                         "that this machine has and a user's does not when it sits in the system folder here."),
             std::string("\"a debug build\": the Debug configuration links Microsoft's debug runtime; build Release. "
                         "\"the Microsoft Visual C++ ... Redistributable\": a /MD build; link with /MT or ship the "
                         "redistributable. \"libstdc++-6.dll\", \"libgcc_s_dw2-1.dll\": the MinGW runtime not linked "
                         "in; add -static-libgcc -static-libstdc++. \"an API set this Windows does not provide\": a "
                         "function of a newer Windows; set _WIN32_WINNT to the oldest Windows you support. "
                         "\"delay-loaded ... is not on this machine\" or \"lies beside the library\" (warnings): a "
                         "/DELAYLOAD DLL that the first call into it will not find; that call ends the host with "
                         "exception 0xC06D007E. \"its manifest names the "
                         "side-by-side assembly\": an assembly Windows refuses the DLL without (error 14001); "
                         "install its redistributable, or link the runtime in (/MT).")},
         "it reads the library's file and makes no call"},
    };
}

}  // namespace mphost
