// The base of every GUI module: reference count, host link, pin table and the
// routing of the host's pin calls to the pins.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../interfaces/IMpPinHost.h"
#include "../interfaces/IMpUserInterface.h"

class MpGuiBase;
class MpGuiPinBase;

// A parameterless member function of a module, run on every announce of the
// pin it is bound to.
using PinCallback = void (MpGuiBase::*)();

// Turns a module's own member function into a PinCallback.
template <class Module>
PinCallback pinCallback(void (Module::*handler)())
{
    return static_cast<PinCallback>(handler);
}

class MpGuiBase : public mp::IMpUserInterface {
public:
    // Asks host for its pin-host interface and keeps it without a reference.
    // Throws when the host offers none (or host is null): the module cannot
    // send anything, so it must not come into being.
    explicit MpGuiBase(mp::IMpUnknown* host);
    MpGuiBase(const MpGuiBase&) = delete;
    MpGuiBase& operator=(const MpGuiBase&) = delete;

    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override;
    int32_t MP_CALL addRef() override;
    int32_t MP_CALL release() override;
    int32_t MP_CALL uiOperationA() override;
    int32_t MP_CALL deliverPinValue(int32_t pinId, int32_t voice, int32_t size, const void* data) override;
    int32_t MP_CALL announcePinUpdate(int32_t pinId, int32_t voice) override;
    int32_t MP_CALL uiOperationB(int32_t a, int32_t b, int32_t c) override;
    int32_t MP_CALL uiOperationC() override;
    int32_t MP_CALL uiOperationD(int32_t a) override;

    // Enters pin under pinId; a number already taken keeps its first pin.
    // Called by a pin's attach, during the module's construction only; the
    // pins take effect when the table is completed.
    void addPin(int32_t pinId, MpGuiPinBase* pin) noexcept;

    // Builds the pin table from the attached pins, in one allocation. The
    // module's creator calls it right after construction; until then no pin
    // receives the host's calls. Throws when memory runs out.
    void completePinTable();

    // A callback for pins whose announce does nothing.
    void ignoreUpdate() {}

    using PinEntry = std::pair<int32_t, MpGuiPinBase*>;
    // The pin table in ascending pin order, for tools that inspect a module.
    std::vector<PinEntry> pinEntries() const;

protected:
    // Runs only from release; the module part is destroyed first.
    virtual ~MpGuiBase();

private:
    friend class MpGuiPinSimpleBase;  // pins send through hostLink

    // The pin under pinId, or null. Linear probing from the number itself:
    // pin numbers are mostly small and consecutive, so they fill the table
    // without collisions and a lookup is usually one probe. Each pin knows
    // the number it was entered under, so the slots hold only pointers.
    MpGuiPinBase* findPin(int32_t pinId) const;

    mp::IMpPinHost* hostLink = nullptr;
    int32_t refCount = 0;
    // At least twice as many slots as pins, a power of two; a null slot ends
    // a probe. Points at the module's member pins and owns nothing. Empty
    // (two free slots) until completed.
    MpGuiPinBase* const* pinTable = noPins;
    std::unique_ptr<MpGuiPinBase*[]> pinTableStorage;
    uint32_t slotMask = 1;
    // The pins attached so far, linked through the pins, in attach order.
    MpGuiPinBase* firstAttached = nullptr;
    MpGuiPinBase* lastAttached = nullptr;
    uint32_t attachedCount = 0;
    static MpGuiPinBase* const noPins[2];
};
