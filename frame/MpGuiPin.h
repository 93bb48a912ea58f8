// Typed pins: value storage, raw encodings, update callbacks and transmission
// of changed values to the host.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "../interfaces/MpAbi.h"
#include "MpGuiBase.h"

// The part of a pin that MpGuiBase routes the host's calls to.
class MpGuiPinBase {
public:
    MpGuiPinBase() = default;
    MpGuiPinBase(const MpGuiPinBase&) = delete;
    MpGuiPinBase& operator=(const MpGuiPinBase&) = delete;
    virtual ~MpGuiPinBase() = default;

    // Decodes size bytes at data into the held value; runs and sends nothing.
    // Answers MP_RESULT_FAIL, keeping the previous value, when memory runs
    // out. Nothing is thrown, so the base can hand the answer straight on.
    // The host's voice means nothing to a GUI pin and is not passed.
    virtual int32_t receiveRaw(int32_t size, const void* data) noexcept = 0;
    // Runs the bound callback, if any, on every call. Answers MP_RESULT_FAIL
    // when the callback failed part way (its later steps did not run).
    virtual int32_t handleUpdate() noexcept = 0;
    virtual int32_t datatype() const = 0;

private:
    friend class MpGuiBase;
    // Kept by the owner: the number the pin is entered under, and the next
    // pin attached after it.
    int32_t tableId = -1;
    MpGuiPinBase* nextAttached = nullptr;
};

// Pin number, owner and transmission, common to every kind.
class MpGuiPinSimpleBase : public MpGuiPinBase {
public:
    virtual void attach(MpGuiBase* owner, int32_t pinId, PinCallback callback) = 0;
    virtual void pinOperationA(int32_t /*a*/, int32_t /*b*/, int32_t /*c*/) {}
    virtual int32_t rawSize() const = 0;
    virtual const void* rawData() const = 0;
    virtual int32_t pinOperationB() { return 0; }

    int32_t getPinId() const { return pinId; }

protected:
    void enterInTable(MpGuiBase* pinOwner, int32_t id)
    {
        pinId = id;
        owner = pinOwner;
        owner->addPin(id, this);
    }

    MpGuiBase* getOwner() const { return owner; }

    // Sends the held value to the host under this pin's number.
    MP_CALLS_HOST_OBJECTS void transmit() const { owner->hostLink->transmitPin(pinId, rawSize(), rawData(), 0); }

private:
    int32_t pinId = -1;
    MpGuiBase* owner = nullptr;
};

// How each kind holds, decodes and encodes its value.
template <class Kind>
struct MpPinKind;

template <>
struct MpPinKind<int> {
    using Value = int32_t;
    static constexpr int32_t datatype = mp::MP_DATATYPE_INT;
    // Only a four-byte delivery is a value of this kind; other sizes are
    // ignored and the pin keeps its value.
    static void decode(Value& value, int32_t size, const void* data)
    {
        if (size == 4) {
            std::memcpy(&value, data, 4);
        }
    }
};

template <>
struct MpPinKind<float> {
    using Value = float;
    static constexpr int32_t datatype = mp::MP_DATATYPE_FLOAT;
    static void decode(Value& value, int32_t size, const void* data)
    {
        if (size == 4) {
            std::memcpy(&value, data, 4);
        }
    }
};

template <>
struct MpPinKind<bool> {
    using Value = uint8_t;  // 0 false, 1 true; a one-byte delivery may leave any byte
    static constexpr int32_t datatype = mp::MP_DATATYPE_BOOL;
    // Four bytes: an integer, held as 1 when not 0. An empty delivery is
    // ignored. Any other size: the first byte as it is.
    static void decode(Value& value, int32_t size, const void* data)
    {
        if (size == 4) {
            int32_t word = 0;
            std::memcpy(&word, data, 4);
            value = word != 0 ? 1 : 0;
        } else if (size > 0) {
            std::memcpy(&value, data, 1);
        }
    }
};

template <>
struct MpPinKind<std::wstring> {
    using Value = std::u16string;  // 16-bit code units on every platform
    static constexpr int32_t datatype = mp::MP_DATATYPE_TEXT;
    // size / 2 code units, an odd last byte ignored, zero units kept. resize
    // either succeeds or leaves the text as it was; it reuses the capacity.
    static void decode(Value& value, int32_t size, const void* data)
    {
        const auto units = static_cast<size_t>(size / 2);
        value.resize(units);
        if (units > 0) {
            std::memcpy(&value[0], data, units * sizeof(mp::MpChar));
        }
    }
};

static_assert(sizeof(MpPinKind<int>::Value) == 4 && sizeof(MpPinKind<float>::Value) == 4 &&
                  sizeof(MpPinKind<bool>::Value) == 1,
              "scalar pins hold their raw form");

template <class Kind>
class MpGuiPin final : public MpGuiPinSimpleBase {
public:
    using Value = typename MpPinKind<Kind>::Value;

    MpGuiPin() = default;

    int32_t receiveRaw(int32_t size, const void* data) noexcept override
    {
        try {
            MpPinKind<Kind>::decode(value, size, data);
        } catch (...) {
            return mp::MP_RESULT_FAIL;
        }
        return mp::MP_RESULT_OK;
    }

    int32_t handleUpdate() noexcept override
    {
        if (callback == nullptr) {
            return mp::MP_RESULT_OK;
        }
        try {
            (getOwner()->*callback)();
        } catch (...) {
            return mp::MP_RESULT_FAIL;
        }
        return mp::MP_RESULT_OK;
    }

    int32_t datatype() const override { return MpPinKind<Kind>::datatype; }

    // Gives the pin its starting value and enters it under pinId.
    void attach(MpGuiBase* pinOwner, int32_t id, PinCallback boundCallback) override
    {
        value = Value();
        // A callback that does nothing behaves like none; none costs less.
        callback = boundCallback == &MpGuiBase::ignoreUpdate ? nullptr : boundCallback;
        enterInTable(pinOwner, id);
    }

    int32_t rawSize() const override { return static_cast<int32_t>(rawBytes()); }
    const void* rawData() const override { return rawPointer(); }

    const Value& currentValue() const { return value; }

    // Stores and transmits newValue when it differs from the held value. A
    // boolean pin stores the byte 0 or 1. Text is copied in place when the
    // capacity suffices; when memory runs out it throws and keeps the old text.
    void assign(const Value& newValue)
    {
        static_assert(!std::is_same_v<Kind, float>, "no module writes a float pin");
        if constexpr (std::is_same_v<Kind, bool>) {
            const Value byte = newValue != 0 ? 1 : 0;
            if (value == byte) {
                return;
            }
            value = byte;
        } else {
            if (value == newValue) {
                return;
            }
            value = newValue;
        }
        transmit();
    }

    // The same with another pin's value; a pin assigned from itself is equal
    // to itself, so nothing happens.
    void assign(const MpGuiPin& other)
    {
        if (&other != this) {
            assign(other.value);
        }
    }

private:
    size_t rawBytes() const
    {
        if constexpr (std::is_same_v<Kind, std::wstring>) {
            return value.size() * sizeof(mp::MpChar);
        } else {
            return sizeof(Value);
        }
    }

    const void* rawPointer() const
    {
        if constexpr (std::is_same_v<Kind, std::wstring>) {
            return value.data();
        } else {
            return &value;
        }
    }

    Value value{};
    PinCallback callback = nullptr;
};
