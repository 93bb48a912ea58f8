/*
 * Loads a library, gets its factory through MP_GetFactory and drives the module objects the
 * factory creates. Calls into the library run through observed(), or observedInDestructor() in
 * destructors, under a name that tells what was called. In the other direction, RecordingPinHost
 * is what the library calls: it counts and records the calls and reports those from a wrong
 * thread. An MpLibrary must outlive the factory and the ModuleObjects got from it, because its
 * destructor unloads their code.
 */
#include "MpTestHost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#if defined(_WIN32)
#include <windows.h>
// After windows.h: GetProcessMemoryInfo from kernel32.
#define PSAPI_VERSION 2
#include <psapi.h>
#else
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "../binary/Dependencies.h"
#include "../binary/EntryMistakes.h"
#include "../binary/LibraryFile.h"
#include "../format/FormatRules.h"
#include "../format/PinKinds.h"
#include "../watch/Ledger.h"
#include "CallThreads.h"
#include "LibraryPlace.h"

namespace mphost {

namespace {

#if defined(_WIN32)
// "Windows error 126 (The specified module could not be found.)": the
// system's words after the number, the path put in for an insert.
std::string systemError(DWORD code, const std::string& path)
{
    wchar_t* words = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    std::string text = length > 0 ? utf8Text(std::wstring(words, length)) : "";
    LocalFree(words);
    // FORMAT_MESSAGE_IGNORE_INSERTS leaves "%1" in the words. The search goes on behind the
    // inserted path, so a path that itself holds "%1" doesn't make this loop endless.
    for (size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + path.size())) {
        text.replace(at, 2, path);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return "Windows error " + std::to_string(code) + (text.empty() ? "" : " (" + text + ")");
}

// What mphost finds itself about the common reasons a DLL does not load.
std::string whyNotLoaded(DWORD code, const std::string& path)
{
    const LibraryFile file = readLibraryFile(path);
    // A file that isn't a loadable PE image has no imports worth following, so this is settled
    // before the dependencies are.
    if (code == ERROR_BAD_EXE_FORMAT || file.kind != LibraryFile::Kind::Pe) {
        return whyNotLoadable(file);
    }
    const std::vector<Dependency> dependencies = dependenciesOf(path, file);
    if (code == ERROR_MOD_NOT_FOUND) {
        return missingDllsText(dependencies);
    }
    if (code == ERROR_PROC_NOT_FOUND) {
        return missingFunctionsText(dependencies);
    }
    if (code == ERROR_INVALID_ADDRESS) {
        return fixedBaseText(file);
    }
    if (code == ERROR_DLL_INIT_FAILED) {
        return "its DllMain, or a static constructor, answered FALSE or failed: the library refused to load";
    }
    return "";
}
#endif

// The loads of libraries in this process, and the ids each load of a
// library created: a module created at one load and refused at a later
// one, after the library was unmapped between them, is refused for what
// the library keeps where an unload does not reach.
struct Loads {
    std::mutex lock;
    int number = 0;
    bool afterUnmapping = false;  // the library was not mapped when this load began
    std::map<std::u16string, int> created;
};
Loads& loads()
{
    // Allocated once and not destroyed, so it can still be used while static objects are torn down
    // at exit.
    static Loads* all = new Loads;
    return *all;
}

void loadStarts(const std::string& path)
{
    // Asked before the load, which would itself make the answer true. True here means that an
    // earlier load is still mapped, so its variables were not started afresh.
    const bool mapped = libraryIsLoaded(path);
    Loads& all = loads();
    const std::lock_guard<std::mutex> guard(all.lock);
    ++all.number;
    all.afterUnmapping = !mapped;
}

void createdInThisLoad(const std::u16string& id)
{
    Loads& all = loads();
    const std::lock_guard<std::mutex> guard(all.lock);
    all.created.emplace(id, all.number);
}

// Words to append to a refusal, or "". An id created in load 1 and refused in load 2 gets them if
// the library was not mapped when load 2 began. An id never created before, or refused in the very
// load recorded for it, gets none.
std::string refusedAfterReload(const std::u16string& id)
{
    Loads& all = loads();
    const std::lock_guard<std::mutex> guard(all.lock);
    const auto found = all.created.find(id);
    // A creation made to fail for lack of memory is refused for that.
    if (found == all.created.end() || found->second == all.number || !all.afterUnmapping || watch::allocationFailed()) {
        return "";
    }
    return ": the library creates \"" + utf16ToUtf8(id) + "\" " + refusedAfterReloadWords +
           ": it keeps state outside its own memory (a file, a variable, a named object)";
}

// Why a library lacks its entry, from what its file exports.
std::string entryMistakeOf(const LibraryFile& file)
{
    return entryMistake(file.exports, file.peUnnamedExports);
}

}  // namespace

// Either leaves a loaded library with its entry found, or throws a LoadError whose stage tells how
// far it came: Load when the system refused the file, Entry when MP_GetFactory is not exported.
// Calling the entry is left to factory().
MpLibrary::MpLibrary(const std::string& path, CallObserver* observer) : libraryPath(path), observer(observer)
{
    loadStarts(path);
    const timing::CallClock clock;
#if defined(_WIN32)
    // The very file named: no search order applies, and the library's own
    // neighbour DLLs come from its folder.
    const std::wstring widePath = wideText(path);
    watch::watchLoads(widePath);
    HMODULE module = observed(
        observer, [] { return std::string(loadingCall); },
        [&] { return LoadLibraryExW(widePath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH); });
    if (module == nullptr) {
        // Taken before whyNotLoaded(), whose reading of files can change the thread's last error.
        const DWORD code = GetLastError();
        const std::string why = whyNotLoaded(code, path);
        throw LoadError("cannot load library " + path + ": " + (why.empty() ? "" : why + "; ") +
                            systemError(code, path),
                        LoadError::Stage::Load);
    }
    handle = module;
    libraryPlaced(module);
    watch::watchLibrary(module);
    entryFunction = reinterpret_cast<EntryFunction>(reinterpret_cast<void*>(GetProcAddress(module, "MP_GetFactory")));
#else
    // RTLD_NOW makes an unresolved function fail here, not in the middle of a later call;
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded after it.
    handle = observed(
        observer, [] { return std::string(loadingCall); }, [&] { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); });
    if (handle == nullptr) {
        // dlerror() gives its message once and may reuse the buffer, so it is copied before
        // anything else runs.
        const std::string loader = dlerror();
        const std::string why = whyNotLoadable(readLibraryFile(path));
        throw LoadError("cannot load library " + path + ": " + (why.empty() ? loader : why + " (" + loader + ")"),
                        LoadError::Stage::Load);
    }
    libraryPlaced(handle);
    entryFunction = reinterpret_cast<EntryFunction>(dlsym(handle, "MP_GetFactory"));
#endif
    loading = clock.seconds();
    if (entryFunction == nullptr) {
        // A constructor that throws gets no destructor call, so the library has to be unloaded by
        // hand.
        unload();
        throw LoadError("library " + path + " does not export MP_GetFactory: " + entryMistakeOf(readLibraryFile(path)),
                        LoadError::Stage::Entry);
    }
}

