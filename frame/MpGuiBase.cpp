/*
 * Routes the host's deliver and announce calls to a module's pins through a hash table of
 * pointers. Pins link themselves into a list during construction, and completePinTable turns that
 * list into the table; before that, every lookup finds nothing. A delivery only changes the held
 * value, while an announce runs the pin's callback.
 */
#include "MpGuiBase.h"

#include <algorithm>
#include <stdexcept>

#include "MpGuiPin.h"

// Two slots, matching the initial mask of 1, so a lookup before completion stops at its first
// probe.
MpGuiPinBase* const MpGuiBase::noPins[2] = {nullptr, nullptr};

inline MpGuiPinBase* MpGuiBase::findPin(int32_t pinId) const
{
    // The loop needs no bound: at least half of the slots are null, so a probe for an unknown
    // number ends.
    for (uint32_t slot = static_cast<uint32_t>(pinId) & slotMask;; slot = (slot + 1) & slotMask) {
        MpGuiPinBase* pin = pinTable[slot];
        if (pin == nullptr || pin->tableId == pinId) {
            return pin;
        }
    }
}

MP_CALLS_HOST_OBJECTS MpGuiBase::MpGuiBase(mp::IMpUnknown* host)
{
    void* pinHost = nullptr;
    if (host != nullptr) {
        host->queryInterface(&mp::MP_IID_PIN_HOST, &pinHost);
    }
    if (pinHost == nullptr) {
        throw std::runtime_error("host Interfaces not supported");
    }
    hostLink = static_cast<mp::IMpPinHost*>(pinHost);
}

MpGuiBase::~MpGuiBase() = default;

int32_t MP_CALL MpGuiBase::queryInterface(const mp::MpGuid* iid, void** out)
{
    if (mp::sameGuid(*iid, mp::MP_IID_UNKNOWN) || mp::sameGuid(*iid, mp::MP_IID_USER_INTERFACE)) {
        *out = static_cast<mp::IMpUserInterface*>(this);
        addRef();
        return mp::MP_RESULT_OK;
    }
    *out = nullptr;
    return mp::MP_RESULT_UNSUPPORTED;
}

int32_t MP_CALL MpGuiBase::addRef()
{
    return ++refCount;
}

int32_t MP_CALL MpGuiBase::release()
{
    // Kept in a local because the member is gone after the delete.
    const int32_t remaining = --refCount;
    if (remaining == 0) {
        delete this;
    }
    return remaining;
}

int32_t MP_CALL MpGuiBase::uiOperationA()
{
    return mp::MP_RESULT_OK;
}

int32_t MP_CALL MpGuiBase::deliverPinValue(int32_t pinId, int32_t /*voice*/, int32_t size, const void* data)
{
    MpGuiPinBase* pin = findPin(pinId);
    // Null data is accepted with size 0, which is how an empty text may arrive.
    if (pin == nullptr || size < 0 || (size > 0 && data == nullptr)) {
        return mp::MP_RESULT_FAIL;
    }
    return pin->receiveRaw(size, data);
}

int32_t MP_CALL MpGuiBase::announcePinUpdate(int32_t pinId, int32_t /*voice*/)
{
    MpGuiPinBase* pin = findPin(pinId);
    return pin != nullptr ? pin->handleUpdate() : mp::MP_RESULT_FAIL;
}

int32_t MP_CALL MpGuiBase::uiOperationB(int32_t /*a*/, int32_t /*b*/, int32_t /*c*/)
{
    return mp::MP_RESULT_OK;
}

int32_t MP_CALL MpGuiBase::uiOperationC()
{
    return mp::MP_RESULT_OK;
}

int32_t MP_CALL MpGuiBase::uiOperationD(int32_t /*a*/)
{
    return mp::MP_RESULT_OK;
}

void MpGuiBase::addPin(int32_t pinId, MpGuiPinBase* pin) noexcept
{
    pin->tableId = pinId;
    pin->nextAttached = nullptr;
    (lastAttached != nullptr ? lastAttached->nextAttached : firstAttached) = pin;
    lastAttached = pin;
    ++attachedCount;
}

void MpGuiBase::completePinTable()
{
    uint32_t bits = 1;
    // For 5 pins, 2, 4 and 8 are below 10, so the table gets 16 slots.
    while ((1u << bits) < 2 * attachedCount) {
        ++bits;
    }
    const uint32_t slotCount = 1u << bits;
    std::unique_ptr<MpGuiPinBase*[]> slots(new MpGuiPinBase*[slotCount]());
    const uint32_t mask = slotCount - 1;
    for (MpGuiPinBase* pin = firstAttached; pin != nullptr; pin = pin->nextAttached) {
        // With 16 slots, pins 3 and 19 both start at slot 3; the later one moves on to slot 4.
        uint32_t slot = static_cast<uint32_t>(pin->tableId) & mask;
        while (slots[slot] != nullptr && slots[slot]->tableId != pin->tableId) {
            slot = (slot + 1) & mask;
        }
        if (slots[slot] == nullptr) {  // the first pin under a number keeps it
            slots[slot] = pin;
        }
    }
    // Members change only after the allocation that can throw. The pointer is taken before the
    // move empties slots.
    slotMask = mask;
    pinTable = slots.get();
    pinTableStorage = std::move(slots);
}

std::vector<MpGuiBase::PinEntry> MpGuiBase::pinEntries() const
{
    std::vector<PinEntry> entries;
    for (uint32_t slot = 0; slot <= slotMask; ++slot) {
        if (pinTable[slot] != nullptr) {
            entries.emplace_back(pinTable[slot]->tableId, pinTable[slot]);
        }
    }
    std::sort(entries.begin(), entries.end(), [](const PinEntry& a, const PinEntry& b) { return a.first < b.first; });
    return entries;
}
