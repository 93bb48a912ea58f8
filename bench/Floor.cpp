/*
 * Hands out one function-local static object whose store copies four bytes, whatever size it is
 * told, and reports success.
 */
#include "Floor.h"

#include <cstring>

namespace {

struct FloorObject final : FloorInterface {
    int32_t MP_CALL store(int32_t, int32_t, int32_t, const void* data) override
    {
        std::memcpy(&value, data, 4);
        return mp::MP_RESULT_OK;
    }
    int32_t value = 0;
};

}  // namespace

FloorInterface* floorObject()
{
    static FloorObject object;
    return &object;
}
