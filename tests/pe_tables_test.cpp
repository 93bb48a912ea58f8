// Reads the built DLL's headers, export table and import table from the file:
// a PE32 for i386 that exports exactly MP_GetFactory and DllMain and imports
// only DLLs that Windows itself ships.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/calls/MpTestHost.h"

namespace {

// Parses a PE file held wholly in memory and checks the built DLLs with it. The PeImage
// constructor finds the PE header and copies the section table. The table queries depend on both:
// they turn an RVA into a file offset through offsetOf, then read with read16 and read32, which
// throw instead of running past the buffer. The BuiltDll tests run once per library. The tests
// after them compare the imports with a list kept in the source tree, and search or compare the
// file's raw bytes.
class PeImage {
public:
    explicit PeImage(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // The size test comes first so that the read at 0x3C, the last field of the 64-byte DOS
        // header, stays in range. A file that could not be opened leaves the buffer empty and ends
        // here too. 0x5A4D is "MZ" read little-endian.
        if (bytes.size() < 0x40 || read16(0) != 0x5A4D) {
            throw std::runtime_error(path + " is not an executable image");
        }
        peHeader = read32(0x3C);
        if (read32(peHeader) != 0x00004550) {
            throw std::runtime_error(path + " has no PE signature");
        }
        const uint16_t sectionCount = read16(peHeader + 6);
        // Offsets count from the signature: 4 bytes of it and 20 of file header put the optional
        // header at 24. Its size varies, so the section table is found by adding the size stored
        // here.
        const uint16_t optionalSize = read16(peHeader + 20);
        const uint32_t sectionTable = peHeader + 24 + optionalSize;
        for (uint16_t i = 0; i < sectionCount; ++i) {
            const uint32_t at = sectionTable + 40u * i;
            // A section header is 40 bytes: virtual size at 8, RVA at 12, raw size at 16, file
            // offset at 20. Taking the larger size keeps addresses resolvable when the virtual
            // size is zero.
            sections.push_back({read32(at + 12), std::max(read32(at + 8), read32(at + 16)), read32(at + 20)});
        }
    }

    uint16_t machine() const { return read16(peHeader + 4); }
    uint16_t optionalMagic() const { return read16(peHeader + 24); }

    const std::vector<uint8_t>& content() const { return bytes; }

    // Data directory entry: 0 exports, 1 imports, 2 resources (PE32 layout).
    uint32_t directoryRva(int index) const { return read32(peHeader + 24 + 96 + 8u * index); }

    std::set<std::string> exportNames() const
    {
        std::set<std::string> names;
        const uint32_t directory = offsetOf(directoryRva(0));
        // In the export directory the number of names is at 24 and the RVA of the name pointer
        // array at 32. A function exported by ordinal alone has no name there, so it is not in the
        // result.
        const uint32_t count = read32(directory + 24);
        const uint32_t namesAt = offsetOf(read32(directory + 32));
        for (uint32_t i = 0; i < count; ++i) {
            names.insert(stringAt(offsetOf(read32(namesAt + 4 * i))));
        }
        return names;
    }

    std::vector<std::string> importedDlls() const
    {
        std::vector<std::string> dlls;
        // Import descriptors are 20 bytes each and carry no count: the one whose name RVA, at 12,
        // is zero ends the table.
        for (uint32_t at = offsetOf(directoryRva(1));; at += 20) {
            const uint32_t nameRva = read32(at + 12);
            if (nameRva == 0) {
                break;
            }
            dlls.push_back(stringAt(offsetOf(nameRva)));
        }
        return dlls;
    }