MpLibrary::~MpLibrary()
{
    unload();
}

// Does nothing without a handle, so it can follow a failed load or an earlier unload. Every object
// of the library must have been released by now.
void MpLibrary::unload()
{
    if (handle == nullptr) {
        return;
    }
    // The quarantine's blocks go back while their allocators are there.
    watch::releaseQuarantine();
    observedInDestructor(
        observer, [] { return std::string(unloadingCall); },
        [&] {
#if defined(_WIN32)
            FreeLibrary(static_cast<HMODULE>(handle));
#else
            dlclose(handle);
#endif
        });
    // Marked as gone only after the unload returns: a crash in the library's own unloading code
    // still counts as one in the loaded library.
    handle = nullptr;
    libraryLeftItsPlace();
    watch::libraryUnloaded();
}

// Runs the entry anew at each call; nothing is cached. The entry hands out an identity, which is
// then asked for the factory interface. Each step checks the answer and the pointer, as a library
// can answer OK and store nothing.
mp::IMpFactory* MpLibrary::factory() const
{
    void* identity = nullptr;
    const int32_t entryResult = observed(
        observer, [] { return std::string("MP_GetFactory"); }, [&] { return entryFunction(&identity); });
    if (entryResult != mp::MP_RESULT_OK || identity == nullptr) {
        throw LoadError("MP_GetFactory of " + libraryPath + " answered " + resultWord(entryResult),
                        LoadError::Stage::Factory);
    }
    void* factoryInterface = nullptr;
    const int32_t queryResult = observed(
        observer, [] { return std::string("queryInterface(MP_IID_FACTORY) of the factory"); },
        [&] { return static_cast<mp::IMpUnknown*>(identity)->queryInterface(&mp::MP_IID_FACTORY, &factoryInterface); });
    if (queryResult != mp::MP_RESULT_OK || factoryInterface == nullptr) {
        throw LoadError("the factory of " + libraryPath + " refused MP_IID_FACTORY with " + resultWord(queryResult),
                        LoadError::Stage::Factory);
    }
    return static_cast<mp::IMpFactory*>(factoryInterface);
}

