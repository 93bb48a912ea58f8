// The forms the entry MP_GetFactory takes in a library's exports when it is
// built by mistake (decorated by a compiler's calling convention, mangled as
// a C++ name, in another letter case), each with the fix, from one table.
#pragma once

#include <string>
#include <vector>

namespace mphost {

// Why a library whose exports are these (its named ones, and how many it
// exports by ordinal only) lacks MP_GetFactory, in words that name what it
// exports instead and how to fix it: "it exports _MP_GetFactory@4, ...: add
// a .def file ...". Never empty.
std::string entryMistake(const std::vector<std::string>& exports, uint32_t unnamed = 0);

}  // namespace mphost
