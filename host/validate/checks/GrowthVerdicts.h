// What the growth checks make of their three readings (after the warm-up
// and after each of two windows of object cycles): the failure's words, or
// "" when the readings pass.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace mphost {

constexpr int growthWarmUpCycles = 16;
constexpr int growthWindowCycles = 32;
// Growth of committed memory over both windows that a host can live with.
constexpr size_t growthMargin = size_t{4} << 20;

// Committed bytes: more than the margin over both windows fails.
std::string memoryGrowth(const std::array<size_t, 3>& bytes);
// Open handles: growth in both windows fails.
std::string handleGrowth(const std::array<size_t, 3>& handles);

}  // namespace mphost
