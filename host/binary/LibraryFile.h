// What a library file is, read from its bytes without loading it: an ELF
// shared object or a Windows DLL, for which processor, and for a DLL the
// DLLs and functions it imports (directly and delay-loaded) and the
// functions it exports. mphost says so when a library does not load, and
// checks what a user's Windows must provide.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mphost {

struct LibraryFile {
    enum class Kind {
        Unreadable,  // missing, or not to be opened
        CutShort,    // a header that ends too soon
        Other,       // no executable at all
        Elf,
        Pe,
    };
    Kind kind = Kind::Unreadable;
    std::string error;  // why it is unreadable
    bool text = false;  // of kind Other: its first bytes are text

    // ELF (the exports below too)
    int elfBits = 0;  // 32 or 64
    uint16_t elfMachine = 0;
    bool elfShared = false;
    // Whether it defines symbols GCC made unique (STB_GNU_UNIQUE, for a
    // template's static or an inline function's): glibc never unloads it.
    bool elfUniqueSymbols = false;

    // PE
    bool pe64 = false;  // PE32+
    uint16_t peMachine = 0;
    bool peDll = false;
    uint64_t peImageBase = 0;   // where it asks to be loaded
    bool peRelocatable = true;  // false when it can load at its base only (linked /FIXED)
    // Its manifest resource (RT_MANIFEST), as written; "" for none.
    std::string peManifest;
    // The DLLs it imports, as written, each with the functions it takes
    // from it by name ("#12" for one taken by ordinal).
    std::map<std::string, std::vector<std::string>> imports;
    std::map<std::string, std::vector<std::string>> delayImports;
    // The functions it exports by name: a DLL's export table, an ELF
    // file's visible dynamic symbols.
    std::vector<std::string> exports;
    uint32_t peUnnamedExports = 0;  // exported by ordinal only
};

LibraryFile readLibraryFile(const std::string& path);

// "a Linux shared object (ELF, 64-bit, x86-64)", "a 64-bit Windows DLL (x64)",
// "a 32-bit Windows DLL (i386)", "not an executable file at all", ...
std::string describeLibraryFile(const LibraryFile& file);

// Why a DLL the loader refused with "invalid address" (487) did not load,
// when its header says: no relocations, and its base taken; else "".
std::string fixedBaseText(const LibraryFile& file);

// Whether a process of this build can load it; if not, why, in words
// ("a 32-bit host cannot load a 64-bit DLL"), else "".
std::string whyNotLoadable(const LibraryFile& file);

}  // namespace mphost
