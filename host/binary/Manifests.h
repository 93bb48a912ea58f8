// The side-by-side assemblies a Windows library's manifest names, and
// whether the loader can build its activation context on this machine: a
// DLL whose manifest names an assembly Windows lacks is refused at load
// (error 14001), a runtime's assembly comes with its redistributable.
#pragma once

#include <string>
#include <vector>

#include "LibraryFile.h"

namespace mphost {

struct ManifestAssembly {
    std::string name;
    std::string version;
};

// The dependent assemblies of a manifest's text, in its order.
std::vector<ManifestAssembly> dependentAssemblies(const std::string& manifest);

// "Olk.Probe.Runtime 1.0.0.0 and Microsoft.VC90.CRT 9.0.30729.6161".
std::string assemblyNames(const std::vector<ManifestAssembly>& assemblies);

// The Microsoft runtime package an assembly comes with ("the Microsoft
// Visual C++ 2008 Redistributable (x86)"), or null for one of Windows' own
// or of another's.
const char* assemblyRedistributable(const std::string& name);

// Why this machine's loader cannot build the library's activation context
// from its manifest, as the loader does before it maps the DLL (the system's
// error, "Windows error 14001 (...)"), or "" when it can, or there is no
// manifest. Natively always "".
std::string activationContextError(const std::string& libraryPath);

}  // namespace mphost
