// The ledger's Windows rows as a table, in every build.
#include "LedgerFunctions.h"

#include <iterator>
#include <string_view>
#include <vector>

namespace mphost::watch {

namespace {

constexpr bool acquiring(const char* shape)
{
    const std::string_view s = shape;
    return s == "acquires" || s == "acquiresInto" || s == "initialises" || s == "ownAcquires" || s == "ownBoth";
}

constexpr bool givingBack(const char* shape)
{
    const std::string_view s = shape;
    return s == "releases" || s == "releasesOnZero" || s == "ends" || s == "ownReleases" || s == "ownBoth";
}

}  // namespace

const LedgerFunction ledgerFunctions[] = {
#define MP_LEDGER_ROW(dll, function, kind, shape, argument)                                                            \
    {dll, #function, kind, acquiring(#shape), givingBack(#shape)},
    MP_LEDGER_FUNCTIONS(MP_LEDGER_ROW)
#undef MP_LEDGER_ROW
};
const size_t ledgerFunctionCount = std::size(ledgerFunctions);

std::string functionsOf(Kind kind, bool acquires)
{
    std::vector<const LedgerFunction*> found;
    for (const LedgerFunction& row : ledgerFunctions) {
        if (row.kind == kind && (acquires ? row.acquires : row.givesBack)) {
            found.push_back(&row);
        }
    }
    std::string text;
    for (size_t i = 0; i < found.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + std::string(found[i]->name);
        if (i + 1 == found.size() || std::string(found[i + 1]->dll) != found[i]->dll) {
            text += " (" + std::string(found[i]->dll) + ")";
        }
    }
    return text;
}

}  // namespace mphost::watch
