// API sets: DLL names of the api-ms-win-* and ext-ms-win-* families, which
// are never files. The loader resolves each through the system's API set
// schema (mapped into every process, a table of set names and the DLLs that
// host them) to the DLL that implements it. mphost resolves them the same
// way, from the same schema, so that a library built with Microsoft's tools
// (which imports its C runtime through such sets) is judged by what the
// loader does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mphost {

// Whether the name is of an API set's form: "api-ms-win-crt-heap-l1-1-0.dll".
bool isApiSetName(const std::string& name);

// The DLL the schema resolves the set to ("ucrtbase.dll"), or "" when the
// schema does not hold it, maps it to nothing, or is not of a version this
// reads (6, as from Windows 10 and in Wine; 4, Windows 8.1; 2, Windows 7).
// The schema is untrusted bytes: every offset is bounded by `size`.
std::string resolveApiSet(const uint8_t* schema, size_t size, const std::string& name);

// This process's own schema, as the loader uses it; null (and size 0) where
// there is none (natively, or a Windows without API sets).
const uint8_t* systemApiSetSchema(size_t& size);

}  // namespace mphost