bool libraryIsLoaded(const std::string& path)
{
#if defined(_WIN32)
    return GetModuleHandleW(wideText(path).c_str()) != nullptr;
#else
    // RTLD_NOLOAD loads nothing and gives a handle only when the library is already there. That
    // handle counts as a reference, so it is closed again; otherwise the question itself would
    // keep the library mapped.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
#endif
}

// The physical memory the process holds now, or 0 when the system doesn't tell.
size_t residentBytes()
{
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)) ? counters.WorkingSetSize : 0;
#else
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    unsigned long sizePages = 0;
    unsigned long residentPages = 0;
    const int read = std::fscanf(statm, "%lu %lu", &sizePages, &residentPages);
    std::fclose(statm);
    // statm counts in pages: 500 resident pages of 4096 bytes are 2048000 bytes.
    return read == 2 ? residentPages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
#endif
}

size_t committedBytes()
{
#if defined(_WIN32)
    // The committed private regions, one by one: every system (Wine too)
    // answers VirtualQuery, not every one the process counters.
    size_t committed = 0;
    MEMORY_BASIC_INFORMATION region{};
    // Starts at address 0 and steps from the end of one region to the next, until VirtualQuery
    // refuses an address past the process's range.
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            committed += region.RegionSize;
        }
    }
    return committed;
#else
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    unsigned long sizePages = 0;
    const int read = std::fscanf(statm, "%lu", &sizePages);
    std::fclose(statm);
    // The first field is the whole mapped address space, library files and reservations included,
    // so it is a wider measure than the private committed memory counted on Windows.
    return read == 1 ? sizePages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
#endif
}

int32_t MP_CALL RecordingPinHost::queryInterface(const mp::MpGuid* iid, void** out)
{
    const watch::HostCode host;  // what it allocates is ours
    // hostCalled() checks the thread again; asking first spares the ordinary call the building of
    // the text.
    if (!callingOnThisThread()) {
        hostCalled("called queryInterface on the host");
    }
    ++queryInterfaceCalls;
    // With offersPinHost off, even MP_IID_UNKNOWN is refused, so a test can see how a module copes
    // with a host that offers nothing.
    if (offersPinHost && (mp::sameGuid(*iid, mp::MP_IID_PIN_HOST) || mp::sameGuid(*iid, mp::MP_IID_UNKNOWN))) {
        *out = static_cast<mp::IMpPinHost*>(this);
        return mp::MP_RESULT_OK;
    }
    *out = nullptr;
    return mp::MP_RESULT_UNSUPPORTED;
}

int32_t MP_CALL RecordingPinHost::addRef()
{
    const watch::HostCode host;  // what it allocates is ours
    if (!callingOnThisThread()) {
        hostCalled("called addRef on the host");
    }
    // The number of addRef calls so far, not of references held: releases are counted apart and
    // don't lower it.
    return ++addRefCalls;
}

// Answers 1 whatever the counts say: references don't govern the recorder's life, and its owner
// must keep it for as long as a module may call it.
int32_t MP_CALL RecordingPinHost::release()
{
    const watch::HostCode host;  // what it allocates is ours
    if (!callingOnThisThread()) {
        hostCalled("called release on the host");
    }
    ++releaseCalls;
    return 1;
}

