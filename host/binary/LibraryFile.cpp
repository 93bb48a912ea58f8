/*
 * Reads a file whole into memory and works out from its headers whether it is an ELF or a PE
 * library, then turns the findings into sentences. readLibraryFile picks the format by the first
 * bytes and has readElfExports or readPe add to the same LibraryFile; the functions that write
 * sentences look at that struct and not at the file again. The table parsers read through Bytes,
 * which answers 0 or an empty text beyond the end, and offsetOf answers 0 for an address in no
 * section. An offset of 0 therefore means "absent" throughout, and a damaged table gives a shorter
 * list instead of a read out of bounds.
 */
#include "LibraryFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "../base/Paths.h"

namespace mphost {

namespace {

// The file's bytes, read whole (at most 256 MiB: a library is smaller).
bool readBytes(const std::string& path, std::string& bytes, std::string& error)
{
    std::ifstream file(filePath(path), std::ios::binary);
    if (!file) {
        error = "cannot open it";
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // tellg gives -1 when it fails, which the first test catches. A file of exactly 256 MiB still
    // passes.
    if (size < 0 || size > (std::streamoff{256} << 20)) {
        error = "it is not a file of a library's size";
        return false;
    }
    file.seekg(0);
    bytes.resize(static_cast<size_t>(size));
    file.read(&bytes[0], size);
    // An empty file counts as read; readLibraryFile then gives it the kind Other, with text false.
    return static_cast<bool>(file) || size == 0;
}

// A bounds-checked, little-endian view of the file. A number that does not fit in the file reads
// as 0, so a caller that must tell a missing field from a zero one asks has() first.
class Bytes {
public:
    explicit Bytes(const std::string& bytes) : bytes(bytes) {}
    // Subtracting after the first test keeps the sum from wrapping for a huge offset. With 10
    // bytes, has(8, 4) passes 8 <= 10 and then fails 4 <= 2.
    bool has(size_t at, size_t size) const { return at <= bytes.size() && size <= bytes.size() - at; }
    // The low byte comes first: the bytes 4C 01 give 0x14C.
    uint32_t u16(size_t at) const { return has(at, 2) ? byte(at) | byte(at + 1) << 8 : 0; }
    uint32_t u32(size_t at) const { return has(at, 4) ? u16(at) | u16(at + 2) << 16 : 0; }
    std::string slice(size_t at, size_t size) const { return has(at, size) ? bytes.substr(at, size) : ""; }
    // A text ending in a zero byte, at most 512 bytes long.
    std::string text(size_t at) const
    {
        std::string found;
        while (has(at, 1) && bytes[at] != '\0' && found.size() < 512) {
            found.push_back(bytes[at++]);
        }
        return found;
    }

private:
    uint32_t byte(size_t at) const { return static_cast<unsigned char>(bytes[at]); }
    // Held by reference, so the string must outlive this object and stay unchanged while it is in
    // use.
    const std::string& bytes;
};

// Where a section lies once loaded (address, relative to the image base) and where its bytes start
// in the file (offset).
struct Section {
    uint32_t address;
    uint32_t size;
    uint32_t offset;
};

// The file offset of a relative virtual address, or 0 when no section
// holds it.
size_t offsetOf(const std::vector<Section>& sections, uint32_t rva)
{
    for (const Section& section : sections) {
        // The first test keeps the unsigned subtraction from wrapping. For a section at address
        // 0x1000, size 0x200, offset 0x400, the address 0x1010 gives 0x410, while 0x1200 is just
        // outside.
        if (rva >= section.address && rva - section.address < section.size) {
            return section.offset + (rva - section.address);
        }
    }
    return 0;
}

// The functions one import name table lists.
std::vector<std::string> thunkNames(const Bytes& bytes, const std::vector<Section>& sections, size_t at, bool pe64)
{
    std::vector<std::string> names;
    const size_t step = pe64 ? 8 : 4;
    // An offset of 0 means the table was in no section, and gives an empty list. The count limit
    // bounds the work on a table with no zero entry to end it.
    for (; at != 0 && bytes.has(at, step) && names.size() < 100000; at += step) {
        const uint32_t low = bytes.u32(at);
        const uint32_t high = pe64 ? bytes.u32(at + 4) : 0;
        // Both halves must be zero to end a 64-bit table: an ordinal import has its flag in the
        // high half, so its low half alone proves nothing.
        if (low == 0 && high == 0) {
            break;
        }
        // The top bit of the entry marks an import by ordinal, whose number is in the low 16 bits:
        // 0x8000000C in a 32-bit table becomes "#12".
        const bool byOrdinal = pe64 ? (high & 0x80000000u) != 0 : (low & 0x80000000u) != 0;
        if (byOrdinal) {
            names.push_back("#" + std::to_string(low & 0xFFFF));
        } else {
            // A named entry points at a two-byte hint followed by the name, hence the 2 added
            // below. "?" keeps a place in the list for an entry whose address is in no section.
            const size_t hint = offsetOf(sections, low & 0x7FFFFFFF);
            names.push_back(hint != 0 ? bytes.text(hint + 2) : "?");
        }
    }
    return names;
}

// The DLL manifest of a resource tree (type RT_MANIFEST, id 2, its first
// language), as written; "" for none.
std::string manifestOf(const Bytes& bytes, const std::vector<Section>& sections, size_t root)
{
    constexpr uint32_t manifestType = 24;
    // The tree has three levels: type, id, language. This bit in an entry says that it points at
    // another directory and not at data; the remaining bits are an offset from the root.
    constexpr uint32_t subdirectory = 0x80000000u;
    // The entry of a directory with this id (or its first, for any id):
    // what it points at, relative to the root.
    const auto entryOf = [&](size_t directory, bool any, uint32_t id) -> uint32_t {
        const uint32_t named = bytes.u16(directory + 12);
        const uint32_t numbered = bytes.u16(directory + 14);
        for (uint32_t i = 0; i < named + numbered && i < 4096; ++i) {
            const size_t entry = directory + 16 + size_t{8} * i;
            if (!bytes.has(entry, 8)) {
                return 0;
            }
            // Entries with a name come before those with an id, and their first field is no id, so
            // the first "named" entries are passed over unless any entry will do.
            if (any || (i >= named && bytes.u32(entry) == id)) {
                return bytes.u32(entry + 4);
            }
        }
        return 0;
    };
    if (root == 0) {
        return "";
    }
    // A DLL's manifest is the one of id 2, the only one the loader reads
    // for a DLL.
    constexpr uint32_t dllManifest = 2;
    const uint32_t names = entryOf(root, false, manifestType);
    // entryOf gives 0 for an entry it does not find, which lacks the bit as well, so this one test
    // covers both a missing type and a malformed one.
    if ((names & subdirectory) == 0) {
        return "";
    }
    const uint32_t languages = entryOf(root + (names & ~subdirectory), false, dllManifest);
    if ((languages & subdirectory) == 0) {
        return "";
    }
    const uint32_t data = entryOf(root + (languages & ~subdirectory), true, 0);
    if (data == 0 || (data & subdirectory) != 0 || !bytes.has(root + data, 8)) {
        return "";
    }
    // Unlike the offsets inside the tree, the data's own address is relative to the image and has
    // to go through the sections.
    const size_t at = offsetOf(sections, bytes.u32(root + data));
    // A manifest longer than 1 MiB is cut to its first 1 MiB.
    const size_t size = std::min<size_t>(bytes.u32(root + data + 4), 1 << 20);
    return at != 0 && bytes.has(at, size) ? bytes.slice(at, size) : "";
}

// Expects header to be the offset of the "PE" signature. The kind becomes Pe early and goes back
// to CutShort when the optional header or the section table runs past the end; after that, a
// missing table just leaves its fields at their defaults or its list short.
void readPe(const Bytes& bytes, size_t header, LibraryFile& file)
{
    const size_t coff = header + 4;
    if (!bytes.has(coff, 20)) {
        file.kind = LibraryFile::Kind::CutShort;
        return;
    }
    file.kind = LibraryFile::Kind::Pe;
    file.peMachine = static_cast<uint16_t>(bytes.u16(coff));
    const uint32_t sectionCount = bytes.u16(coff + 2);
    const uint32_t optionalSize = bytes.u16(coff + 16);
    const uint32_t characteristics = bytes.u16(coff + 18);
    file.peDll = (characteristics & 0x2000) != 0;
    const size_t optional = coff + 20;
    if (!bytes.has(optional, optionalSize) || optionalSize < 2) {
        file.kind = LibraryFile::Kind::CutShort;
        return;
    }
    // 0x20B marks PE32+, whose wider fields move the data directories from 96 to 112. Their count
    // is the four bytes just before them.
    file.pe64 = bytes.u16(optional) == 0x20B;
    const size_t directories = optional + (file.pe64 ? 112 : 96);
    const uint32_t directoryCount = bytes.u32(optional + (file.pe64 ? 108 : 92));
    std::vector<Section> sections;
    for (uint32_t i = 0; i < sectionCount && i < 96; ++i) {
        // The section table follows the optional header at the size the file states, not at a
        // fixed one.
        const size_t entry = optional + optionalSize + size_t{40} * i;
        if (!bytes.has(entry, 40)) {
            file.kind = LibraryFile::Kind::CutShort;
            return;
        }
        // The larger of the virtual and the raw size is taken, since either can be the smaller:
        // sizes 0x10 and 0x200 make 0x200 bytes searchable. An offset beyond the file that results
        // from this is caught by Bytes.
        sections.push_back(
            {bytes.u32(entry + 12), std::max(bytes.u32(entry + 8), bytes.u32(entry + 16)), bytes.u32(entry + 20)});
    }
    const auto directory = [&](uint32_t index) {
        // A file may have fewer directories than the format allows; what follows them is section
        // headers, so an index past the count must read as 0.
        return index < directoryCount ? bytes.u32(directories + size_t{8} * index) : 0;
    };
    const auto directorySize = [&](uint32_t index) {
        return index < directoryCount ? bytes.u32(directories + size_t{8} * index + 4) : 0;
    };
    // PE32+ has an eight-byte base at 24, PE32 a four-byte one at 28.
    file.peImageBase =
        file.pe64 ? bytes.u32(optional + 24) | uint64_t{bytes.u32(optional + 28)} << 32 : bytes.u32(optional + 28);
    // Relocations stripped, or none to apply: the loader can place it at
    // its base only.
    constexpr uint32_t relocationsStripped = 0x0001;
    file.peRelocatable = (characteristics & relocationsStripped) == 0 && directorySize(5) != 0;
    file.peManifest = manifestOf(bytes, sections, offsetOf(sections, directory(2)));
    // Exports: their names, and how many have none (NONAME in a .def file).
    if (const size_t exports = offsetOf(sections, directory(0))) {
        const uint32_t count = bytes.u32(exports + 24);
        // The address table has a slot for every ordinal from the base,
        // empty ones (0) included.
        const size_t addresses = offsetOf(sections, bytes.u32(exports + 28));
        uint32_t functions = 0;
        for (uint32_t i = 0; addresses != 0 && i < bytes.u32(exports + 20) && i < 100000; ++i) {
            functions += bytes.u32(addresses + size_t{4} * i) != 0 ? 1 : 0;
        }
        // For five slots of which two are empty, and two names, this gives 3 - 2 = 1. Several
        // names may share one function, so the names can outnumber the functions; the test keeps
        // the subtraction from wrapping.
        file.peUnnamedExports = functions > count ? functions - count : 0;
        const size_t names = offsetOf(sections, bytes.u32(exports + 32));
        for (uint32_t i = 0; names != 0 && i < count && i < 100000; ++i) {
            file.exports.push_back(bytes.text(offsetOf(sections, bytes.u32(names + size_t{4} * i))));
        }
    }
    // Imports: a descriptor of 20 bytes for each DLL, a zero one last.
    if (size_t at = offsetOf(sections, directory(1))) {
        for (; bytes.has(at, 20) && bytes.u32(at + 12) != 0 && file.imports.size() < 1000; at += 20) {
            // The lookup table may be absent (0). The address table then gives the names, as it
            // holds the same entries in a file that was not bound.
            const uint32_t names = bytes.u32(at) != 0 ? bytes.u32(at) : bytes.u32(at + 16);
            file.imports[bytes.text(offsetOf(sections, bytes.u32(at + 12)))] =
                thunkNames(bytes, sections, offsetOf(sections, names), file.pe64);
        }
    }
    // Delay-loaded imports: 32 bytes each; old ones hold addresses, not
    // relative ones.
    if (size_t at = offsetOf(sections, directory(13))) {
        // Only 32-bit files use the old form with full addresses, so the base matters for them
        // alone.
        const uint64_t base = file.pe64 ? 0 : bytes.u32(optional + 28);
        for (; bytes.has(at, 32) && bytes.u32(at + 4) != 0 && file.delayImports.size() < 1000; at += 32) {
            const bool relative = (bytes.u32(at) & 1) != 0;
            // With the base 0x10000000, an old descriptor's 0x10005000 becomes 0x5000; a new one's
            // value is used as it stands.
            const auto rva = [&](uint32_t value) { return static_cast<uint32_t>(relative ? value : value - base); };
            file.delayImports[bytes.text(offsetOf(sections, rva(bytes.u32(at + 4))))] =
                thunkNames(bytes, sections, offsetOf(sections, rva(bytes.u32(at + 16))), file.pe64);
        }
    }
}

// The functions a little-endian ELF file exports: the defined, visible
// functions of its dynamic symbol table.
void readElfExports(const Bytes& bytes, bool elf64, LibraryFile& file)
{
    // The low half of a 64-bit offset is enough here and below, because readBytes takes no file
    // over 256 MiB.
    const size_t sectionTable = elf64 ? bytes.u32(0x28) : bytes.u32(0x20);
    const size_t entrySize = bytes.u16(elf64 ? 0x3A : 0x2E);
    const uint32_t sectionCount = bytes.u16(elf64 ? 0x3C : 0x30);
    // A smaller entry could not hold the fields that section() reads. A file without a section
    // table gets no exports.
    if (sectionTable == 0 || entrySize < (elf64 ? 64u : 40u)) {
        return;
    }
    struct ElfSection {
        uint32_t type;
        size_t offset;
        size_t size;
        uint32_t link;
    };
    const auto section = [&](uint32_t index) {
        const size_t at = sectionTable + entrySize * index;
        return elf64 ? ElfSection{bytes.u32(at + 4), bytes.u32(at + 24), bytes.u32(at + 32), bytes.u32(at + 40)}
                     : ElfSection{bytes.u32(at + 4), bytes.u32(at + 16), bytes.u32(at + 20), bytes.u32(at + 24)};
    };
    constexpr uint32_t dynamicSymbols = 11;
    for (uint32_t index = 0; index < sectionCount && index < 4096; ++index) {
        const ElfSection symbols = section(index);
        if (symbols.type != dynamicSymbols || symbols.link >= sectionCount) {
            continue;
        }
        // The symbol table's link is the index of the section with its names; each symbol holds an
        // offset into that one.
        const size_t names = section(symbols.link).offset;
        const size_t symbolSize = elf64 ? 24 : 16;
        for (size_t at = symbols.offset; at + symbolSize <= symbols.offset + symbols.size &&
                                         bytes.has(at, symbolSize) && file.exports.size() < 100000;
             at += symbolSize) {
            // st_info, then st_other, whose low bits are the visibility.
            const uint32_t infoAndOther = bytes.u16(at + (elf64 ? 4 : 12));
            const uint32_t info = infoAndOther & 0xFF;
            const uint32_t visibility = (infoAndOther >> 8) & 3;
            const uint32_t sectionIndex = bytes.u16(at + (elf64 ? 6 : 14));
            const uint32_t binding = info >> 4;
            const uint32_t type = info & 0xF;
            const bool visible = visibility == 0 || visibility == 3;
            constexpr uint32_t gnuUnique = 10;
            // Tested apart from the export condition below, as hidden symbols count too. Section 0
            // means undefined here, that is, taken from another library.
            file.elfUniqueSymbols = file.elfUniqueSymbols || (sectionIndex != 0 && binding == gnuUnique);
            // Global (1) or weak (2) binding, untyped (0) or function (2). An info and other of
            // 0x0012 splits into binding 1, type 2, visibility 0 and is listed; 0x0212 has
            // visibility 2, hidden, and is not.
            if (sectionIndex != 0 && visible && (binding == 1 || binding == 2) && (type == 0 || type == 2)) {
                file.exports.push_back(bytes.text(names + bytes.u32(at)));
            }
        }
    }
}

const char* peMachineName(uint16_t machine)
{
    switch (machine) {
    case 0x14C:
        return "i386";
    case 0x8664:
        return "x64";
    case 0xAA64:
        return "ARM64";
    case 0x1C0:
    case 0x1C4:
        return "ARM";
    default:
        return "another processor";
    }
}

// ELF numbers its processors differently from PE (i386 is 3 here and 0x14C there), so the two
// tables cannot stand in for each other.
const char* elfMachineName(uint16_t machine)
{
    switch (machine) {
    case 3:
        return "i386";
    case 62:
        return "x86-64";
    case 40:
        return "ARM";
    case 183:
        return "AArch64";
    default:
        return "another processor";
    }
}

// Whether a file's first bytes are text (ASCII or UTF-8): no control
// character but the white space lines are made of.
bool looksLikeText(const std::string& raw)
{
    const size_t length = std::min<size_t>(raw.size(), 4096);
    for (size_t i = 0; i < length; ++i) {
        // Without the cast, the bytes of a UTF-8 letter could be negative where char is signed,
        // and would count as control characters.
        const auto byte = static_cast<unsigned char>(raw[i]);
        if (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t' && byte != '\f') {
            return false;
        }
    }
    return length > 0;
}

}  // namespace

// Never throws away a partial result: the kind tells how far the reading got. On a failed read it
// stays Unreadable, its default, and error is what readBytes left there.
LibraryFile readLibraryFile(const std::string& path)
{
    LibraryFile file;
    std::string raw;
    if (!readBytes(path, raw, file.error)) {
        return file;
    }
    const Bytes bytes(raw);
    // The literal is in two pieces because the E would otherwise be read as one more digit of the
    // \x escape.
    if (raw.size() >= 4 && raw.compare(0, 4,
                                       "\x7F"
                                       "ELF") == 0) {
        // The fields read below end at byte 20, and raw[4] and raw[5] are indexed without Bytes,
        // so the length has to be tested first.
        if (raw.size() < 20) {
            file.kind = LibraryFile::Kind::CutShort;
            return file;
        }
        file.kind = LibraryFile::Kind::Elf;
        file.elfBits = raw[4] == 2 ? 64 : 32;
        file.elfShared = bytes.u16(16) == 3;
        file.elfMachine = static_cast<uint16_t>(bytes.u16(18));
        // A 1 here means little-endian, the one byte order that Bytes decodes; other files get no
        // export list.
        if (raw[5] == 1) {
            readElfExports(bytes, file.elfBits == 64, file);
        }
        return file;
    }
    if (raw.size() >= 2 && raw[0] == 'M' && raw[1] == 'Z') {
        // The DOS header is 64 bytes long, and its last four, at 0x3C, say where the PE header
        // starts.
        if (raw.size() < 64) {
            file.kind = LibraryFile::Kind::CutShort;
            return file;
        }
        const size_t header = bytes.u32(0x3C);
        if (!bytes.has(header, 4)) {
            file.kind = LibraryFile::Kind::CutShort;
            return file;
        }
        // The length is given explicitly because a plain literal would end at its first zero byte.
        // An MZ file without this signature, such as a DOS program, is of kind Other.
        if (raw.compare(header, 4, std::string("PE\0\0", 4)) != 0) {
            file.kind = LibraryFile::Kind::Other;
            return file;
        }
        readPe(bytes, header, file);
        return file;
    }
    file.kind = LibraryFile::Kind::Other;
    file.text = looksLikeText(raw);
    return file;
}

// Each phrase is worded to follow "it is", which is how whyNotLoadable uses it.
std::string describeLibraryFile(const LibraryFile& file)
{
    switch (file.kind) {
    case LibraryFile::Kind::Unreadable:
        return "a file mphost cannot read (" + file.error + ")";
    case LibraryFile::Kind::CutShort:
        return "a library file cut short";
    case LibraryFile::Kind::Other:
        return file.text ? "a text file, not a library" : "not an executable file at all";
    case LibraryFile::Kind::Elf:
        return std::string(file.elfShared ? "a Linux shared object" : "a Linux executable") + " (ELF, " +
               std::to_string(file.elfBits) + "-bit, " + elfMachineName(file.elfMachine) + ")";
    case LibraryFile::Kind::Pe:
        return std::string(file.pe64 ? "a 64-bit" : "a 32-bit") + " Windows " + (file.peDll ? "DLL" : "program") +
               " (" + peMachineName(file.peMachine) + ")";
    }
    return "";
}

std::string fixedBaseText(const LibraryFile& file)
{
    if (file.kind != LibraryFile::Kind::Pe || file.peRelocatable) {
        return "";
    }
    char base[32];
    // At least eight digits are written, so 0x400000 shows as 0x00400000; a longer 64-bit base is
    // written in full, and fits the buffer.
    std::snprintf(base, sizeof(base), "0x%08llX", static_cast<unsigned long long>(file.peImageBase));
    return std::string("the library has no relocations (linked /FIXED) and its base address ") + base +
           " is taken in this process: link it without /FIXED";
}

// The answer depends on the platform mphost is built for, and an empty text means that nothing in
// the header rules out loading. The last return of each branch takes the kinds that are neither Pe
// nor Elf.
std::string whyNotLoadable(const LibraryFile& file)
{
#if defined(_WIN32)
    if (file.kind == LibraryFile::Kind::Pe) {
        if (file.peMachine == 0x14C && !file.pe64) {
            return file.peDll ? "" : "it is " + describeLibraryFile(file) + ", not a DLL";
        }
        // Reached only by files that are not 32-bit i386, so what is left after this test is a
        // 32-bit file for another processor.
        if (file.pe64) {
            return "it is " + describeLibraryFile(file) + ": a 32-bit host cannot load a 64-bit DLL";
        }
        return "it is " + describeLibraryFile(file) + ", for another processor than this 32-bit host";
    }
    if (file.kind == LibraryFile::Kind::Elf) {
        return "it is " + describeLibraryFile(file) +
               ": a Windows host loads Windows DLLs only (the Linux mphost checks it)";
    }
    return "it is " + describeLibraryFile(file);
#else
    if (file.kind == LibraryFile::Kind::Pe) {
        return "it is " + describeLibraryFile(file) + ": check it with mphost.exe, which runs under Wine on Linux";
    }
    if (file.kind == LibraryFile::Kind::Elf) {
        const int bits = sizeof(void*) == 8 ? 64 : 32;
#if defined(__x86_64__)
        const uint16_t machine = 62;
#elif defined(__i386__)
        const uint16_t machine = 3;
#elif defined(__aarch64__)
        const uint16_t machine = 183;
#else
        // On a processor not listed above, the file's own number is taken, so that only the 32 or
        // 64 bits are compared.
        const uint16_t machine = file.elfMachine;
#endif
        if (file.elfBits != bits || file.elfMachine != machine) {
            return "it is " + describeLibraryFile(file) + ", which this " + std::to_string(bits) + "-bit mphost for " +
                   elfMachineName(machine) + " cannot load";
        }
        return "";
    }
    return "it is " + describeLibraryFile(file);
#endif
}

}  // namespace mphost
