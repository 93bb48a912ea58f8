// A host of our own for module libraries: loads a library by path, offers a
// recording pin host, and drives module objects through their interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../interfaces/IMpFactory.h"
#include "../../interfaces/IMpPinHost.h"
#include "../../interfaces/IMpUserInterface.h"
#include "../base/Paths.h"
#include "../format/Values.h"
#include "CallObserver.h"
#include "GuardedMemory.h"

namespace mphost {

// Thrown when a library cannot be loaded or lacks its entry.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using EntryFunction = mp::MpGetFactoryFunction;

// How the observer hears of the loading of a library.
constexpr const char* loadingCall = "loading the library";

// A loaded module library; unloaded when destroyed.
class MpLibrary {
public:
    // The observer, when given, hears of the loading, the entry and the
    // unloading as calls into the library.
    explicit MpLibrary(const std::string& path, CallObserver* observer = nullptr);
    MpLibrary(const MpLibrary&) = delete;
    MpLibrary& operator=(const MpLibrary&) = delete;
    ~MpLibrary();

    const std::string& path() const { return libraryPath; }
    EntryFunction entry() const { return entryFunction; }
    // How long loading took (the library's own start-up included), in seconds.
    double loadSeconds() const { return loading; }
    // The factory identity from the entry, asked for MP_IID_FACTORY; throws
    // LoadError when either call refuses.
    mp::IMpFactory* factory() const;

private:
    void unload();

    std::string libraryPath;
    CallObserver* observer;
    double loading = 0;
    void* handle = nullptr;
    EntryFunction entryFunction = nullptr;
};

// Whether the library at path is mapped into this process.
bool libraryIsLoaded(const std::string& path);

// The memory this process holds in RAM, in bytes (0 where unknown).
size_t residentBytes();
// The memory this process has taken, touched or not: its address space
// natively, its committed private memory on Windows (0 where unknown).
size_t committedBytes();

// The host's identity, offering mp::IMpPinHost (unless told not to) and
// recording every transmitPin in order. It counts the calls the library makes
// on it; the library must never call addRef or release.
class RecordingPinHost final : public mp::IMpPinHost {
public:
    explicit RecordingPinHost(bool offersPinHost = true) : offersPinHost(offersPinHost) {}
    RecordingPinHost(const RecordingPinHost&) = delete;
    RecordingPinHost& operator=(const RecordingPinHost&) = delete;
    ~RecordingPinHost() = default;

    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override;
    int32_t MP_CALL addRef() override;
    int32_t MP_CALL release() override;
    int32_t MP_CALL transmitPin(int32_t pinId, int32_t size, const void* data, int32_t voice) override;

    std::vector<Transmission> transmissions;
    int queryInterfaceCalls = 0;
    int addRefCalls = 0;
    int releaseCalls = 0;

private:
    bool offersPinHost;
};

// A module object created through a factory, with short helpers to drive it;
// gives its reference back when destroyed.
class ModuleObject {
public:
    // Throws std::runtime_error naming the result code when creation fails.
    // The observer, when given, hears of every call made on the object.
    ModuleObject(mp::IMpFactory* factory, const std::u16string& uniqueId, mp::IMpUnknown* host,
                 CallObserver* observer = nullptr);
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;
    ~ModuleObject();

    mp::IMpUserInterface* get() const { return object; }
    mp::IMpUserInterface* operator->() const { return object; }

    // Delivers from guarded memory (see GuardedMemory), also when empty.
    int32_t deliverBytes(int32_t pinId, const std::vector<uint8_t>& bytes);
    int32_t deliverInt(int32_t pinId, int32_t value);
    int32_t deliverFloat(int32_t pinId, float value);
    int32_t deliverBool(int32_t pinId, bool value);  // one byte, 0 or 1
    int32_t deliverText(int32_t pinId, const std::u16string& text);
    int32_t announce(int32_t pinId);
    // Delivers and announces, the way a host reports one value change.
    int32_t setInt(int32_t pinId, int32_t value);
    int32_t setText(int32_t pinId, const std::u16string& text);

private:
    mp::IMpUserInterface* object = nullptr;
    CallObserver* observer;
    // One per object: an object is called by one thread at a time.
    GuardedMemory delivery{"the value the host delivered"};
};

}  // namespace mphost