// Keeps each transmission in the order received and answers OK to all, odd ones included; judging
// them is left to whoever reads the list.
int32_t MP_CALL RecordingPinHost::transmitPin(int32_t pinId, int32_t size, const void* data, int32_t voice)
{
    const watch::HostCode host;  // what it allocates is ours
    if (!callingOnThisThread()) {
        // The pin's name is added when the module describes that pin; otherwise the number has to
        // do.
        std::string pin = "sent pin " + std::to_string(pinId);
        const PinInfo* described = module != nullptr ? module->findPin(pinId) : nullptr;
        hostCalled(described != nullptr ? pin + " " + described->name : pin);
    }
    Transmission received{pinId, {}, voice};
    // The bytes are copied, as the library's buffer need not outlast the call. A size without data
    // behind it is kept as a number: size 8 with a null pointer leaves no bytes and an
    // unbackedSize of 8.
    if (size > 0 && data != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        received.bytes.assign(bytes, bytes + size);
    } else {
        received.unbackedSize = size;
    }
    transmissions.push_back(std::move(received));
    return mp::MP_RESULT_OK;
}

namespace {

// A function whose locals lie on the thread's own stack even in a build
// with AddressSanitizer, which otherwise moves them aside.
#if defined(__GNUC__) || defined(__clang__)
#define MP_LOCALS_ON_THE_REAL_STACK __attribute__((no_sanitize("address")))
#else
#define MP_LOCALS_ON_THE_REAL_STACK
#endif

// Fills the stack below its caller's frame, where the frame of the next
// call will lie, with units that change with every call. Called through a
// volatile pointer so that it is never inlined into its caller.
MP_LOCALS_ON_THE_REAL_STACK void paintStack()
{
    thread_local uint32_t round = 0;  // the factory is called from several threads
    ++round;
    // Volatile, so that the compiler keeps the writes although nothing reads them.
    volatile uint16_t below[4096];
    for (size_t i = 0; i < sizeof(below) / sizeof(below[0]); ++i) {
        // Cut to 16 bits: round 1 begins 0x9E37, 0x9E38, and round 2 begins 0x3C6E. A library that
        // hands out a local it never set thus tends to answer differently from one call to the
        // next.
        below[i] = static_cast<uint16_t>(size_t{round} * 0x9E37u + i);
    }
}
void (*volatile stackPainter)() = paintStack;

}  // namespace

int32_t countFactory(mp::IMpFactory* factory, bool addRef, CallObserver* observer)
{
    return observed(
        observer, [&] { return std::string(addRef ? "addRef" : "release") + "() of the factory"; },
        [&] { return addRef ? factory->addRef() : factory->release(); });
}

// Asks for the build information once and returns everything the library left in the two places it
// was given, for the caller to judge.
BuildInformation callBuildInformation(mp::IMpFactory* factory, int32_t capacity, char16_t fill, GuardedMemory& buffer,
                                      GuardedMemory& version, CallObserver* observer)
{
    // A zero or negative capacity gets a buffer of no units, yet reaches the library unchanged, so
    // its handling of such values can be tested.
    const size_t units = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    auto* text = static_cast<char16_t*>(buffer.place(units * sizeof(char16_t)));
    // A known fill shows afterwards which units the library wrote.
    std::fill(text, text + units, fill);
    auto* stored = static_cast<int32_t*>(version.place(sizeof(int32_t)));
    *stored = unstoredVersion;
    BuildInformation information;
    information.answer = observed(
        observer, [&] { return "getBuildInformation(capacity " + std::to_string(capacity) + ")"; },
        [&] {
            // Right before the call and in the same function, so that the painted stack is where
            // the library's frame comes to lie; a call in between would overwrite part of it.
            stackPainter();
            return factory->getBuildInformation(stored, capacity, text);
        });
    // All units, not just those up to a terminator, so that writes behind the end of the text show
    // too.
    information.units.assign(text, text + units);
    // Still unstoredVersion when the library stored none.
    information.version = *stored;
    // A library that keeps them and uses them later is named for it.
    buffer.retire();
    version.retire();
    return information;
}

