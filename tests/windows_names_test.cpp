// What mphost.exe reads and says about a library built with Microsoft's
// tools, on any platform: API sets resolved from a schema of the loader's
// format (the untrusted bytes of a hostile one bounded), Microsoft's
// runtimes by name, and the words for the codes a library's process ends
// with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/binary/ApiSets.h"
#include "host/binary/Dependencies.h"
#include "host/child/ExceptionNames.h"

namespace {

// Appends a name's UTF-16 units to a schema; answers where they start.
uint32_t appendName(std::vector<uint8_t>& bytes, const std::u16string& name)
{
    // Taken before the first unit is added, so it is the offset of the name. No terminator
    // follows; the caller stores the length apart, in bytes.
    const auto at = static_cast<uint32_t>(bytes.size());
    for (char16_t unit : name) {
        // The low byte goes first, as UTF-16 lies in memory on Windows.
        bytes.push_back(static_cast<uint8_t>(unit));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return at;
}

// A schema of version 6, as Windows 10 and Wine map it: each set's whole
// name, with the length hashed up to its last hyphen, and one host each.
std::vector<uint8_t> schemaVersion6(const std::vector<std::pair<std::u16string, std::u16string>>& sets)
{
    // The header of 28 bytes, the entries of 24 and the values of 20 are reserved at once, and the
    // names follow. With four sets the entries start at 28, the values at 124 and the names at
    // 204. Words that are not written below stay zero.
    std::vector<uint8_t> bytes(28 + sets.size() * 24 + sets.size() * 20);
    // Takes an offset and looks up the bytes anew each time, because appending a name may move the
    // vector's storage. Copying with memcpy asks for no alignment.
    const auto put = [&](size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); };
    const auto text = [&](const std::u16string& name) { return appendName(bytes, name); };
    put(0, 6);
    put(12, static_cast<uint32_t>(sets.size()));
    put(16, 28);
    for (size_t i = 0; i < sets.size(); ++i) {
        const size_t entry = 28 + i * 24;
        const size_t value = 28 + sets.size() * 24 + i * 20;
        const std::u16string& name = sets[i].first;
        const uint32_t nameAt = text(name);
        put(entry + 4, nameAt);
        put(entry + 8, static_cast<uint32_t>(name.size() * 2));
        // Bytes, not units: "api-ms-win-crt-heap-l1-1-0" has 26 units and its last hyphen at index
        // 24, so the whole length is 52 and the hashed one 48. A name given here needs a hyphen.
        put(entry + 12, static_cast<uint32_t>(name.rfind(u'-') * 2));
        put(entry + 16, static_cast<uint32_t>(value));
        // A set without a host still gets its value, with a length of zero, but the entry counts
        // none, so the layout stays regular.
        put(entry + 20, sets[i].second.empty() ? 0 : 1);
        const uint32_t hostAt = text(sets[i].second);
        put(value + 12, hostAt);
        put(value + 16, static_cast<uint32_t>(sets[i].second.size() * 2));
    }
    // Written last, since the total is known only once all names are appended.
    put(4, static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// A schema of version 2 (Windows 7) or 4 (Windows 8.1): each set's name
// without "api-" and its ".dll", compared whole, and one host each, or none.
std::vector<uint8_t> schemaOlder(uint32_t version, const std::vector<std::pair<std::u16string, std::u16string>>& sets)
{
    const bool four = version == 4;
    const size_t entries = four ? 16 : 8;
    const size_t entrySize = four ? 24 : 12;
    const size_t field = four ? 4 : 0;  // the flags word before a name's offset
    // A count, after a flags word in version 4, then one value that ends with the host's offset
    // and length. This comes to 4 + 0 + 16 = 20 bytes for version 2 and 8 + 4 + 16 = 28 for
    // version 4.
    const size_t dataSize = (four ? 8 : 4) + field + 16;
    std::vector<uint8_t> bytes(entries + sets.size() * (entrySize + dataSize));
    const auto put = [&](size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); };
    const auto text = [&](const std::u16string& name) { return appendName(bytes, name); };
    put(0, version);
    put(four ? 12 : 4, static_cast<uint32_t>(sets.size()));
    for (size_t i = 0; i < sets.size(); ++i) {
        const size_t entry = entries + i * entrySize;
        const size_t data = entries + sets.size() * entrySize + i * dataSize;
        const uint32_t nameAt = text(sets[i].first);
        put(entry + field, nameAt);
        put(entry + field + 4, static_cast<uint32_t>(sets[i].first.size() * 2));
        // The last word of an entry in both versions: at 8 of 12 bytes, or at 20 of 24.
        put(entry + entrySize - 4, static_cast<uint32_t>(data));
        put(data + (four ? 4 : 0), sets[i].second.empty() ? 0 : 1);
        const size_t value = data + (four ? 8 : 4);
        const uint32_t hostAt = text(sets[i].second);
        put(value + field + 8, hostAt);
        // This is the last word of the set's data: it ends at byte 20 in version 2 and at 28 in
        // version 4.
        put(value + field + 12, static_cast<uint32_t>(sets[i].second.size() * 2));
    }
    // Only version 4 has a size at offset 4. In version 2 the count of sets stands there, and this
    // would overwrite it.
    if (four) {
        put(4, static_cast<uint32_t>(bytes.size()));
    }
    return bytes;
}

// Shared by the tests below, which copy it before changing it. The heap set must stay first and
// the synch set after it, because one test cuts the count to one and expects only the first to be
// found.
const std::vector<uint8_t> schema = schemaVersion6({{u"api-ms-win-crt-heap-l1-1-0", u"ucrtbase.dll"},
                                                    {u"api-ms-win-core-synch-l1-2-0", u"kernelbase.dll"},
                                                    {u"ext-ms-win-gdi-font-l1-1-0", u""},
                                                    {u"API-MS-WIN-CORE-ZAZ-L1-1-0", u"ZAB.DLL"}});

TEST(ApiSets, ResolveAsTheLoaderDoes)
{
    const struct {
        const char* name;
        const char* host;
    } cases[] = {
        {"api-ms-win-crt-heap-l1-1-0.dll", "ucrtbase.dll"},
        {"API-MS-WIN-CRT-HEAP-L1-1-0.DLL", "ucrtbase.dll"},  // case-blind
        {"api-ms-win-crt-heap-l1-1-7.dll", "ucrtbase.dll"},  // the last number is not compared
        {"api-ms-win-crt-heap-l1-1-0", "ucrtbase.dll"},      // without the extension
        {"api-ms-win-core-synch-l1-2-0.dll", "kernelbase.dll"},
        {"api-ms-win-crt-heap-l2-1-0.dll", ""},  // another major version
        {"api-ms-win-foo-l1-1-0.dll", ""},
        {"ext-ms-win-gdi-font-l1-1-0.dll", ""},         // a set with no host
        {"kernel32.dll", ""},                           // not a set at all
        {"api-ms-win-core-zaz-l1-1-0.dll", "zab.dll"},  // the schema's names compared and told in small letters
    };
    for (const auto& c : cases) {
        // The name ending in "-7" resolves because the comparison stops before the last hyphen, at
        // "l1-1"; "l2-1-0" differs before that point and finds nothing.
        EXPECT_EQ(mphost::resolveApiSet(schema.data(), schema.size(), c.name), c.host) << c.name;
    }
}

TEST(ApiSets, ResolveAsWindows7And81Do)
{
    for (uint32_t version : {2u, 4u}) {
        // The synch set must stay first: the changed copies below move its data and cut the count
        // down to it alone.
        const std::vector<uint8_t> older = schemaOlder(version, {{u"ms-win-core-synch-l1-1-0", u"kernel32.dll"},
                                                                 {u"MS-WIN-CORE-ZAZ-L1-1-0", u"ZAB.DLL"},
                                                                 {u"ms-win-gdi-font-l1-1-0", u""}});
        const struct {
            const char* name;
            const char* host;
        } cases[] = {
            {"api-ms-win-core-synch-l1-1-0.dll", "kernel32.dll"},
            {"API-MS-WIN-CORE-SYNCH-L1-1-0", "kernel32.dll"},
            {"api-ms-win-core-synch-l1-1-1.dll", ""},  // the whole name is compared
            {"api-ms-win-core-zaz-l1-1-0.dll", "zab.dll"},
            {"api-ms-win-gdi-font-l1-1-0.dll", ""},  // a set with no host
            {"kernel32.dll", ""},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(mphost::resolveApiSet(older.data(), older.size(), c.name), c.host) << version << ": " << c.name;
        }
        // The first set's data moved to the schema's last bytes: its last
        // word ends where the schema does.
        std::vector<uint8_t> dataLast = older;
        // These three repeat the sizes that schemaOlder works out, and must change with them.
        const size_t entry = version == 4 ? 16 : 8;
        const size_t entrySize = version == 4 ? 24 : 12;
        const size_t dataSize = version == 4 ? 28 : 20;
        uint32_t data = 0;
        std::memcpy(&data, &older[entry + entrySize - 4], 4);
        // Copied from the untouched schema, as a vector may not insert a range of its own
        // elements. The old data stays in place, but the entry is pointed to the copy below.
        dataLast.insert(dataLast.end(), older.begin() + data, older.begin() + data + dataSize);
        const auto moved = static_cast<uint32_t>(dataLast.size() - dataSize);
        std::memcpy(&dataLast[entry + entrySize - 4], &moved, 4);
        // A bounds check that refused data ending exactly at the schema's size would fail here.
        EXPECT_EQ(mphost::resolveApiSet(dataLast.data(), dataLast.size(), "api-ms-win-core-synch-l1-1-0.dll"),
                  "kernel32.dll")
            << version;
        // Entries past the count are not the schema's.
        std::vector<uint8_t> countedOne = older;
        const uint32_t one = 1;
        // The count stands at 12 in version 4 and at 4 in version 2. The second set's bytes
        // remain, so finding it would mean that the count was ignored.
        std::memcpy(&countedOne[version == 4 ? 12 : 4], &one, 4);
        EXPECT_EQ(mphost::resolveApiSet(countedOne.data(), countedOne.size(), "api-ms-win-core-synch-l1-1-0.dll"),
                  "kernel32.dll")
            << version;
        EXPECT_EQ(mphost::resolveApiSet(countedOne.data(), countedOne.size(), "api-ms-win-core-zaz-l1-1-0.dll"), "")
            << version;
        for (size_t size = 0; size < older.size(); ++size) {
            // Both answers are allowed because a cut may spare all that the first set needs. In
            // version 2 the names start at 104, and this set's name of 48 bytes and host of 24 end
            // at 176, so longer cuts only lose other sets.
            const std::string host = mphost::resolveApiSet(older.data(), size, "api-ms-win-core-synch-l1-1-0.dll");
            EXPECT_TRUE(host.empty() || host == "kernel32.dll") << version << ", cut at " << size;
        }
    }
}

TEST(ApiSets, KnownByTheirPrefixes)
{
    // The prefix alone decides, in either case of letters: "Ext-MS-x" has neither version nor
    // extension and still counts.
    for (const char* set : {"api-ms-win-core-synch-l1-2-0.dll", "API-MS-WIN-CRT-HEAP-L1-1-0.DLL",
                            "ext-ms-win-gdi-font-l1-1-0.dll", "ext-ms-onecore-appmodel-l1-1-0.dll", "Ext-MS-x"}) {
        EXPECT_TRUE(mphost::isApiSetName(set)) << set;
    }
    // Near misses: "api-ms-wi.dll" stops one letter short of "win", and "ext-ms.dll" lacks the
    // hyphen after "ms".
    for (const char* other : {"kernel32.dll", "api-ms-wi.dll", "api-ms.dll", "ext-ms.dll", "msvcp140.dll", ""}) {
        EXPECT_FALSE(mphost::isApiSetName(other)) << other;
    }
}

TEST(ApiSets, HostileSchemasResolveNothing)
{
    const std::string set = "api-ms-win-crt-heap-l1-1-0.dll";
    // Every cut of the schema, and every word of it set to 0xFFFFFFFF.
    for (size_t size = 0; size < schema.size(); ++size) {
        // Only the size passed shrinks while the buffer stays whole, so the answer is what shows
        // whether the size was kept to.
        const std::string host = mphost::resolveApiSet(schema.data(), size, set);
        EXPECT_TRUE(host.empty() || host == "ucrtbase.dll") << size;
    }
    // The bound keeps the four bytes inside the schema, whose size need not be a multiple of four.
    for (size_t at = 0; at + 4 <= schema.size(); at += 4) {
        // A fresh copy each time, so that just one word is wrong. As an offset, 0xFFFFFFFF plus a
        // length of 52 wraps to 51 in 32 bits and would seem to lie inside the schema.
        std::vector<uint8_t> hostile = schema;
        std::memset(&hostile[at], 0xFF, 4);
        const std::string host = mphost::resolveApiSet(hostile.data(), hostile.size(), set);
        // The true host remains right where the changed word plays no part in this lookup. Where
        // the word held letters of the host's own name, the answer must be empty and not a garbled
        // name.
        EXPECT_TRUE(host.empty() || host == "ucrtbase.dll") << at;
    }
    EXPECT_EQ(mphost::resolveApiSet(nullptr, 0, set), "");
    // Entries past the count are not the schema's.
    std::vector<uint8_t> shorter = schema;
    // Changes the low byte of the count, from 4 to 1; the other three are zero already.
    shorter[12] = 1;
    EXPECT_EQ(mphost::resolveApiSet(shorter.data(), shorter.size(), "api-ms-win-core-synch-l1-2-0.dll"), "");
    EXPECT_EQ(mphost::resolveApiSet(shorter.data(), shorter.size(), set), "ucrtbase.dll");
    std::vector<uint8_t> otherVersion = schema;
    // The first word selects the layout, so an unknown version must be refused and not read as the
    // nearest known one.
    otherVersion[0] = 7;
    EXPECT_EQ(mphost::resolveApiSet(otherVersion.data(), otherVersion.size(), set), "");
}

TEST(MicrosoftRuntimes, AreKnownByName)
{
    using mphost::RuntimeKind;
    // The rows fix where the "d" of a debug runtime may stand: after the number in
    // "msvcp140d_atomic_wait.dll", but after the suffix in "vcruntime140_1d.dll". A null package
    // means that none may be named, as for the debug runtimes and for libraries that are not among
    // these runtimes.
    const struct {
        const char* name;
        RuntimeKind kind;
        const char* package;  // a part of it
    } cases[] = {
        {"VCRUNTIME140.dll", RuntimeKind::Redistributable, "2015"},
        {"vcruntime140_1.dll", RuntimeKind::Redistributable, "2015"},
        {"MSVCP140.dll", RuntimeKind::Redistributable, "2015"},
        {"msvcp140_atomic_wait.dll", RuntimeKind::Redistributable, "2015"},
        {"CONCRT140.dll", RuntimeKind::Redistributable, "2015"},
        {"VCOMP140.DLL", RuntimeKind::Redistributable, "2015"},
        {"MSVCR120.dll", RuntimeKind::Redistributable, "2013"},
        {"msvcp100.dll", RuntimeKind::Redistributable, "2010"},
        {"msvcr90.dll", RuntimeKind::Redistributable, "2008"},
        {"msvcr71.dll", RuntimeKind::Redistributable, "2003"},
        {"ucrtbase.dll", RuntimeKind::UniversalCrt, "universal"},
        {"api-ms-win-crt-stdio-l1-1-0.dll", RuntimeKind::UniversalCrt, "universal"},
        {"ucrtbased.dll", RuntimeKind::Debug, nullptr},
        {"VCRUNTIME140D.dll", RuntimeKind::Debug, nullptr},
        {"vcruntime140_1d.dll", RuntimeKind::Debug, nullptr},
        {"MSVCP140D.dll", RuntimeKind::Debug, nullptr},
        {"msvcp140d_atomic_wait.dll", RuntimeKind::Debug, nullptr},
        {"MSVCR120D.dll", RuntimeKind::Debug, nullptr},
        {"msvcrtd.dll", RuntimeKind::Debug, nullptr},
        {"msvcrt.dll", RuntimeKind::None, nullptr},  // Windows' own
        {"kernel32.dll", RuntimeKind::None, nullptr},
        {"libstdc++-6.dll", RuntimeKind::None, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mphost::runtimeKindOf(c.name), c.kind) << c.name;
        const char* package = mphost::runtimePackageOf(c.name);
        if (c.package == nullptr) {
            EXPECT_EQ(package, nullptr) << c.name;
        } else {
            // Has to be an ASSERT, which leaves the test: the next line builds a string from the
            // pointer, and that is undefined for null.
            ASSERT_NE(package, nullptr) << c.name;
            EXPECT_NE(std::string(package).find(c.package), std::string::npos) << c.name << ": " << package;
        }
    }
}

TEST(ExceptionNames, SayWhatEndedTheProcess)
{
    // One exception code stands for many causes: with 0xC0000409 the fail-fast code picks the
    // words, so 7 gives "called abort()" and 5 an invalid parameter. The other rows carry no such
    // code and are told by the exception alone.
    const struct {
        uint32_t code;
        mphost::FailFast failFast;
        const char* words;  // a part of the text
    } cases[] = {
        {0xC0000409, {}, "stack-cookie check failed (/GS)"},
        {0xC0000409, {true, 2}, "stack-cookie check failed (/GS)"},
        {0xC0000409, {true, 7}, "called abort()"},
        {0xC0000409, {true, 5}, "invalid parameter"},
        {0xC0000409, {true, 10}, "Control Flow Guard"},
        {0xC0000409, {true, 3}, "(__fastfail 3)"},
        {0xC0000409, {true, 6}, "(/GS, __fastfail 6)"},
        {0xC0000409, {true, 8}, "(__fastfail 8)"},
        {0xC0000409, {true, 14}, "(__fastfail 14)"},
        {0xC0000409, {true, 99}, "stack-cookie check failed"},  // an unknown code: the exception's own words
        {0xC0000374, {}, "the heap is corrupt"},
        {0xC000000D, {}, "invalid parameter"},
        {0xC0000417, {}, "invalid parameter"},
        {0xC00002B5, {}, "unmasked floating-point exceptions"},
        {0xE06D7363, {}, "C++ exception of Microsoft's runtime"},
        {0x80000003, {}, "breakpoint"},
    };
    for (const auto& c : cases) {
        const std::string text = mphost::crashText(c.code, c.failFast);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(text.rfind("crashed: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        char number[16];
        // Eight digits in capitals, padded with zeros; with "0x" and the terminator that takes 11
        // of the 16 characters.
        std::snprintf(number, sizeof(number), "0x%08X", static_cast<unsigned>(c.code));
        EXPECT_NE(text.find(number), std::string::npos) << text;
    }
    // A code without words of its own still gives its number, and the second argument may be left
    // out.
    EXPECT_EQ(mphost::crashText(0x12345678), "crashed: exception 0x12345678");
}

TEST(ExceptionNames, ThrownTypesUndecorated)
{
    EXPECT_EQ(mphost::undecoratedTypeName(".?AVruntime_error@std@@"), "std::runtime_error");
    EXPECT_EQ(mphost::undecoratedTypeName(".?AUPinError@@"), "PinError");
    // The decorated name lists its scopes from the inside out, with "@" between them and "@@" at
    // the end, so the parts are joined in reverse order.
    EXPECT_EQ(mphost::undecoratedTypeName(".?AVbad@inner@outer@@"), "outer::inner::bad");
    // What is not a plain class or struct name comes back unchanged, not half decoded: built-in
    // types, a template, a missing name and one without its closing "@@".
    for (const char* kept : {".H", ".PAD", ".?AV?$vector@H@std@@", ".?AV@@", ".?AVx", ""}) {
        EXPECT_EQ(mphost::undecoratedTypeName(kept), kept);
    }
}

}  // namespace
