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
#include "../base/CallNames.h"
#include "../base/Paths.h"
#include "../format/PinDescription.h"
#include "../format/Values.h"
#include "../watch/GuardedMemory.h"
#include "CallObserver.h"

namespace mphost {

// Thrown when a library cannot be loaded, lacks its entry, or its entry
// hands out no factory; `stage` says which.
class LoadError : public std::runtime_error {
public:
    enum class Stage { Load, Entry, Factory };
    LoadError(const std::string& what, Stage stage) : std::runtime_error(what), stage(stage) {}
    Stage stage;
};

// The words a creation's failure carries when the library created the same
// module at an earlier load in this process: a script, played in a new
// process, loads it once.
constexpr const char* refusedAfterReloadWords = "when first loaded, but refuses it after a reload";

// Thrown when the factory does not create a module object a host asked for,
// with what createModuleInstance answered (OK when it answered OK and the
// object then failed).
class CreationFailed : public std::runtime_error {
public:
    explicit CreationFailed(const std::string& what, int32_t answered = mp::MP_RESULT_OK)
        : std::runtime_error(what), answered(answered)
    {}
    int32_t answered;
};

using EntryFunction = mp::MpGetFactoryFunction;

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
    // Unloads it now, before it is destroyed.
    void unload();

private:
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
    // The module of the object it serves, for the names of its pins; null
    // where it serves several.
    const ModuleInfo* module = nullptr;

private:
    bool offersPinHost;
};

// What a createModuleInstance that a host expects refused answered, and
// what it left in out.
struct Refusal {
    int32_t answer = mp::MP_RESULT_OK;
    void* out = nullptr;
};

// Asks the factory for an object it must refuse (an id it does not know, a
// kind other than GUI, a host without a pin host): the id text and out in
// guarded memory, out handed over holding stalePointer(). An object created
// all the same is released at once.
Refusal createExpectingRefusal(mp::IMpFactory* factory, const std::u16string& id, int32_t kind, mp::IMpUnknown* host,
                               CallObserver* observer);

// What one getBuildInformation answered, stored and left in the buffer.
struct BuildInformation {
    int32_t answer = mp::MP_RESULT_OK;
    int32_t version = 0;
    std::vector<char16_t> units;  // the whole buffer after the call
};

// getBuildInformation into a buffer of `capacity` units filled with `fill`,
// which ends where an inaccessible page begins, as does the version (handed
// over holding `unstoredVersion`). The stack below the call is painted with
// a pattern that changes from call to call, so that a text copied from
// memory the library never set differs between calls.
BuildInformation callBuildInformation(mp::IMpFactory* factory, int32_t capacity, char16_t fill, GuardedMemory& buffer,
                                      GuardedMemory& version, CallObserver* observer);

// The factory's addRef (or release), observed as "addRef() of the factory";
// what it answers means nothing to a host.
int32_t countFactory(mp::IMpFactory* factory, bool addRef, CallObserver* observer);

// iid copied into `memory` and sealed: what a queryInterface is handed, so
// that a library that writes into it crashes, and is told so.
const mp::MpGuid* sealedIid(GuardedMemory& memory, const mp::MpGuid& iid);

// "createModuleInstance(\"My OLK TxMemory\", kind 2)"
std::string creationCall(const std::u16string& id, int32_t kind);

// A module object created through a factory, with short helpers to drive it;
// gives the references it holds back when destroyed.
class ModuleObject {
public:
    // Throws CreationFailed naming the result code when creation fails.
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
    // addRef and release, answering the count the object answers.
    int32_t addRef();
    int32_t release();
    // The references the host holds: one from creation, one more for each
    // addRef, one less for each release.
    int32_t held() const { return references; }
    // The object is gone once the host holds no reference, or once it said
    // it destroyed itself (a release that answered 0 or less).
    bool gone() const { return references <= 0 || destroyed; }
    // A release of a reference the object handed out without adding it
    // destroyed the object: nothing is left to give back.
    void forget() { destroyed = true; }
    // Delivers and announces, the way a host reports one value change.
    int32_t setInt(int32_t pinId, int32_t value);
    int32_t setText(int32_t pinId, const std::u16string& text);

private:
    mp::IMpUserInterface* object = nullptr;
    int32_t references = 1;
    bool destroyed = false;
    CallObserver* observer;
    // One per object: an object is called by one thread at a time.
    GuardedMemory delivery{"the value the host delivered"};
};

}  // namespace mphost