// The result points to the copy in `memory`, which must live until the call that uses it has
// returned.
const mp::MpGuid* sealedIid(GuardedMemory& memory, const mp::MpGuid& iid)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&iid);
    const auto* copied = static_cast<const mp::MpGuid*>(memory.copy(std::vector<uint8_t>(bytes, bytes + sizeof(iid))));
    memory.seal();
    return copied;
}

// The name must keep beginning with "createModuleInstance(", by which the call times are sorted
// into the Create kind.
std::string creationCall(const std::u16string& id, int32_t kind)
{
    return "createModuleInstance(\"" + utf16ToUtf8(id) + "\", kind " + std::to_string(kind) + ")";
}

// For a creation that breaks a rule: reports the answer and what `out` holds, without throwing
// when the library creates the object after all.
Refusal createExpectingRefusal(mp::IMpFactory* factory, const std::u16string& id, int32_t kind, mp::IMpUnknown* host,
                               CallObserver* observer)
{
    // What the library is handed ends where an inaccessible page begins.
    GuardedMemory idText("the id text");
    // The terminator is copied as part of the text, so the id ends with it and a read beyond it
    // goes past the end of the copy.
    const auto* idUnits = static_cast<const mp::MpChar*>(idText.copy(textBytes(id + u'\0')));
    idText.seal();
    GuardedMemory outMemory("out");
    auto* answered = static_cast<void**>(outMemory.place(sizeof(void*)));
    *answered = stalePointer();
    Refusal refusal;
    refusal.answer = observed(
        observer, [&] { return creationCall(id, kind); },
        [&] { return factory->createModuleInstance(idUnits, kind, host, answered); });
    // The out pointer was preset to stalePointer(), which tells an `out` the library left alone
    // from one it set to null.
    refusal.out = *answered;
    // Only a real object is released, so that it doesn't leak; null or the preset value must not
    // be called through.
    if (refusal.answer == mp::MP_RESULT_OK && refusal.out != nullptr && refusal.out != stalePointer()) {
        observed(
            observer, [] { return std::string("release() of an object created against the rules"); },
            [&] { return static_cast<mp::IMpUnknown*>(refusal.out)->release(); });
    }
    return refusal;
}

// Creates the object, asks it for its user interface and gives back the creation's reference,
// which leaves the one from queryInterface for this wrapper to hold. On a throw the destructor
// doesn't run, so whatever has to be given back is given back here.
ModuleObject::ModuleObject(mp::IMpFactory* factory, const std::u16string& uniqueId, mp::IMpUnknown* host,
                           CallObserver* observer)
    : observer(observer)
{
    // What the library is handed ends where an inaccessible page begins.
    GuardedMemory idText("the id text");
    const std::vector<uint8_t> id = textBytes(uniqueId + u'\0');
    const auto* idUnits = static_cast<const mp::MpChar*>(idText.copy(id));
    GuardedMemory out("out");
    auto* created = static_cast<void**>(out.place(sizeof(void*)));
    *created = nullptr;
    idText.seal();
    const int32_t result = observed(
        observer, [&] { return creationCall(uniqueId, mp::MP_KIND_GUI); },
        [&] { return factory->createModuleInstance(idUnits, mp::MP_KIND_GUI, host, created); });
    if (result != mp::MP_RESULT_OK || *created == nullptr) {
        throw CreationFailed("createModuleInstance answered " + resultWord(result) + refusedAfterReload(uniqueId),
                             result);
    }
    createdInThisLoad(uniqueId);
    // Read out now, before `out` is placed again for the answer of queryInterface.
    auto* identity = static_cast<mp::IMpUnknown*>(*created);
    GuardedMemory iidMemory("the interface identifier");
    const mp::MpGuid* iid = sealedIid(iidMemory, mp::MP_IID_USER_INTERFACE);
    auto* answered = static_cast<void**>(out.place(sizeof(void*)));
    *answered = nullptr;
    const int32_t query = observed(
        observer, [] { return std::string("queryInterface(MP_IID_USER_INTERFACE) of a new object"); },
        [&] { return identity->queryInterface(iid, answered); });
    void* userInterface = *answered;
    // After the query, whose reference keeps the object alive, but before its answer is checked: a
    // module that refused the interface is given back as well.
    const int32_t left = observed(
        observer, [] { return std::string("release() of a new object"); }, [&] { return identity->release(); });
    if (query != mp::MP_RESULT_OK || userInterface == nullptr) {
        throw CreationFailed("the module refused MP_IID_USER_INTERFACE");
    }
    if (left <= 0) {
        // The object is gone: nothing of it may be touched again.
        throw CreationFailed("queryInterface(MP_IID_USER_INTERFACE) of the new object answered OK without adding a "
                             "reference: giving back the reference of its creation answered " +
                             std::to_string(left) + " and destroyed it");
    }
    object = static_cast<mp::IMpUserInterface*>(userInterface);
}

