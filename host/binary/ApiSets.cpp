#include "ApiSets.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>
#endif

#include "../base/Paths.h"

namespace mphost {

namespace {

// The schema as a bounded little-endian reader.
class Schema {
public:
    Schema(const uint8_t* bytes, size_t size) : bytes(bytes), size(size) {}

    bool word(size_t at, uint32_t& value) const
    {
        if (bytes == nullptr || at > size || size - at < 4) {
            return false;
        }
        std::memcpy(&value, bytes + at, 4);
        return true;
    }
    // A UTF-16 name of `length` bytes at `at`, lowered to ASCII case; false
    // when it is out of bounds or holds a unit beyond ASCII.
    bool name(uint32_t at, uint32_t length, std::string& text) const
    {
        if (bytes == nullptr || length % 2 != 0 || at > size || size - at < length || length > 512) {
            return false;
        }
        text.clear();
        for (uint32_t i = 0; i < length; i += 2) {
            const unsigned unit = bytes[at + i] | (bytes[at + i + 1] << 8);
            if (unit == 0 || unit >= 0x80) {
                return false;
            }
            text.push_back(static_cast<char>(unit >= 'A' && unit <= 'Z' ? unit + 32 : unit));
        }
        return true;
    }

private:
    const uint8_t* bytes;
    size_t size;
};

// The set's name as each schema version keys it: without ".dll"; from 6 on
// up to its last hyphen (the minor version is not compared), before 6
// without the "api-" prefix and whole.
std::string keyOf(const std::string& lowered, uint32_t version)
{
    std::string key = lowered;
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dll") == 0) {
        key.resize(key.size() - 4);
    }
    if (version >= 6) {
        const size_t hyphen = key.rfind('-');
        return hyphen == std::string::npos ? key : key.substr(0, hyphen);
    }
    return key.compare(0, 4, "api-") == 0 ? key.substr(4) : key;
}

// Version 6: a header of seven words (version, size, flags, count, entry
// offset, hash offset, hash factor); entries of six words (flags, name
// offset, name length, hashed length, value offset, value count); values
// of five (flags, name offset, name length, value offset, value length).
std::string resolveVersion6(const Schema& schema, const std::string& key)
{
    uint32_t count = 0;
    uint32_t entries = 0;
    if (!schema.word(12, count) || !schema.word(16, entries)) {
        return "";
    }
    for (uint32_t i = 0; i < count && i < 100000; ++i) {
        const size_t entry = size_t{entries} + size_t{i} * 24;
        uint32_t nameOffset = 0;
        uint32_t hashedLength = 0;
        uint32_t valueOffset = 0;
        uint32_t valueCount = 0;
        std::string name;
        if (!schema.word(entry + 4, nameOffset) || !schema.word(entry + 12, hashedLength) ||
            !schema.word(entry + 16, valueOffset) || !schema.word(entry + 20, valueCount)) {
            return "";
        }
        if (!schema.name(nameOffset, hashedLength, name) || name != key) {
            continue;
        }
        uint32_t hostOffset = 0;
        uint32_t hostLength = 0;
        std::string host;
        if (valueCount == 0 || !schema.word(size_t{valueOffset} + 12, hostOffset) ||
            !schema.word(size_t{valueOffset} + 16, hostLength) || !schema.name(hostOffset, hostLength, host)) {
            return "";
        }
        return host;
    }
    return "";
}

// Versions 2 and 4: a header (2: version, count; 4: version, size, flags,
// count) and entries (2: name offset, name length, data offset; 4: flags,
// name offset, name length, alias offset, alias length, data offset); the
// data a count (4: after a word of flags) and values (2: name offset, name
// length, value offset, value length; 4: a word of flags before them).
std::string resolveOlder(const Schema& schema, uint32_t version, const std::string& key)
{
    const bool four = version == 4;
    uint32_t count = 0;
    if (!schema.word(four ? 12 : 4, count)) {
        return "";
    }
    const size_t entries = four ? 16 : 8;
    const size_t entrySize = four ? 24 : 12;
    const size_t field = four ? 4 : 0;  // where an entry's name offset is
    for (uint32_t i = 0; i < count && i < 100000; ++i) {
        const size_t entry = entries + size_t{i} * entrySize;
        uint32_t nameOffset = 0;
        uint32_t nameLength = 0;
        uint32_t data = 0;
        std::string name;
        if (!schema.word(entry + field, nameOffset) || !schema.word(entry + field + 4, nameLength) ||
            !schema.word(entry + entrySize - 4, data)) {
            return "";
        }
        if (!schema.name(nameOffset, nameLength, name) || name != key) {
            continue;
        }
        const size_t values = size_t{data} + (four ? 8 : 4);
        uint32_t valueCount = 0;
        uint32_t hostOffset = 0;
        uint32_t hostLength = 0;
        std::string host;
        if (!schema.word(size_t{data} + (four ? 4 : 0), valueCount) || valueCount == 0 ||
            !schema.word(values + field + 8, hostOffset) || !schema.word(values + field + 12, hostLength) ||
            !schema.name(hostOffset, hostLength, host)) {
            return "";
        }
        return host;
    }
    return "";
}

}  // namespace

bool isApiSetName(const std::string& name)
{
    const std::string low = caseBlindName(name);
    return low.rfind("api-ms-win-", 0) == 0 || low.rfind("ext-ms-", 0) == 0;
}

std::string resolveApiSet(const uint8_t* schema, size_t size, const std::string& name)
{
    if (!isApiSetName(name)) {
        return "";
    }
    const Schema reader(schema, size);
    uint32_t version = 0;
    if (!reader.word(0, version)) {
        return "";
    }
    const std::string key = keyOf(caseBlindName(name), version);
    if (version == 6) {
        return resolveVersion6(reader, key);
    }
    if (version == 2 || version == 4) {
        return resolveOlder(reader, version, key);
    }
    return "";
}

const uint8_t* systemApiSetSchema(size_t& size)
{
    size = 0;
#if defined(_WIN32) && !defined(_WIN64)
    // The process environment block's ApiSetMap, at 0x38 in 32 bits; its
    // size is bounded by the mapping it lies in.
    using Query = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (query == nullptr || query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), nullptr) != 0) {
        return nullptr;
    }
    const uint8_t* schema = nullptr;
    std::memcpy(&schema, reinterpret_cast<const uint8_t*>(basic.PebBaseAddress) + 0x38, sizeof(schema));
    MEMORY_BASIC_INFORMATION region{};
    if (schema == nullptr || VirtualQuery(schema, &region, sizeof(region)) == 0 || region.State != MEM_COMMIT) {
        return nullptr;
    }
    size = static_cast<const uint8_t*>(region.BaseAddress) + region.RegionSize - schema;
    return schema;
#else
    return nullptr;
#endif
}

}  // namespace mphost
