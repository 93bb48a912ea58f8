// What the growth checks make of their readings: growth over both windows
// past the margin for memory, growth in both windows for handles, and the
// figures their words carry.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

#include "host/validate/checks/GrowthVerdicts.h"

namespace {

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t KiB = size_t{1} << 10;

struct Readings {
    std::array<size_t, 3> values;
    const char* verdict;  // "" for a pass
};

TEST(GrowthVerdicts, MemoryFailsPastTheMarginOverBothWindows)
{
    const Readings cases[] = {
        {{100 * MiB, 100 * MiB, 100 * MiB}, ""},
        {{100 * MiB, 102 * MiB, 104 * MiB}, ""},  // the margin exactly
        {{100 * MiB, 103 * MiB, 106 * MiB},       // a little in each window
         "the process grew by 6144 KiB over 64 cycles of create, deliver, announce and release, 96 KiB a cycle "
         "(allowed: 4 MiB in all)"},
        {{100 * MiB, 105 * MiB, 105 * MiB},  // all in the first
         "the process grew by 5120 KiB over 64 cycles of create, deliver, announce and release, 80 KiB a cycle "
         "(allowed: 4 MiB in all)"},
        {{100 * MiB, 100 * MiB, 104 * MiB + 64 * KiB},
         "the process grew by 4160 KiB over 64 cycles of create, deliver, announce and release, 65 KiB a cycle "
         "(allowed: 4 MiB in all)"},
    };
    for (const Readings& readings : cases) {
        EXPECT_EQ(mphost::memoryGrowth(readings.values), readings.verdict)
            << readings.values[0] << " " << readings.values[1] << " " << readings.values[2];
    }
}

TEST(GrowthVerdicts, HandlesFailOnlyWhenBothWindowsGrow)
{
    const size_t window = mphost::growthWindowCycles;
    const Readings cases[] = {
        {{10, 10, 10}, ""},
        {{10, 11, 11}, ""},  // opened once, or a pool that filled
        {{10, 10, 11}, ""},  // the same, later
        {{10, 9, 20}, ""},
        {{10, 10 + window, 10 + 2 * window}, "keeps 1 handle per object"},
        {{10, 10 + 2 * window, 10 + 4 * window}, "keeps 2 handles per object"},
        {{10, 20, 30}, "keeps 10 handles over 32 objects"},
        {{10, 11, 12}, "keeps 1 handle over 32 objects"},
    };
    for (const Readings& readings : cases) {
        EXPECT_EQ(mphost::handleGrowth(readings.values), readings.verdict)
            << readings.values[0] << " " << readings.values[1] << " " << readings.values[2];
    }
}

}  // namespace