// Gives back the references still held, including those a test added and didn't release.
ModuleObject::~ModuleObject()
{
    for (; references > 0 && !destroyed; --references) {
        observedInDestructor(
            observer, [] { return std::string("release()"); },
            [&] { destroyed = object->release() <= 0 && references > 1; });
    }
}

int32_t ModuleObject::addRef()
{
    const int32_t count = observed(
        observer, [] { return std::string("addRef()"); }, [&] { return object->addRef(); });
    ++references;
    return count;
}

int32_t ModuleObject::release()
{
    const int32_t count = observed(
        observer, [] { return std::string("release()"); }, [&] { return object->release(); });
    --references;
    // Once set it stays set, and the destructor then leaves the object alone.
    destroyed = destroyed || count <= 0;
    return count;
}

// The other deliver functions end here. The bytes are sealed during the call and retired after it,
// so the library has to copy what it wants to keep. Delivering announces nothing; setInt() and
// setText() do both.
int32_t ModuleObject::deliverBytes(int32_t pinId, const std::vector<uint8_t>& bytes)
{
    const void* data = delivery.copy(bytes);
    delivery.seal();
    const int32_t answer = observed(
        observer,
        [&] {
            return "deliverPinValue(pin " + std::to_string(pinId) + ", " + std::to_string(bytes.size()) + " bytes)";
        },
        [&] { return object->deliverPinValue(pinId, 0, static_cast<int32_t>(bytes.size()), data); });
    delivery.retire();
    return answer;
}

int32_t ModuleObject::deliverInt(int32_t pinId, int32_t value)
{
    return deliverBytes(pinId, intBytes(value));
}

int32_t ModuleObject::deliverFloat(int32_t pinId, float value)
{
    return deliverBytes(pinId, floatBytes(value));
}

int32_t ModuleObject::deliverBool(int32_t pinId, bool value)
{
    // A bool travels as a single byte, 1 or 0.
    return deliverBytes(pinId, {static_cast<uint8_t>(value ? 1 : 0)});
}

int32_t ModuleObject::deliverText(int32_t pinId, const std::u16string& text)
{
    // No terminator is added here, unlike for an id: the size passed along tells where the text
    // ends.
    return deliverBytes(pinId, textBytes(text));
}

int32_t ModuleObject::announce(int32_t pinId)
{
    return observed(
        observer, [&] { return "announcePinUpdate(pin " + std::to_string(pinId) + ")"; },
        [&] { return object->announcePinUpdate(pinId, 0); });
}

namespace {
// The delivery's answer wins: a refused delivery is reported even if the announcement was OK, and
// the announcement's answer counts only after a delivery that was OK.
int32_t firstFailure(int32_t delivered, int32_t announced)
{
    return delivered != mp::MP_RESULT_OK ? delivered : announced;
}
}  // namespace

int32_t ModuleObject::setInt(int32_t pinId, int32_t value)
{
    // A statement of its own, because the order in which arguments are evaluated is not fixed and
    // the value must arrive before its announcement. The announcement is made even when the
    // delivery was refused.
    const int32_t delivered = deliverInt(pinId, value);
    return firstFailure(delivered, announce(pinId));
}

int32_t ModuleObject::setText(int32_t pinId, const std::u16string& text)
{
    const int32_t delivered = deliverText(pinId, text);
    return firstFailure(delivered, announce(pinId));
}

}  // namespace mphost
