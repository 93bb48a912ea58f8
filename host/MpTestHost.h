// A host of our own for module libraries: loads a library by path, offers a
// recording pin host, and drives module objects through their interfaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../interfaces/IMpFactory.h"
#include "../interfaces/IMpPinHost.h"
#include "../interfaces/IMpUserInterface.h"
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

// Paths are UTF-8 everywhere in the host; on Windows they reach the system
// through its wide-character calls.
std::filesystem::path filePath(const std::string& utf8);
// The full path of a file, as given relative to the working folder.
std::string absolutePath(const std::string& utf8);
#if defined(_WIN32)
std::wstring wideText(const std::string& utf8);
std::string utf8Text(const std::wstring& wide);
#endif

// The full path of the running executable.
std::string executablePath();

// The full path of fileName in the folder of the running executable.
std::string besideExecutable(const std::string& fileName);

// One transmitPin call as the host received it.
struct Transmission {
    int32_t pinId = 0;
    std::vector<uint8_t> bytes;
    int32_t voice = 0;

    bool operator==(const Transmission& other) const
    {
        return pinId == other.pinId && bytes == other.bytes && voice == other.voice;
    }
    bool operator!=(const Transmission& other) const { return !(*this == other); }
};

// The raw forms of values, as the library's pins encode them.
std::vector<uint8_t> intBytes(int32_t value);
std::vector<uint8_t> floatBytes(float value);
std::vector<uint8_t> textBytes(const std::u16string& text);

Transmission intTransmission(int32_t pinId, int32_t value);
Transmission boolTransmission(int32_t pinId, uint8_t byte);
Transmission textTransmission(int32_t pinId, const std::u16string& text);

// " 61 00 62": each byte in hex after a blank, at most `limit` of them, then
// " ..." when there are more.
std::string hexList(const std::vector<uint8_t>& bytes, size_t limit);

// "pin 12, 6 bytes: 61 00 62 00 63 00, voice 0"
std::string describe(const Transmission& transmission);

// "{9A7904B7-7F7F-4D61-B558-C1A6695BB638}", and back; false for anything else.
std::string guidText(const mp::MpGuid& guid);
bool parseGuid(const std::string& text, mp::MpGuid& guid);

// A pointer value no call of a library should leave behind in an out
// argument.
void* stalePointer();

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
