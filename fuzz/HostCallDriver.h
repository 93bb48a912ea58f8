// Decodes a fuzzer's input as a sequence of host calls against objects of
// every registered module, within the host's rules (it never releases more references
// than it holds), and runs them. A Checker sees every call and its answer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/MpFactory.h"
#include "host/calls/MpTestHost.h"

namespace fuzzing {

using Bytes = std::vector<uint8_t>;

// The ids of every module the library registers, in key order.
inline const std::vector<std::u16string>& registeredIds()
{
    // Built on the first call and kept for the life of the process, so an index into the list
    // means the same module for every input.
    static const std::vector<std::u16string> ids = [] {
        std::vector<std::u16string> all;
        for (const auto& entry : getFactory().registrationTable()) {
            all.push_back(entry.first);
        }
        return all;
    }();
    return ids;
}

// Ends by abort, which the fuzzer reports as a crash and keeps the input for. The no-return mark
// lets callers go on as if the check had held.
[[noreturn]] inline void failure(const std::string& what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline void requireResultCode(int32_t result, const char* call)
{
    if (result != mp::MP_RESULT_OK && result != mp::MP_RESULT_FAIL && result != mp::MP_RESULT_UNSUPPORTED) {
        failure(std::string(call) + " answered " + std::to_string(result));
    }
}

// Hands out the input front to back and never fails: past the end, byte() answers 0, so a call
// begun on the last bytes still gets all its arguments.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool done() const { return position >= size; }
    uint8_t byte() { return position < size ? data[position++] : 0; }
    int32_t word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // The first byte ends up highest: 00 00 01 02 gives 258.
            value = (value << 8) | byte();
        }
        return static_cast<int32_t>(value);
    }
    // count bytes from the input, then a repeating pattern once it runs out.
    Bytes bytes(size_t count)
    {
        Bytes result(count);
        for (size_t i = 0; i < count; ++i) {
            // The pattern depends on the place in the result, not in the input: places 0, 1 and 2
            // get 7, 138 and 13 (269 modulo 256).
            result[i] = position < size ? data[position++] : static_cast<uint8_t>(i * 131 + 7);
        }
        return result;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

// The object is set exactly while references is above zero. The count is the driver's own and is
// compared with each answer of addRef and release.
struct Slot {
    mp::IMpUserInterface* object = nullptr;
    int module = 0;
    int32_t references = 0;
};

// Checker: onCreate(slot, module id), onDeliver(slot, pinId, bytes, size, result,
// sent), onAnnounce(slot, pinId, result, sent), onDestroyed(slot).
template <class Checker>
void runHostCalls(const uint8_t* data, size_t size, Checker& checker)
{
    void* identity = nullptr;
    if (MP_GetFactory(&identity) != mp::MP_RESULT_OK) {
        failure("MP_GetFactory refused");
    }
    void* factoryInterface = nullptr;
    static_cast<mp::IMpUnknown*>(identity)->queryInterface(&mp::MP_IID_FACTORY, &factoryInterface);
    auto* factory = static_cast<mp::IMpFactory*>(factoryInterface);

    // Every object gets a pointer to this host, so it has to outlive them all; the loop at the end
    // gives back all references before it goes out of scope.
    mphost::RecordingPinHost host;
    const std::vector<std::u16string>& moduleIds = registeredIds();
    const int moduleCount = static_cast<int>(moduleIds.size());
    constexpr int slotCount = 8;
    Slot slots[slotCount];
    InputReader in(data, size);

    const auto pinNumber = [&]() -> int32_t {
        const uint8_t b = in.byte();
        // Mostly small numbers from -2 to 17, so that real pins are hit often: 45 gives 45 % 20 -
        // 2 = 3. From 220 up, four more bytes make any 32-bit number.
        return b < 220 ? static_cast<int32_t>(b % 20) - 2 : in.word();
    };
    const auto deliverySize = [&]() -> int32_t {
        const uint8_t b = in.byte();
        // The ranges of b choose the kind of size: 0 to 8, even up to 64, odd up to 59, even from
        // 2000 to 22400, and negative from -1 to -256. For example, b = 210 gives 2 * 10 + 1 = 21.
        if (b < 150) {
            return b % 9;
        }
        if (b < 200) {
            return 2 * (b % 33);
        }
        if (b < 230) {
            return 2 * (b % 40) + 1;
        }
        if (b < 250) {
            return 2 * (1000 + 40 * in.byte());
        }
        return -1 - in.byte();
    };
    // Gives back one reference and checks the count the object answers. At zero the slot is
    // emptied before the checker hears of it, and the next operation on the slot creates a new
    // object.
    const auto release = [&](Slot& slot, int index) {
        const int32_t left = slot.object->release();
        --slot.references;
        if (left != slot.references) {
            failure("release answered " + std::to_string(left) + " with " + std::to_string(slot.references) +
                    " references left");
        }
        if (slot.references == 0) {
            slot.object = nullptr;
            checker.onDestroyed(index);
        }
    };

    while (!in.done()) {
        const int index = in.byte() % slotCount;
        Slot& slot = slots[index];
        // On a filled slot 0 to 2 deliver, 3 to 5 announce, 6 adds a reference, 7 releases one and
        // 8 tries the identifiers, the factory and the remaining operations.
        const uint8_t operation = in.byte() % 9;
        // Cleared before each call, so that the checks below see only what this call sent.
        host.transmissions.clear();
        // Kept from before the call, because creation fills the slot and the last check of the
        // round must still tell the two cases apart.
        const bool wasEmpty = slot.object == nullptr;
        if (wasEmpty) {
            // An empty slot is filled first, whatever was asked.
            slot.module = operation % moduleCount;
            void* created = nullptr;
            const int32_t result =
                factory->createModuleInstance(moduleIds[slot.module].c_str(), mp::MP_KIND_GUI, &host, &created);
            if (result != mp::MP_RESULT_OK || created == nullptr) {
                failure("creating a module answered " + std::to_string(result));
            }
            // The second interface is asked for before the creation reference is released; the
            // other way round the object's only reference would be gone. One reference is left,
            // hence the count of 1.
            void* ui = nullptr;
            static_cast<mp::IMpUnknown*>(created)->queryInterface(&mp::MP_IID_USER_INTERFACE, &ui);
            static_cast<mp::IMpUnknown*>(created)->release();
            slot.object = static_cast<mp::IMpUserInterface*>(ui);
            slot.references = 1;
            checker.onCreate(index, moduleIds[slot.module]);
        } else if (operation <= 2) {
            const int32_t pinId = pinNumber();
            const int32_t length = deliverySize();
            const Bytes value = in.bytes(length > 0 ? static_cast<size_t>(length) : 0);
            // A negative size comes with some bytes behind the pointer all the same.
            const uint8_t spare[4] = {1, 2, 3, 4};
            // With no bytes to deliver, one more input byte decides between a null pointer and a
            // valid one.
            const void* pointer = length > 0 ? static_cast<const void*>(value.data())
                                             : (in.byte() % 2 == 0 ? nullptr : static_cast<const void*>(spare));
            const int32_t result = slot.object->deliverPinValue(pinId, in.byte(), length, pointer);
            requireResultCode(result, "deliverPinValue");
            checker.onDeliver(index, pinId, length, pointer, result, host.transmissions);
        } else if (operation <= 5) {
            const int32_t pinId = pinNumber();
            const int32_t result = slot.object->announcePinUpdate(pinId, in.byte());
            requireResultCode(result, "announcePinUpdate");
            checker.onAnnounce(index, pinId, result, host.transmissions);
        } else if (operation == 6) {
            // At 64 references the operation does nothing, which keeps repeated addRef calls from
            // piling up.
            if (slot.references < 64) {
                const int32_t count = slot.object->addRef();
                if (count != ++slot.references) {
                    failure("addRef answered " + std::to_string(count));
                }
            }
        } else if (operation == 7) {
            release(slot, index);
        } else {
            const uint8_t choice = in.byte() % 5;
            mp::MpGuid iid = choice == 0   ? mp::MP_IID_UNKNOWN
                             : choice == 1 ? mp::MP_IID_USER_INTERFACE
                             : choice == 2 ? mp::MP_IID_FACTORY
                                           : mp::MP_IID_PIN_HOST;
            if (choice == 4) {
                // Sixteen input bytes replace the identifier, so unknown ones are tried too.
                const Bytes raw = in.bytes(16);
                std::memcpy(&iid, raw.data(), 16);
            }
            // Starts as a non-null pointer, so a refusal that does not clear it is noticed.
            void* out = &host;
            const int32_t result = slot.object->queryInterface(&iid, &out);
            // Decided by the identifier and not by choice, since the raw bytes may happen to spell
            // a known one.
            const bool known = mp::sameGuid(iid, mp::MP_IID_UNKNOWN) || mp::sameGuid(iid, mp::MP_IID_USER_INTERFACE);
            if (known) {
                if (result != mp::MP_RESULT_OK || out != slot.object) {
                    failure("queryInterface refused a known identifier");
                }
                // A granted query took a reference, which a later release has to give back.
                ++slot.references;
            } else if (result != mp::MP_RESULT_UNSUPPORTED || out != nullptr) {
                failure("a refused queryInterface answered " + std::to_string(result) + " or left out set");
            }
            // The factory and its refusals, now and then.
            const Bytes idBytes = in.bytes(in.byte() % 8);
            std::u16string id = moduleIds[in.byte() % moduleCount];
            // Each pair of bytes overwrites one character of a registered id: 03 41 as the first
            // pair puts 0x4103 at place 3, if the id is that long. With fewer than two bytes the
            // id stays valid and creation can succeed.
            for (size_t i = 0; i + 1 < idBytes.size(); i += 2) {
                id[(idBytes[i] + i) % id.size()] = static_cast<char16_t>(idBytes[i] | (idBytes[i + 1] << 8));
            }
            // Cuts the id at its first null character, where a reader of c_str() stops as well.
            id.erase(std::find(id.begin(), id.end(), u'\0'), id.end());
            void* created = &host;
            // The signed division gives kinds from -4 to 3, and 0 for every byte value from -31 to
            // 31.
            const int32_t kind = static_cast<int8_t>(in.byte()) / 32;
            const int32_t made = factory->createModuleInstance(id.c_str(), kind, &host, &created);
            requireResultCode(made, "createModuleInstance");
            // This object belongs to no slot, so its one reference is returned at once.
            if (made == mp::MP_RESULT_OK) {
                static_cast<mp::IMpUnknown*>(created)->release();
            } else if (created != nullptr) {
                failure("a refused createModuleInstance left out set");
            }
            if (slot.object->uiOperationA() != mp::MP_RESULT_OK ||
                slot.object->uiOperationB(in.word(), in.word(), in.word()) != mp::MP_RESULT_OK ||
                slot.object->uiOperationC() != mp::MP_RESULT_OK ||
                slot.object->uiOperationD(in.word()) != mp::MP_RESULT_OK) {
                failure("an unused operation did not answer OK");
            }
        }
        // Only an announce on a filled slot may transmit. On an empty slot the same operation
        // number led to a creation, which must stay silent.
        const bool announced = !wasEmpty && operation >= 3 && operation <= 5;
        if (!announced && !host.transmissions.empty()) {
            failure("a call other than an announce transmitted");
        }
    }
    for (int index = 0; index < slotCount; ++index) {
        while (slots[index].object != nullptr) {
            release(slots[index], index);
        }
    }
    // Checked after the last release, so that calls made while objects are destroyed count as
    // well.
    if (host.addRefCalls != 0 || host.releaseCalls != 0) {
        failure("the library called addRef or release on the host");
    }
}

}  // namespace fuzzing