    // "KERNEL32.dll CloseHandle", one for each function imported by name.
    std::set<std::string> importedFunctions() const
    {
        std::set<std::string> functions;
        for (uint32_t at = offsetOf(directoryRva(1));; at += 20) {
            const uint32_t nameRva = read32(at + 12);
            if (nameRva == 0) {
                break;
            }
            const std::string dll = stringAt(offsetOf(nameRva));
            // The lookup table is preferred. Where a linker left it zero, the address table at 16
            // holds the same entries in a file that is not yet loaded.
            const uint32_t lookup = read32(at) != 0 ? read32(at) : read32(at + 16);
            for (uint32_t entry = offsetOf(lookup);; entry += 4) {
                const uint32_t hintName = read32(entry);
                if (hintName == 0) {
                    break;
                }
                // A set high bit means an import by ordinal, kept in the low 16 bits: 0x80000011
                // becomes "#17". Otherwise the entry is the RVA of a two-byte hint with the name
                // behind it, hence the 2.
                functions.insert(dll + " " +
                                 ((hintName & 0x80000000u) != 0 ? "#" + std::to_string(hintName & 0xFFFF)
                                                                : stringAt(offsetOf(hintName) + 2)));
            }
        }
        return functions;
    }

private:
    struct Section {
        uint32_t rva;
        uint32_t size;
        uint32_t fileOffset;
    };

    // With a section at RVA 0x1000 and file offset 0x400, RVA 0x1234 gives 0x634. An address in no
    // section throws, so a damaged table fails the test instead of yielding a wrong name.
    uint32_t offsetOf(uint32_t rva) const
    {
        for (const Section& s : sections) {
            if (rva >= s.rva && rva < s.rva + s.size) {
                return rva - s.rva + s.fileOffset;
            }
        }
        throw std::runtime_error("address outside every section");
    }

    uint16_t read16(uint32_t at) const
    {
        check(at, 2);
        return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    }

    uint32_t read32(uint32_t at) const
    {
        check(at, 4);
        uint32_t value = 0;
        // Offsets in the file need not be aligned, so the bytes are copied, not read through a
        // cast pointer.
        std::memcpy(&value, &bytes[at], 4);
        return value;
    }

    // Stops at the terminating zero or at the end of the file, whichever comes first, without
    // throwing.
    std::string stringAt(uint32_t at) const
    {
        std::string text;
        for (; at < bytes.size() && bytes[at] != 0; ++at) {
            text.push_back(static_cast<char>(bytes[at]));
        }
        return text;
    }

    void check(uint32_t at, uint32_t length) const
    {
        if (at + length > bytes.size()) {
            throw std::runtime_error("read past the end of the image");
        }
    }

    std::vector<uint8_t> bytes;
    uint32_t peHeader = 0;
    std::vector<Section> sections;
};

std::string lowerCase(std::string text)
{
    // The parameter is unsigned because std::tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// DLLs that every Windows installation has.
bool isSystemDll(const std::string& name)
{
    static const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll",   "user32.dll", "advapi32.dll",
                                                 "ntdll.dll",    "ucrtbase.dll", "ole32.dll",  "shell32.dll"};
    const std::string lower = lowerCase(name);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    return system.count(lower) != 0 || lower.rfind("api-ms-win-", 0) == 0;
}

class BuiltDll : public ::testing::TestWithParam<const char*> {
protected:
    BuiltDll() : image(mphost::besideExecutable(GetParam())) {}
    PeImage image;
};

}  // namespace

TEST_P(BuiltDll, IsPe32ForI386)
{
    // 0x014C is the i386 machine type. 0x010B marks PE32, the layout directoryRva assumes; PE32+
    // has 0x020B and its directories lie further on.
    EXPECT_EQ(image.machine(), 0x014C);
    EXPECT_EQ(image.optionalMagic(), 0x010B);
}

TEST_P(BuiltDll, ExportsExactlyTheEntryAndDllMain)
{
    // Comparing whole sets fails on an extra export as well as on a missing one, and on a
    // decorated name such as _MP_GetFactory@4.
    EXPECT_EQ(image.exportNames(), (std::set<std::string>{"DllMain", "MP_GetFactory"}));
}

TEST_P(BuiltDll, ImportsOnlySystemDlls)
{
    const std::vector<std::string> dlls = image.importedDlls();
    // Without this, an empty list would pass the loop below unchecked.
    EXPECT_FALSE(dlls.empty());
    for (const std::string& dll : dlls) {
        EXPECT_TRUE(isSystemDll(dll)) << "imports " << dll;
    }
}

