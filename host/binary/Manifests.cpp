/*
 * Finds which side-by-side assemblies a manifest asks for and whether Windows can satisfy them.
 * The manifest is scanned as plain text, not parsed as XML: dependentAssemblies cuts out each
 * identity element and attribute reads its values, giving a list that assemblyNames turns into
 * words. A name from that list can be matched to the redistributable that brings it. Apart from
 * this text work, activationContextError has Windows build the context from the library itself.
 */
#include "Manifests.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include "../base/Paths.h"

namespace mphost {

namespace {

// The value of one attribute of an element's text, quoted either way.
std::string attribute(const std::string& element, const std::string& name)
{
    // A hit counts only as a whole attribute name, after whitespace or at the start and before an
    // equals sign. Searching "name" thus passes over "typename=" and goes on from the next
    // character.
    for (size_t at = element.find(name); at != std::string::npos; at = element.find(name, at + 1)) {
        size_t value = at + name.size();
        const bool starts = at == 0 || element[at - 1] == ' ' || element[at - 1] == '\t' || element[at - 1] == '\n' ||
                            element[at - 1] == '\r';
        while (value < element.size() && element[value] == ' ') {
            ++value;
        }
        if (!starts || value >= element.size() || element[value] != '=') {
            continue;
        }
        ++value;
        while (value < element.size() && element[value] == ' ') {
            ++value;
        }
        if (value >= element.size() || (element[value] != '"' && element[value] != '\'')) {
            continue;
        }
        // The value ends at the same quote that opened it, so 'a"b' yields a"b. Without an end
        // quote the result is "".
        const size_t end = element.find(element[value], value + 1);
        return end == std::string::npos ? "" : element.substr(value + 1, end - value - 1);
    }
    return "";
}

// The prefix ends in a dot, so it covers the whole family: "Microsoft.VC90.CRT" matches by its
// first 15 characters.
struct RuntimeAssembly {
    const char* prefix;
    const char* package;
};

// The assemblies of Microsoft's runtimes that Windows does not ship.
constexpr RuntimeAssembly runtimeAssemblies[] = {
    {"Microsoft.VC80.", "the Microsoft Visual C++ 2005 Redistributable (x86)"},
    {"Microsoft.VC90.", "the Microsoft Visual C++ 2008 Redistributable (x86)"},
};

}  // namespace

std::vector<ManifestAssembly> dependentAssemblies(const std::string& manifest)
{
    constexpr const char* tag = "dependentAssembly";
    // Whether the name at `at` closes its element: "</dependentAssembly>",
    // "</asmv1:dependentAssembly>".
    const auto closes = [&manifest](size_t at) {
        const size_t open = manifest.rfind('<', at);
        return open != std::string::npos && open + 1 < manifest.size() && manifest[open + 1] == '/';
    };
    std::vector<ManifestAssembly> assemblies;
    // Opening and closing tags both hit the search, and closing ones are skipped. The list stops
    // at 64 entries, however long the manifest.
    for (size_t at = manifest.find(tag); at != std::string::npos && assemblies.size() < 64;
         at = manifest.find(tag, at + 1)) {
        if (closes(at)) {
            continue;
        }
        // The closing tag bounds the search for the identity; otherwise an empty element would
        // take the identity of the next one.
        size_t closing = manifest.find(tag, at + 1);
        while (closing != std::string::npos && !closes(closing)) {
            closing = manifest.find(tag, closing + 1);
        }
        const size_t identity = manifest.find("assemblyIdentity", at);
        if (identity == std::string::npos || identity > closing) {
            continue;
        }
        const size_t end = manifest.find('>', identity);
        const std::string element = manifest.substr(identity, end == std::string::npos ? end : end - identity);
        const std::string name = attribute(element, "name");
        if (!name.empty()) {
            assemblies.push_back({name, attribute(element, "version")});
        }
    }
    return assemblies;
}

std::string assemblyNames(const std::vector<ManifestAssembly>& assemblies)
{
    std::string text;
    for (size_t i = 0; i < assemblies.size(); ++i) {
        // Three entries read "A 1.0, B 2.0 and C 3.0"; an entry without a version shows its name
        // alone.
        text += (i == 0                       ? ""
                 : i + 1 == assemblies.size() ? " and "
                                              : ", ") +
                assemblies[i].name + (assemblies[i].version.empty() ? "" : " " + assemblies[i].version);
    }
    return text;
}

const char* assemblyRedistributable(const std::string& name)
{
    for (const RuntimeAssembly& runtime : runtimeAssemblies) {
        if (caseBlindName(name).rfind(caseBlindName(runtime.prefix), 0) == 0) {
            return runtime.package;
        }
    }
    return nullptr;
}

std::string activationContextError(const std::string& libraryPath)
{
#if defined(_WIN32)
    // As the loader does for a DLL: its manifest of id 2, private
    // assemblies looked for in its folder.
    const std::wstring path = wideText(libraryPath);
    // Keeps the trailing separator. Without any separator, npos + 1 wraps to 0 and the folder is
    // empty.
    const std::wstring folder = path.substr(0, path.find_last_of(L"\\/") + 1);
    ACTCTXW context = {};
    context.cbSize = sizeof(context);
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID;
    // The context holds bare pointers into path and folder, so both strings must outlive the
    // CreateActCtxW call.
    context.lpSource = path.c_str();
    context.lpResourceName = MAKEINTRESOURCEW(2);
    context.lpAssemblyDirectory = folder.c_str();
    HANDLE made = CreateActCtxW(&context);
    if (made == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A library without such a resource has no manifest to fail on, so this counts as success.
        if (code == ERROR_RESOURCE_TYPE_NOT_FOUND || code == ERROR_RESOURCE_NAME_NOT_FOUND) {
            return "";
        }
        return "Windows error " + std::to_string(code) +
               (code == ERROR_SXS_CANT_GEN_ACTCTX ? " (its side-by-side configuration is incorrect)" : "");
    }
    // Only whether the context can be built matters; it is never activated, and its handle is
    // given back at once.
    ReleaseActCtx(made);
#else
    (void)libraryPath;
#endif
    return "";
}

}  // namespace mphost
