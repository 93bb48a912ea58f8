// What mphost reads of a library's file without loading it, from files made
// here byte by byte: a small 32-bit DLL whose tables end where the file
// ends, every cut of it, and hostile headers. Every read stays inside the
// file, whatever its header claims.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/base/Paths.h"
#include "host/binary/Dependencies.h"
#include "host/binary/EntryMistakes.h"
#include "host/binary/LibraryFile.h"
#include "host/binary/Manifests.h"

namespace {

using File = std::vector<uint8_t>;

// Low byte first, as PE and ELF x86 headers store their numbers: 0x14C becomes 4C 01. Bits above
// the 16th are dropped, and both bytes must already lie inside the file, since the vector's index
// is not checked.
void put16(File& file, size_t at, uint32_t value)
{
    file[at] = static_cast<uint8_t>(value);
    file[at + 1] = static_cast<uint8_t>(value >> 8);
}
// Two little-endian halves, the low one first, so 0x8000000C is stored as 0C 00 00 80. Four bytes
// from `at` must exist.
void put32(File& file, size_t at, uint32_t value)
{
    put16(file, at, value & 0xFFFF);
    put16(file, at + 2, value >> 16);
}
// Copies the terminating zero too, so a name ends correctly even where other bytes were written
// before.
void putText(File& file, size_t at, const char* text)
{
    std::memcpy(&file[at], text, std::strlen(text) + 1);
}

// The layout of the DLL below.
constexpr size_t peHeader = 0x40;
// The COFF header follows the four signature bytes, at 0x44, and is 20 bytes long, which puts the
// optional header at 0x58.
constexpr size_t coff = peHeader + 4;
constexpr size_t optional = coff + 20;
// 96 bytes of PE32 fields and 16 directory entries of 8 bytes: 96 + 128 = 224. The section table
// then starts at 0x138, and its single 40-byte entry ends at 0x160, well before the section's
// bytes at 0x200.
constexpr size_t optionalSize = 0xE0;
constexpr size_t sectionTable = optional + optionalSize;
constexpr size_t raw = 0x200;                   // the section's bytes in the file
constexpr uint32_t rva = 0x1000;                // and in memory
constexpr size_t rawSize = 0x200;               // the file ends with the section
// 0x3E0 in a file of 0x400 bytes. A cut of a single byte therefore already breaks the descriptor,
// which the test of every cut relies on.
constexpr size_t delayAt = raw + rawSize - 32;  // one delay descriptor, the file's last bytes

// Turns an offset in the file into the address the headers use: 0x260 gives 0x1000 + 0x60 =
// 0x1060. The offset must not be below `raw`, or the unsigned difference wraps. It holds only
// while the section entry keeps its address and the data its place in the section.
uint32_t rvaOf(size_t offset)
{
    return static_cast<uint32_t>(rva + (offset - raw));
}

// A DLL for i386 exporting MP_GetFactory, importing HeapAlloc and ordinal
// 12 of KERNEL32.dll, and delay-loading Help from helper.dll; its delay
// descriptor has no zero one after it, since the file ends there.
File smallDll(const char* imported = "KERNEL32.dll")
{
    // Whatever is not written below stays 0, and the tables depend on it: the zeros after the
    // import descriptor and after each list of thunks are what end them. New data must leave those
    // gaps free.
    File file(raw + rawSize, 0);
    file[0] = 'M';
    file[1] = 'Z';
    put32(file, 0x3C, peHeader);
    std::memcpy(&file[peHeader], "PE\0\0", 4);
    put16(file, coff, 0x14C);
    put16(file, coff + 2, 1);
    put16(file, coff + 16, optionalSize);
    // The flags for a DLL (0x2000), a 32-bit machine (0x0100) and an executable image (0x0002).
    // Without the first the file would be a program, not a DLL.
    put16(file, coff + 18, 0x2102);
    put16(file, optional, 0x10B);
    put32(file, optional + 28, 0x10000000);
    // The number of directory entries that count. Delay imports are entry 13, so a smaller number
    // than 14 would hide them.
    put32(file, optional + 92, 16);
    put32(file, sectionTable + 8, rawSize);
    put32(file, sectionTable + 12, rva);
    put32(file, sectionTable + 16, rawSize);
    put32(file, sectionTable + 20, raw);
    // Imports: a descriptor, then a zero one.
    const size_t imports = raw;
    const size_t thunks = raw + 0x40;
    const size_t hint = raw + 0x50;
    const size_t dll = raw + 0x60;
    // Directory entry 1. As with the other two directories, only the address is written and the
    // size stays 0, so what the tests expect cannot depend on a size.
    put32(file, optional + 96 + 8, rvaOf(imports));
    // The lookup table and the address table are the same thunks here, as they may be in a file
    // that was never loaded or bound.
    put32(file, imports, rvaOf(thunks));
    put32(file, imports + 12, rvaOf(dll));
    put32(file, imports + 16, rvaOf(thunks));
    put32(file, thunks, rvaOf(hint));
    // The top bit marks an import by ordinal and the low 16 bits are the number, so this is 12,
    // read back as "#12". The zero word after it ends the list.
    put32(file, thunks + 4, 0x8000000C);
    // An import by name starts with a two-byte hint, left 0 here; the text comes after it.
    putText(file, hint + 2, "HeapAlloc");
    // The export directory starts 32 bytes further on. A longer name with its zero runs into that
    // directory's first fields, which is why the export fields are written after it and why more
    // room is needed before a much longer name is used.
    putText(file, dll, imported);
    // Exports: one name.
    const size_t exports = raw + 0x80;
    const size_t names = raw + 0xB0;
    const size_t name = raw + 0xB8;
    put32(file, optional + 96, rvaOf(exports));
    // One name at offset 24, its table of addresses at offset 32. The count of functions at offset
    // 20 stays 0, so the file claims no export without a name.
    put32(file, exports + 24, 1);
    put32(file, exports + 32, rvaOf(names));
    put32(file, names, rvaOf(name));
    putText(file, name, "MP_GetFactory");
    // Delay imports, relative, with their names.
    const size_t delayNames = raw + 0x100;
    const size_t delayHint = raw + 0x110;
    const size_t delayDll = raw + 0x120;
    put32(file, optional + 96 + 13 * 8, rvaOf(delayAt));
    // Attribute 1 says that the descriptor's fields are addresses relative to the image base;
    // older descriptors hold absolute ones.
    put32(file, delayAt, 1);
    put32(file, delayAt + 4, rvaOf(delayDll));
    put32(file, delayAt + 16, rvaOf(delayNames));
    put32(file, delayNames, rvaOf(delayHint));
    putText(file, delayHint + 2, "Help");
    putText(file, delayDll, "helper.dll");
    return file;
}

// Goes through a real file because the reader takes a path. It lands in the current folder and
// replaces one of the same name, so each test passes a name of its own. The stream is a temporary,
// closed at the end of its statement, so the bytes are on file before they are read back.
mphost::LibraryFile readFile(const File& bytes, const std::string& name)
{
    const std::string path = "library-file-" + name + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return mphost::readLibraryFile(path);
}

// The baseline for the tests that alter one field of this DLL: if it fails, their results say
// little. Imports keep the order of their thunks, a name first and then an ordinal.
TEST(LibraryFile, ReadsEveryTableToTheFilesLastByte)
{
    const mphost::LibraryFile file = readFile(smallDll(), "whole");
    ASSERT_EQ(file.kind, mphost::LibraryFile::Kind::Pe);
    EXPECT_EQ(file.peMachine, 0x14C);
    EXPECT_TRUE(file.peDll);
    EXPECT_FALSE(file.pe64);
    EXPECT_EQ(file.exports, std::vector<std::string>({"MP_GetFactory"}));
    ASSERT_EQ(file.imports.count("KERNEL32.dll"), 1u);
    EXPECT_EQ(file.imports.at("KERNEL32.dll"), std::vector<std::string>({"HeapAlloc", "#12"}));
    ASSERT_EQ(file.delayImports.count("helper.dll"), 1u);
    EXPECT_EQ(file.delayImports.at("helper.dll"), std::vector<std::string>({"Help"}));
    EXPECT_EQ(mphost::describeLibraryFile(file), "a 32-bit Windows DLL (i386)");
}

// Tries each length from 0 to 1023. Below 2 bytes there is no MZ to recognise; from 2 to 351 the
// file is known as one cut short; from 352, where the section entry ends at 0x160, it is a PE file
// even if its tables are incomplete.
TEST(LibraryFile, EveryCutIsReadWithinItsBytes)
{
    const File whole = smallDll();
    for (size_t size = 0; size < whole.size(); ++size) {
        const mphost::LibraryFile file =
            readFile(File(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size)), "cut");
        const bool headersWhole = size >= sectionTable + 40;
        EXPECT_EQ(file.kind, size < 2        ? mphost::LibraryFile::Kind::Other
                             : !headersWhole ? mphost::LibraryFile::Kind::CutShort
                                             : mphost::LibraryFile::Kind::Pe)
            << size << " bytes";
        if (headersWhole) {
            // `delayAt + 32` is the whole file's size, which the loop never reaches, so the delay
            // imports must be empty at each length. An incomplete last descriptor is dropped, not
            // half read.
            EXPECT_EQ(file.delayImports.empty(), size < delayAt + 32) << size << " bytes";
        }
    }
}

