// The floor the benchmarks compare against: an object behind one indirect
// call through a table, storing the 4 bytes it is given. Built in its own
// source file so that the compiler cannot see through the call.
#pragma once

#include <cstdint>

#include "interfaces/MpAbi.h"

struct FloorInterface {
    virtual int32_t MP_CALL store(int32_t pinId, int32_t voice, int32_t size, const void* data) = 0;

protected:
    ~FloorInterface() = default;
};

FloorInterface* floorObject();
