// The walk over a library's import slots that the watches hook.
#include "ImportSlots.h"

#include <regex>

#include "../base/Paths.h"
#include "../binary/Dependencies.h"

namespace mphost::watch {

namespace {

// Each import slot of the module's, and of the DLLs it imports that are
// neither Windows' own nor a C runtime; `done` holds the modules walked.
void walk(HMODULE module, SlotVisitor visit, std::set<HMODULE>& done)
{
    // The insert marks a module before its imports are read, so DLLs that import each other end
    // the recursion here and no slot is visited twice in one walk.
    if (module == nullptr || !done.insert(module).second) {
        return;
    }
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // An address of 0 means there is no import table; base + 0 would read the module's own header
    // as descriptors.
    if (directory.VirtualAddress == 0) {
        return;
    }
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); entry->Name != 0;
         ++entry) {
        const char* dllName = reinterpret_cast<const char*>(base + entry->Name);
        const std::string dll = caseBlindName(dllName);
        const HMODULE imported = GetModuleHandleA(dllName);
        const std::string importedFile = imported != nullptr ? moduleFileName(imported) : "";
        // The test takes the loaded module's file name, not the imported one, since an API set's
        // name resolves to a DLL called something else.
        if (imported != nullptr && !isWindowsDll(importedFile) && !isCRuntime(importedFile)) {
            walk(imported, visit, done);
        }
        // Without the separate name table the names are lost: the loader has overwritten
        // FirstThunk with the bound addresses.
        if (entry->OriginalFirstThunk == 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        // The two tables run in parallel, entry for entry, and a zero ends the names. An import by
        // ordinal has no name to match a hook by, so it is passed over.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (!IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                visit(dll, reinterpret_cast<const char*>(byName->Name), slots);
            }
        }
    }
}

}  // namespace

void forEachImportSlot(HMODULE module, SlotVisitor visit)
{
    // The host's executable counts as walked from the start, so a DLL that imports from it does
    // not get the host's own slots hooked.
    std::set<HMODULE> done = {GetModuleHandleW(nullptr)};
    walk(module, visit, done);
}

void pointSlot(IMAGE_THUNK_DATA* slot, void* target)
{
    DWORD protection = 0;
    // The loader may leave the import table read-only, so the page is opened for the write and its
    // former protection put back; if it can't be opened, the slot stays as it was.
    if (VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), PAGE_READWRITE, &protection)) {
        slot->u1.Function = reinterpret_cast<decltype(slot->u1.Function)>(target);
        VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), protection, &protection);
    }
}

bool sameDll(const std::string& dll, const char* rowDll)
{
    // An API set matches every row's DLL, so there the function's name alone decides.
    if (dll == rowDll || dll.rfind("api-ms-win-", 0) == 0 || dll.rfind("ext-ms-win-", 0) == 0) {
        return true;
    }
    const std::string row = rowDll;
    return (row == "kernel32.dll" && dll == "kernelbase.dll") || (row == "ole32.dll" && dll == "combase.dll") ||
           (row == "advapi32.dll" && dll == "kernelbase.dll");
}

void* watchHookFor(const std::string& dll, const char* function, void* system)
{
    for (auto hookFor : {ledgerHookFor, sleepHookFor, fileHookFor}) {
        if (void* hook = hookFor(dll, function, system)) {
            return hook;
        }
    }
    return nullptr;
}

void hookWatchedSlot(const std::string& dll, const char* function, IMAGE_THUNK_DATA* slot)
{
    // A slot that already holds its hook yields null and is left alone, so walking a module again
    // changes nothing.
    void* hook = watchHookFor(dll, function, reinterpret_cast<void*>(slot->u1.Function));
    if (hook != nullptr) {
        pointSlot(slot, hook);
    }
}

HMODULE moduleAt(const void* address)
{
    HMODULE module = nullptr;
    // The lookup takes no reference, so it doesn't keep the module loaded.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(address), &module);
    return module;
}

std::string moduleFileName(HMODULE module)
{
    wchar_t path[MAX_PATH] = {};
    return GetModuleFileNameW(module, path, MAX_PATH) > 0 ? caseBlindName(fileNameOf(utf8Text(path))) : "";
}

// A C runtime, by the name a library imports it by (lower case).
bool isCRuntime(const std::string& dll)
{
    // The whole name must match: "vcruntime140_1.dll" does, "msvcp140.dll" doesn't.
    static const std::regex runtime("msvcrtd?\\.dll|ucrtbased?\\.dll|api-ms-win-crt-.*|msvcr[0-9]+d?\\.dll|"
                                    "vcruntime[0-9]+(_1)?d?\\.dll");
    return std::regex_match(dll, runtime);
}

}  // namespace mphost::watch