// One change to the sound DLL: the value written at an offset of the file, and the kind the reader
// must then report. With a single field altered, a wrong kind points at the check of that field.
struct Hostile {
    const char* name;
    size_t at;
    uint32_t value;
    bool wide;  // 32 bits, else 16
    mphost::LibraryFile::Kind kind;
};

class HostileHeader : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileHeader, IsReadAsWhatItIs)
{
    File file = smallDll();
    const Hostile& c = GetParam();
    if (c.wide) {
        put32(file, c.at, c.value);
    } else {
        put16(file, c.at, c.value);
    }
    const mphost::LibraryFile found = readFile(file, c.name);
    EXPECT_EQ(found.kind, c.kind);
}

// 0xFFFFFFF0 plus the 24 bytes of signature and COFF header is 8 in 32 bits, so a sum that wraps
// would seem to lie inside the file. At the last four bytes there is room for a signature, but
// they are zeros: not PE, rather than cut short. 0x454E reads as "NE". The last two cases spoil
// only the directories, and the file stays PE. The names become parts of test names, so they must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHeader,
    ::testing::Values(Hostile{"HeaderPastTheEnd", 0x3C, 0xFFFFFFF0u, true, mphost::LibraryFile::Kind::CutShort},
                      Hostile{"HeaderAtTheLastBytes", 0x3C, raw + rawSize - 4, true, mphost::LibraryFile::Kind::Other},
                      Hostile{"NotPe", peHeader, 0x0000454E, true, mphost::LibraryFile::Kind::Other},
                      Hostile{"OptionalHeaderTooShort", coff + 16, 1, false, mphost::LibraryFile::Kind::CutShort},
                      Hostile{"OptionalHeaderPastTheEnd", coff + 16, 0xFFFF, false,
                              mphost::LibraryFile::Kind::CutShort},
                      Hostile{"SectionsPastTheEnd", coff + 2, 0xFFFF, false, mphost::LibraryFile::Kind::CutShort},
                      Hostile{"ImportsNowhere", optional + 96 + 8, 0xFFFFFF00u, true, mphost::LibraryFile::Kind::Pe},
                      Hostile{"DirectoriesCounted0", optional + 92, 0, true, mphost::LibraryFile::Kind::Pe}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// An ELF file's header is read to its 20th byte, its machine; a shorter
// one is cut short, whatever its class and type say.
TEST(LibraryFile, AnElfHeaderIsReadToItsMachine)
{
    File elf(20, 0);
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would swallow it.
    std::memcpy(elf.data(),
                "\x7F"
                "ELF",
                4);
    elf[4] = 2;          // 64 bits
    put16(elf, 16, 3);   // a shared object
    put16(elf, 18, 62);  // x86-64
    const mphost::LibraryFile whole = readFile(elf, "elf");
    ASSERT_EQ(whole.kind, mphost::LibraryFile::Kind::Elf);
    EXPECT_EQ(whole.elfBits, 64);
    EXPECT_TRUE(whole.elfShared);
    EXPECT_EQ(whole.elfMachine, 62);
    // 19 bytes lose half of the machine field; further down, four bytes leave the magic alone.
    // Both are still known as ELF by their start, hence cut short and not another kind of file.
    elf.pop_back();
    EXPECT_EQ(readFile(elf, "elf-cut").kind, mphost::LibraryFile::Kind::CutShort);
    elf.resize(4);
    EXPECT_EQ(readFile(elf, "elf-magic").kind, mphost::LibraryFile::Kind::CutShort);
}

// What a file is, in the words of every message about it, from the
// header fields that decide it.
TEST(LibraryFile, IsDescribedByWhatItsHeaderSays)
{
    using Kind = mphost::LibraryFile::Kind;
    // Builds the header fields by hand, with no file behind them, so that processors and kinds for
    // which no sample is made here can be described too.
    const auto pe = [](uint16_t machine, bool pe64, bool dll) {
        mphost::LibraryFile file;
        file.kind = Kind::Pe;
        file.peMachine = machine;
        file.pe64 = pe64;
        file.peDll = dll;
        return file;
    };
    const auto elf = [](int bits, uint16_t machine, bool shared) {
        mphost::LibraryFile file;
        file.kind = Kind::Elf;
        file.elfBits = bits;
        file.elfMachine = machine;
        file.elfShared = shared;
        return file;
    };
    // The kind keeps its default; the error text is what makes this a file that cannot be read,
    // and it must appear in the words.
    mphost::LibraryFile unreadable;
    unreadable.error = "cannot open it";
    mphost::LibraryFile cut;
    cut.kind = Kind::CutShort;
    mphost::LibraryFile other;
    other.kind = Kind::Other;
    mphost::LibraryFile text = other;
    text.text = true;
    const std::pair<mphost::LibraryFile, const char*> cases[] = {
        {pe(0x14C, false, true), "a 32-bit Windows DLL (i386)"},
        {pe(0x14C, false, false), "a 32-bit Windows program (i386)"},
        {pe(0x8664, true, true), "a 64-bit Windows DLL (x64)"},
        {pe(0xAA64, true, true), "a 64-bit Windows DLL (ARM64)"},
        {pe(0x1C0, false, true), "a 32-bit Windows DLL (ARM)"},
        {pe(0x1C4, false, true), "a 32-bit Windows DLL (ARM)"},
        {pe(0x200, true, true), "a 64-bit Windows DLL (another processor)"},
        {elf(64, 62, true), "a Linux shared object (ELF, 64-bit, x86-64)"},
        {elf(32, 3, false), "a Linux executable (ELF, 32-bit, i386)"},
        {elf(32, 40, true), "a Linux shared object (ELF, 32-bit, ARM)"},
        {elf(64, 183, true), "a Linux shared object (ELF, 64-bit, AArch64)"},
        {elf(64, 8, true), "a Linux shared object (ELF, 64-bit, another processor)"},
        {unreadable, "a file mphost cannot read (cannot open it)"},
        {cut, "a library file cut short"},
        {other, "not an executable file at all"},
        {text, "a text file, not a library"},
    };
    for (const auto& [file, words] : cases) {
        EXPECT_EQ(mphost::describeLibraryFile(file), words);
        // What cannot be loaded says what it is.
        const std::string why = mphost::whyNotLoadable(file);
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix. An empty answer means that this host can load the file, which depends on the
        // platform the test is built for; the exact answers are checked for each platform below.
        EXPECT_TRUE(why.empty() || why.rfind(std::string("it is ") + words, 0) == 0) << why;
    }
#if defined(_WIN32)
    EXPECT_EQ(mphost::whyNotLoadable(pe(0x14C, false, true)), "");
    EXPECT_EQ(mphost::whyNotLoadable(pe(0x8664, true, true)),
              "it is a 64-bit Windows DLL (x64): a 32-bit host cannot load a 64-bit DLL");
    EXPECT_EQ(mphost::whyNotLoadable(elf(64, 62, true)),
              "it is a Linux shared object (ELF, 64-bit, x86-64): a Windows host loads Windows DLLs only "
              "(the Linux mphost checks it)");
#elif defined(__x86_64__)
    EXPECT_EQ(mphost::whyNotLoadable(elf(64, 62, true)), "");
    EXPECT_EQ(mphost::whyNotLoadable(elf(32, 3, true)),
              "it is a Linux shared object (ELF, 32-bit, i386), which this 64-bit mphost for x86-64 cannot load");
    EXPECT_EQ(mphost::whyNotLoadable(pe(0x14C, false, true)),
              "it is a 32-bit Windows DLL (i386): check it with mphost.exe, which runs under Wine on Linux");
#endif
}

TEST(LibraryFile, TablesOutsideTheSectionsAreNotRead)
{
    File file = smallDll();
    put32(file, optional + 96 + 8, 0xFFFFFF00u);  // imports
    // The delay directory, entry 13, still holds a good address, so only the count of 1 can keep
    // it from being read. The exports, entry 0, must survive both changes.
    put32(file, optional + 92, 1);                // directories: exports only
    const mphost::LibraryFile found = readFile(file, "outside");
    EXPECT_TRUE(found.imports.empty());
    EXPECT_TRUE(found.delayImports.empty());
    EXPECT_EQ(found.exports, std::vector<std::string>({"MP_GetFactory"}));
}

TEST(LibraryFile, ExportsByOrdinalOnlyAreCountedSlotBySlot)
{
    // NONAME in a .def file: no names, an address table of three slots, the
    // middle one empty; the word after the table is another table's.
    File file = smallDll();
    // The address table takes the place of the name table and of the start of the name's text,
    // which nothing points to once the count of names is 0.
    const size_t exports = raw + 0x80;
    const size_t addresses = raw + 0xB0;
    put32(file, exports + 20, 3);
    put32(file, exports + 24, 0);
    put32(file, exports + 28, rvaOf(addresses));
    put32(file, exports + 32, 0);
    put32(file, addresses, rva + 0x10);
    put32(file, addresses + 4, 0);
    put32(file, addresses + 8, rva + 0x20);
    // The word after the table is not 0 on purpose: reading one slot too many would count 3
    // instead of 2, and counting the empty middle slot would give 3 as well.
    put32(file, addresses + 12, rva + 0x30);
    const mphost::LibraryFile found = readFile(file, "noname");
    EXPECT_TRUE(found.exports.empty());
    EXPECT_EQ(found.peUnnamedExports, 2u);
}

TEST(LibraryFile, ASectionWithoutAVirtualSizeSpansItsRawData)
{
    // Some linkers leave a section's virtual size 0: its raw size holds.
    File file = smallDll();
    // Taken literally, a virtual size of 0 would make the section cover no address, and neither
    // the exports nor the imports would be found.
    put32(file, sectionTable + 8, 0);
    const mphost::LibraryFile found = readFile(file, "no-virtual-size");
    EXPECT_EQ(found.exports, std::vector<std::string>({"MP_GetFactory"}));
    EXPECT_EQ(found.imports.count("KERNEL32.dll"), 1u);
}

TEST(LibraryFile, AtMost96SectionsAreRead)
{
    // 97 section entries, the last holding every table: only the first 96
    // count, and the tables are in none of them.
    File file = smallDll();
    File big(sectionTable + 97 * 40, 0);
    std::memcpy(big.data(), file.data(), sectionTable);
    put16(big, coff + 2, 97);
    // The 97th entry, index 96, at 312 + 3840 = 4152. The 96 before it are all zeros and cover no
    // address.
    const size_t last = sectionTable + 96 * 40;
    std::memcpy(&big[last], &file[sectionTable], 40);
    // The section's bytes are appended next, so their offset is the size before the insertion,
    // 4192; the two steps cannot change places. The address in memory stays 0x1000, so the
    // addresses inside the tables remain good.
    put32(big, last + 20, static_cast<uint32_t>(big.size()));
    big.insert(big.end(), file.begin() + raw, file.end());
    const mphost::LibraryFile found = readFile(big, "sections");
    ASSERT_EQ(found.kind, mphost::LibraryFile::Kind::Pe);
    EXPECT_TRUE(found.imports.empty());
    put16(big, coff + 2, 96);
    // The counterpart: the same entry one place earlier, with a count of 96, is found. It shows
    // that the limit, and not a badly built file, emptied the imports above.
    std::memcpy(&big[last - 40], &big[last], 40);
    EXPECT_EQ(readFile(big, "sections96").imports.count("KERNEL32.dll"), 1u);
}

TEST(LibraryFile, ADllMissingBesideItIsNamedWithItsFix)
{
    // Named without a folder: its neighbours are in the current one, where
    // the helper it delay-loads lies.
    const File file = smallDll("libwinpthread-1.dll");
    const std::string path = "library-file-needs-runtime.dll";
    // Both files get the same bytes, so helper.dll itself needs libwinpthread-1.dll and helper.dll
    // again. The two entries expected below mean that neither name is listed twice.
    for (const char* name : {"library-file-needs-runtime.dll", "helper.dll"}) {
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const std::vector<mphost::Dependency> needed = mphost::dependenciesOf(path, mphost::readLibraryFile(path));
    ASSERT_EQ(needed.size(), 2u);
    EXPECT_EQ(needed[0].name, "libwinpthread-1.dll");
    EXPECT_FALSE(needed[0].windows);
    EXPECT_EQ(needed[0].runtime, mphost::RuntimeKind::None);
    EXPECT_TRUE(needed[1].delayLoaded);
    EXPECT_EQ(needed[1].name, "helper.dll");
    EXPECT_FALSE(needed[1].foundWhere.empty()) << "beside the library";
    const std::string text = mphost::missingDllsText(needed);
    EXPECT_NE(text.find("it needs libwinpthread-1.dll"), std::string::npos) << text;
    EXPECT_NE(text.find(": a MinGW build must link its runtime in (-static-libgcc -static-libstdc++, or -static)"),
              std::string::npos)
        << text;
}

// Files written into a folder of a test's own, since the tests of this
// program run side by side: the path of `library` there.
std::string inFolderOfItsOwn(const std::string& folder, const std::string& library,
                             const std::map<std::string, File>& files)
{
    // Does nothing if the folder is left from an earlier run; its files are then overwritten.
    // `library` should be one of the names in `files`, as nothing here checks it.
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : files) {
        std::ofstream(folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return folder + "/" + library;
}

TEST(LibraryFile, AFunctionItsNeighbourDoesNotExportIsNamed)
{
    // It imports HeapAlloc by name and #12 by number from a neighbour, and
    // delay-loads Help from helper.dll, both of which export MP_GetFactory
    // only: the names are missing, a number has no name to look for.
    const std::string path = inFolderOfItsOwn("library-file-neighbours", "library-file-imports.dll",
                                              {{"library-file-imports.dll", smallDll("library-file-neighbour.dll")},
                                               {"library-file-neighbour.dll", smallDll()},
                                               {"helper.dll", smallDll()}});
    const std::vector<mphost::Dependency> needed = mphost::dependenciesOf(path, mphost::readLibraryFile(path));
    ASSERT_FALSE(needed.empty());
    EXPECT_EQ(needed[0].name, "library-file-neighbour.dll");
    EXPECT_FALSE(needed[0].foundAt.empty());
    // Only the import by name is listed: #12 gives nothing to compare with the neighbour's
    // exported names.
    EXPECT_EQ(needed[0].missingFunctions, std::vector<std::string>{"HeapAlloc"});
    // The two outcomes differ because ordinary imports are bound while the library loads, and
    // delayed ones at the first call. The whole text is compared, so a repeated or additional
    // finding would fail too.
    EXPECT_EQ(mphost::missingFunctionsText(needed),
              "it imports HeapAlloc from library-file-neighbour.dll, which does not export it: Windows refuses to load "
              "the library; it delay-loads Help from helper.dll, which does not export it: the library's first call to "
              "it fails");
}

// An API set is never a file: one no schema resolves is missing, whatever
// lies beside the library under its name.
TEST(LibraryFile, AnApiSetIsNotFoundAsAFile)
{
    const std::string set = "api-ms-win-olk-nothing-l1-1-0.dll";
    // The file bearing the set's name is a bait: if the set were looked up like other DLLs, it
    // would be found right beside the library.
    const std::string path =
        inFolderOfItsOwn("library-file-set", "library-file-imports-set.dll",
                         {{"library-file-imports-set.dll", smallDll(set.c_str())}, {set, smallDll()}});
    const std::vector<mphost::Dependency> needed = mphost::dependenciesOf(path, mphost::readLibraryFile(path));
    ASSERT_FALSE(needed.empty());
    EXPECT_TRUE(needed[0].apiSet);
    EXPECT_TRUE(needed[0].foundAt.empty()) << needed[0].foundAt;
    EXPECT_NE(mphost::missingDllsText(needed).find(set + " is an API set this Windows does not provide"),
              std::string::npos)
        << mphost::missingDllsText(needed);
}

// The entries are filled in by hand, so the text depends on the name and runtime kind alone and
// not on what is installed. The name in capitals must get the same advice as one in small letters,
// and libpng16.dll must get none.
TEST(LibraryFile, EachMissingRuntimeIsNamedWithItsFix)
{
    const char* const mingwFix = ": a MinGW build must link its runtime in";
    const struct {
        const char* name;
        mphost::RuntimeKind runtime;
        const char* fix;  // null: none
    } cases[] = {{"libgcc_s_dw2-1.dll", mphost::RuntimeKind::None, mingwFix},
                 {"LIBSTDC++-6.DLL", mphost::RuntimeKind::None, mingwFix},
                 {"libwinpthread-1.dll", mphost::RuntimeKind::None, mingwFix},
                 {"msvcp140d.dll", mphost::RuntimeKind::Debug, mphost::debugBuildWords},
                 {"libpng16.dll", mphost::RuntimeKind::None, nullptr}};
    for (const auto& c : cases) {
        mphost::Dependency missing;
        missing.name = c.name;
        missing.runtime = c.runtime;
        missing.importedBy = "library.dll";
        const std::string text = mphost::missingDllsText({missing});
        for (const char* fix : {mingwFix, mphost::debugBuildWords}) {
            // `fix == c.fix` compares pointers, not letters. It works because the table and this
            // loop use the same two variables; the same words written out in the table would not
            // compare equal. Each text is checked for both pieces of advice, so a wrong one is
            // caught as well as a lacking one.
            EXPECT_EQ(text.find(fix) != std::string::npos, fix == c.fix) << text;
        }
        EXPECT_NE(text.find(std::string("it needs ") + c.name + " (imported by library.dll)"), std::string::npos)
            << text;
    }
}

}  // namespace

// Each mistaken form of the entry is named with its fix; a library of
// another kind is told apart from one with no exports at all.
TEST(EntryMistakes, EachFormIsNamedWithItsFix)
{
    // In the first case DllMain@12 comes before the entry and must not be the one named. The last
    // case has exports but nothing like the entry, so the answer gives their number instead of a
    // fix.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"DllMain@12", "_MP_GetFactory@4"}, "it exports _MP_GetFactory@4, the name Microsoft's compiler gives"},
        {{"MP_GetFactory@4"},
         "it exports MP_GetFactory@4, the name MinGW gives a __stdcall function it exports: "
         "link with -Wl,--kill-at"},
        {{"_MP_GetFactory@8"}, "it exports _MP_GetFactory@8, a __stdcall function whose arguments are not one"},
        {{"?MP_GetFactory@@YGHPAPAX@Z"}, "a C++ name of Microsoft's compiler: declare the entry extern \"C\""},
        {{"_Z13MP_GetFactoryPPv"}, "it exports _Z13MP_GetFactoryPPv, a C++ name of GCC or Clang"},
        {{"_MP_GetFactory"}, "it exports _MP_GetFactory, a __cdecl name with its underscore kept"},
        {{"mp_getfactory"}, "it exports mp_getfactory, MP_GetFactory in other letters"},
        {{}, "it exports no function at all"},
        {{"deflate", "inflate"}, "none of the 2 functions it exports is MP_GetFactory or a mistaken form of it"},
    };
    for (const auto& [exports, words] : cases) {
        EXPECT_NE(mphost::entryMistake(exports).find(words), std::string::npos) << mphost::entryMistake(exports);
    }
    // The second argument is the number of exports without a name. With it, an empty list of names
    // is no longer told as a library that exports nothing.
    EXPECT_EQ(mphost::entryMistake({}, 2), "it exports 2 functions by ordinal only (NONAME in its .def file), and a "
                                           "host looks MP_GetFactory up by name: drop NONAME");
}

#if !defined(_WIN32)
// The dynamic symbols of a shared object are its exports: the library of
// the real modules exports its entry and nothing else.
TEST(LibraryFile, AnElfLibraryExportsItsEntry)
{
    const mphost::LibraryFile file = mphost::readLibraryFile(mphost::besideExecutable("OlkModules.so"));
    EXPECT_EQ(file.exports, std::vector<std::string>{"MP_GetFactory"});
}
#endif

// The dependent assemblies of a manifest, however its XML is written; a
// runtime's assembly with the package it comes with.
TEST(Manifests, DependentAssembliesAreReadWithTheirPackage)
{
    // Mixes the forms XML allows: either quote, prefixed tags, spaces around the equals sign, and
    // tabs or line breaks between attributes. `othername='X'` must not be taken for the name, the
    // dependency with no identity adds nothing, and the last dependency holds two assemblies,
    // which makes four in all.
    const std::string manifest =
        "<?xml version='1.0'?><asmv1:assembly xmlns:asmv1='urn:schemas-microsoft-com:asm.v1'>"
        "<trustInfo><security><requestedPrivileges><requestedExecutionLevel level='asInvoker'/>"
        "</requestedPrivileges></security></trustInfo>"
        "<dependency><dependentAssembly><assemblyIdentity type=\"win32\" name=\"Microsoft.VC90.CRT\" "
        "version=\"9.0.21022.8\" processorArchitecture=\"x86\"/></dependentAssembly></dependency>"
        "<dependency><dependentAssembly></dependentAssembly></dependency>"
        "<asmv1:dependency><asmv1:dependentAssembly>\n  <asmv1:assemblyIdentity type='win32' othername='X' "
        "name = 'Olk.Probe' version='1.0.0.0'/></asmv1:dependentAssembly></asmv1:dependency>"
        "<dependency><dependentAssembly><assemblyIdentity\tname='Tabbed'\nversion='2'/></dependentAssembly>"
        "<dependentAssembly><assemblyIdentity type='win32'\nname='Lined'\r\nversion='3'/></dependentAssembly>"
        "</dependency></asmv1:assembly>";
    const std::vector<mphost::ManifestAssembly> assemblies = mphost::dependentAssemblies(manifest);
    ASSERT_EQ(assemblies.size(), 4u);
    EXPECT_EQ(mphost::assemblyNames(assemblies),
              "Microsoft.VC90.CRT 9.0.21022.8, Olk.Probe 1.0.0.0, Tabbed 2 and Lined 3");
    EXPECT_TRUE(mphost::dependentAssemblies("<assembly><trustInfo/></assembly>").empty());
    const std::pair<const char*, const char*> packages[] = {
        {"Microsoft.VC90.CRT", "the Microsoft Visual C++ 2008 Redistributable (x86)"},
        {"microsoft.vc80.atl", "the Microsoft Visual C++ 2005 Redistributable (x86)"},
    };
    // The second name is in small letters, so the lookup must not depend on case.
    for (const auto& [name, package] : packages) {
        ASSERT_NE(mphost::assemblyRedistributable(name), nullptr) << name;
        EXPECT_STREQ(mphost::assemblyRedistributable(name), package);
    }
    // No package is named for the common controls, which come with Windows itself.
    EXPECT_EQ(mphost::assemblyRedistributable("Microsoft.Windows.Common-Controls"), nullptr);
}

// Error 487 is told from the header only for a DLL that cannot move.
TEST(LibraryFile, AFixedBaseIsToldWithItsAddress)
{
    mphost::LibraryFile file;
    file.kind = mphost::LibraryFile::Kind::Pe;
    file.peImageBase = 0x400000;
    // Still at its default, the library counts as relocatable, so there is nothing to tell; the
    // flag is cleared only afterwards. The address is then written with eight digits, 0x400000 as
    // 0x00400000.
    EXPECT_EQ(mphost::fixedBaseText(file), "");
    file.peRelocatable = false;
    EXPECT_EQ(mphost::fixedBaseText(file), "the library has no relocations (linked /FIXED) and its base address "
                                           "0x00400000 is taken in this process: link it without /FIXED");
}
