/*
 * Turns the platform's table of settings into probes for the process-state watch. A probe holds
 * plain function pointers, which cannot carry a row number, so each row gets its own instance of a
 * template with the number built in. Saving fills that row's slot in a shared array, and restoring
 * hands the slot to the row's setter, so a save has to come first.
 */
#include "SettingsInventory.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace mphost::state {

namespace {

// The saved reading of each row, and a probe's functions for row `Row`.
constexpr size_t mostRows = 64;
std::array<std::string, mostRows> savedReadings;

template <size_t Row>
struct RowProbe {
    static const InventoryRow& row() { return inventoryRows()[Row]; }
    static void save() { savedReadings[Row] = row().read(); }
    static std::string read() { return row().read(); }
    static void restore()
    {
        if (row().restore != nullptr) {
            row().restore(savedReadings[Row]);
        }
    }
    static std::string describe(const std::string& saved, const std::string& now)
    {
        return saved + " \u2192 " + now + " (" + row().setters + "); " + row().harm +
               (row().restore != nullptr ? "" : "; mphost cannot put it back");
    }
};

template <size_t... Rows>
std::vector<Probe> probesOf(std::index_sequence<Rows...>)
{
    std::vector<Probe> probes;
    (
        [&probes] {
            // All 64 instances exist, but only those with a row behind them become probes: with 17
            // rows, the numbers 17 to 63 are skipped and row() is not called past the table's end.
            if (Rows < inventoryRows().size()) {
                probes.push_back({RowProbe<Rows>::row().what, Reading::AtEnds, RowProbe<Rows>::save,
                                  RowProbe<Rows>::read, RowProbe<Rows>::restore, RowProbe<Rows>::describe});
            }
        }(),
        ...);
    return probes;
}

}  // namespace

std::vector<Probe> inventoryProbes()
{
    // Without this check a row beyond the limit would go unwatched without a word.
    if (inventoryRows().size() > mostRows) {
        throw std::logic_error("the inventory has more rows than its probes have room for");
    }
    return probesOf(std::make_index_sequence<mostRows>());
}

}  // namespace mphost::state
