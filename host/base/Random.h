// The random source of the validator and the tools: the same numbers for the
// same seed on every platform, since only the engine's raw output is used.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace mphost {

class Random {
public:
    explicit Random(uint32_t seed) : engine(seed) {}
    uint32_t next() { return static_cast<uint32_t>(engine()); }
    uint32_t below(uint32_t bound) { return bound == 0 ? 0 : next() % bound; }
    bool chance(uint32_t percent) { return below(100) < percent; }
    std::vector<uint8_t> bytes(size_t count)
    {
        std::vector<uint8_t> result(count);
        for (uint8_t& byte : result) {
            byte = static_cast<uint8_t>(next());
        }
        return result;
    }

private:
    std::mt19937 engine;
};

}  // namespace mphost
