#include "MpGuiBase.h"

#include <algorithm>
#include <stdexcept>

#include "MpGuiPin.h"

namespace {

bool pinIdLess(const std::pair<int32_t, MpGuiPinBase*>& entry, int32_t pinId)
{
    return entry.first < pinId;
}

}  // namespace

MpGuiBase::MpGuiBase(mp::IMpUnknown* host)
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

int32_t MP_CALL MpGuiBase::deliverPinValue(int32_t pinId, int32_t voice, int32_t size, const void* data)
{
    MpGuiPinBase* pin = findPin(pinId);
    if (pin == nullptr || size < 0 || (size > 0 && data == nullptr)) {
        return mp::MP_RESULT_FAIL;
    }
    try {
        pin->receiveRaw(voice, size, data);
    } catch (...) {
        return mp::MP_RESULT_FAIL;
    }
    return mp::MP_RESULT_OK;
}

int32_t MP_CALL MpGuiBase::announcePinUpdate(int32_t pinId, int32_t voice)
{
    MpGuiPinBase* pin = findPin(pinId);
    if (pin == nullptr) {
        return mp::MP_RESULT_FAIL;
    }
    try {
        pin->handleUpdate(voice);
    } catch (...) {
        return mp::MP_RESULT_FAIL;
    }
    return mp::MP_RESULT_OK;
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

void MpGuiBase::addPin(int32_t pinId, MpGuiPinBase* pin)
{
    const auto place = std::lower_bound(pinTable.begin(), pinTable.end(), pinId, pinIdLess);
    if (place != pinTable.end() && place->first == pinId) {
        return;
    }
    pinTable.insert(place, PinEntry(pinId, pin));
}

MpGuiPinBase* MpGuiBase::findPin(int32_t pinId) const
{
    const auto place = std::lower_bound(pinTable.begin(), pinTable.end(), pinId, pinIdLess);
    return (place != pinTable.end() && place->first == pinId) ? place->second : nullptr;
}