INSTANTIATE_TEST_SUITE_P(ModuleLibraries, BuiltDll, ::testing::Values(MP_MODULES_LIBRARY, MP_PROBE_LIBRARY));

// The functions the DLL imports, whichever compiler built it, are the ones
// listed: a host's system has them all, and the two compilers' DLLs agree.
TEST(ModulesDll, ImportsTheFunctionsListed)
{
    const std::string listPath = std::string(MP_SOURCE_DIR) + "/tests/OlkModules.imports";
    std::ifstream list(listPath);
    ASSERT_TRUE(list) << listPath;
    std::set<std::string> listed;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line[0] != '#') {
            listed.insert(line);
        }
    }
    const std::set<std::string> imported = PeImage(mphost::besideExecutable(MP_MODULES_LIBRARY)).importedFunctions();
    // The two loops check both directions, and each names the function that differs.
    for (const std::string& function : imported) {
        EXPECT_TRUE(listed.count(function) != 0)
            << "imports " << function << ", which " << listPath << " does not list";
    }
    for (const std::string& function : listed) {
        EXPECT_TRUE(imported.count(function) != 0) << listPath << " lists " << function << ", which is not imported";
    }
}

namespace {

std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool holds(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& part)
{
    // An empty part counts as found, as std::search returns the start for it.
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

std::vector<uint8_t> narrow(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Little-endian UTF-16, correct for ASCII text only: "AB" becomes 41 00 42 00.
std::vector<uint8_t> utf16(const std::string& text)
{
    std::vector<uint8_t> units;
    for (char c : text) {
        units.push_back(static_cast<uint8_t>(c));
        units.push_back(0);
    }
    return units;
}

}  // namespace

TEST(ShippedDll, CarriesItsVersion)
{
    const PeImage image(mphost::besideExecutable(MP_MODULES_LIBRARY));
    EXPECT_NE(image.directoryRva(2), 0u) << "no resources";
    EXPECT_TRUE(holds(image.content(), utf16("VS_VERSION_INFO")));
    for (const char* key : {"FileVersion", "ProductVersion"}) {
        std::vector<uint8_t> entry = utf16(key);
        // The terminating zero unit makes the key match only as a whole string, not as the start
        // of a longer one.
        entry.insert(entry.end(), {0, 0});
        const std::vector<uint8_t> version = utf16(MP_VERSION);
        const auto at = std::search(image.content().begin(), image.content().end(), entry.begin(), entry.end());
        ASSERT_NE(at, image.content().end()) << key;
        // The 64 bytes start at the key itself: "FileVersion" with its terminator takes 24,
        // leaving 40 for padding and value. std::search returns its end argument, at + 64, when
        // nothing matches.
        EXPECT_TRUE(std::search(at, at + 64, version.begin(), version.end()) != at + 64)
            << key << " is not " << MP_VERSION;
    }
}

TEST(ShippedDll, BuiltAgainGivesTheSameBytes)
{
    const std::vector<uint8_t> first = fileBytes(mphost::besideExecutable(MP_MODULES_LIBRARY));
    const std::vector<uint8_t> again =
        fileBytes(mphost::besideExecutable(std::string("rebuilt/") + MP_MODULES_LIBRARY));
    // Two unreadable files would both give empty vectors and compare equal.
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == again) << "two links of the same sources differ";
}

TEST(ShippedDll, HoldsNoBuildPath)
{
    const std::vector<uint8_t> bytes = fileBytes(mphost::besideExecutable(MP_MODULES_LIBRARY));
    for (const std::string& path : {std::string(MP_SOURCE_DIR), std::string(MP_BINARY_DIR)}) {
        // A path may be stored as narrow or as wide text, so both forms are searched.
        EXPECT_FALSE(holds(bytes, narrow(path)) || holds(bytes, utf16(path))) << "the DLL holds " << path;
    }
}
