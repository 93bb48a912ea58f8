// The broken library's factory and its entry.
#include "BrokenLibrary.h"

// The block LeaksPerObject made last; those before it are lost.
void* volatile brokenLastLeaked = nullptr;
// The object ReadsAfterFree released last, and what a creation read of it
// once it was gone.
void* volatile brokenLastReleased = nullptr;
volatile int32_t brokenLastSeen = 0;
// Holds the caller's own pointer, not a copy of the text, so it stays meaningful only as long as
// the caller keeps that id alive. Being volatile, the store is kept although nothing in this file
// reads it.
const char16_t* volatile brokenKeptId = nullptr;
char16_t* volatile brokenKeptBuildBuffer = nullptr;

namespace broken {

namespace {

// One class serves every defect. The constant defect is fixed when the library is built, so a
// build keeps the branches of its own defect and otherwise takes the ordinary path.
class BrokenFactory final : public mp::IMpFactory {
    int32_t references = 1;  // the library's own, where the factory counts

public:
    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        if (defect == Defect::FactoryRefusesItself && mp::sameGuid(*iid, mp::MP_IID_FACTORY)) {
            *out = this;
            return mp::MP_RESULT_UNSUPPORTED;
        }
        if (mp::sameGuid(*iid, mp::MP_IID_UNKNOWN) || mp::sameGuid(*iid, mp::MP_IID_FACTORY) ||
            defect == Defect::FactoryAnswersEveryIid) {
            *out = this;
            addRef();
            return mp::MP_RESULT_OK;
        }
        *out = nullptr;
        return mp::MP_RESULT_UNSUPPORTED;
    }
    // Outside ReleaseDestroysFactory nothing is counted: addRef answers 16 and release 1, whatever
    // the balance. With it the count starts at 1, so balanced calls return to 1 and one release
    // more reaches 0.
    int32_t MP_CALL addRef() override { return defect == Defect::ReleaseDestroysFactory ? ++references : 16; }
    int32_t MP_CALL release() override
    {
        if constexpr (defect == Defect::ReleaseDestroysFactory) {
            if (--references == 0) {
                // What `delete this` leaves for the next caller: nothing of the object.
                std::memset(static_cast<void*>(this), 0, sizeof(*this));
            }
            return references;
        }
        return 1;
    }
    int32_t MP_CALL createModuleInstance(const mp::MpChar* uniqueId, int32_t kind, mp::IMpUnknown* host,
                                         void** out) override
    {
        // The work is a function of its own, so that each return and each throw from it, such as
        // from the string copies or from new, passes through survivingOutOfMemory.
        return survivingOutOfMemory([&] { return create(uniqueId, kind, host, out); });
    }

    int32_t create(const mp::MpChar* uniqueId, int32_t kind, mp::IMpUnknown* host, void** out)
    {
        if constexpr (defect == Defect::GrowsBlocks) {
            if (!growsABlock()) {
                *out = nullptr;
                return mp::MP_RESULT_FAIL;
            }
        }
#if !defined(_WIN32)
        if constexpr (defect == Defect::WritesIntoPipes) {
            // Set only after the loop, so the first creation writes to each pipe it finds among
            // descriptors 3 to 1023, and later creations skip the scan. Descriptors 0 to 2, the
            // standard streams, are left out.
            static bool written = false;
            for (int descriptor = 3; descriptor < 1024 && !written; ++descriptor) {
                struct stat status {};
                if (fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode)) {
                    static const char bytes[16] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};
                    [[maybe_unused]] const ssize_t sent = write(descriptor, bytes, sizeof(bytes));
                }
            }
            written = true;
        }
        if constexpr (defect == Defect::ClosesDescriptors) {
            static bool closed = false;
            for (int descriptor = 3; descriptor < 1024 && !closed; ++descriptor) {
                close(descriptor);
            }
            closed = true;
        }
#endif
        // With RefusalKeepsOut the caller's value survives only the refusal of an id or kind. The
        // failures further down set it to null themselves.
        if constexpr (defect != Defect::RefusalKeepsOut) {
            *out = nullptr;
        }
        const std::u16string asked(uniqueId);
        if constexpr (defect == Defect::KeepsIdText) {
            brokenKeptId = uniqueId;
        }
        if constexpr (defect == Defect::KeepsBuildBuffer) {
            // The buffer comes from an earlier getBuildInformation call. The text put there
            // already starts with M, so an untouched buffer looks the same afterwards; only the
            // write itself can be noticed.
            if (brokenKeptBuildBuffer != nullptr) {
                brokenKeptBuildBuffer[0] = u'M';
            }
        }
        if constexpr (defect == Defect::WritesIntoId) {
            // The index asked.size() is where the terminator already stands, so the id keeps its
            // value and only memory that refuses writes shows the difference.
            const_cast<mp::MpChar*>(uniqueId)[asked.size()] = 0;
        }
        const std::u16string ours = defect == Defect::Pinless ? u"My OLK Pinless" : u"My OLK TxMemory";
        // The first six units of our id equal "My OLK", so that matches. An empty id would match
        // as well, hence the test for it; an id longer than ours never does.
        const bool prefix =
            defect == Defect::MatchesIdPrefix && !asked.empty() && ours.compare(0, asked.size(), asked) == 0;
        const bool known = asked == ours || prefix || defect == Defect::CreatesForAnyId;
        // Id and kind are judged before the host is looked at, so an unknown id is answered as
        // unsupported even when no host is given.
        if (!known || (kind != 1 && defect != Defect::CreatesEveryKind)) {
            return mp::MP_RESULT_UNSUPPORTED;
        }
        if (lockedOut) {
            *out = nullptr;
            return mp::MP_RESULT_FAIL;
        }
        void* pinHost = nullptr;
        if (host != nullptr) {
            // The result code is not looked at; the pointer alone decides, and it stays null when
            // there is no host to ask.
            host->queryInterface(&mp::MP_IID_PIN_HOST, &pinHost);
        }
        if (pinHost == nullptr && defect != Defect::CreatesWithoutPinHost) {
            *out = nullptr;
            return mp::MP_RESULT_FAIL;
        }
        if constexpr (defect == Defect::ReadsAfterFree) {
            if (auto* last = static_cast<BrokenMemory*>(brokenLastReleased)) {
                brokenLastSeen = last->references();
            }
        }
        if constexpr (defect == Defect::KeepsThreadSlot) {
            makeThreadSlot();
        }
        takeFromSystemOnCreate();
        if constexpr (defect == Defect::KeepsThreadValue) {
            // The static makes one slot on the first creation and reuses it, while each creation
            // sets its value. KeepsThreadSlot above makes a slot for every creation instead.
            static const unsigned long slot = makeThreadSlot();
            setSlotValue(slot);
        }
        if constexpr (defect == Defect::EndsItsThread) {
            // Before the object, so that a thread that cannot start loses nothing.
            try {
                std::thread([] { brokenLastSeen = brokenLastSeen + 1; }).join();
            } catch (const std::system_error&) {
                return mp::MP_RESULT_FAIL;
            }
        }
        // When the constructor or its allocation throws, the free below is skipped and these 24
        // bytes stay allocated. In other builds the pointer is null and freeing it does nothing.
        void* volatile scratch = defect == Defect::LeaksOnFailedCreate ? std::malloc(24) : nullptr;
        auto* module = new BrokenMemory(static_cast<mp::IMpPinHost*>(pinHost));  // lost when this throws
        std::free(scratch);
        changeOnFirstObject();
        if constexpr (defect == Defect::SlowCreate) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        if constexpr (defect == Defect::HandlePerObject) {
#if defined(_WIN32)
            CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
            static_cast<void>(dup(0));
#endif
        }
        if constexpr (defect == Defect::ThreadNeverEnds) {
            static bool started = false;
            if (!started) {
                started = true;
                startOnce();
            }
        }
        if constexpr (defect == Defect::StartsHelper) {
            // Once a process, however often the library is loaded in it: a
            // name of the process's own, held open for its life, marks it
            // (the environment would be a change of the host's state).
#if defined(_WIN32)
            wchar_t marker[64];
            std::swprintf(marker, 64, L"Local\\MpBrokenHelper-%lu", GetCurrentProcessId());
            // The event is created or opened under a name holding the process id.
            // ERROR_ALREADY_EXISTS therefore means an earlier load in this process made it, and
            // only the extra handle is closed.
            const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, marker);
            if (held != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
                CloseHandle(held);
            } else if (held != nullptr) {
                startOnce();
            }
#else
            const int marker = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un name{};
            name.sun_family = AF_UNIX;
            // The name starts at the second byte, after a zero that puts it in Linux's abstract
            // namespace, so no file is made. The address length counts that zero but no
            // terminator: for process 1234 the name has 21 characters and 22 bytes of the path
            // count.
            const int length =
                std::snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1, "mp-broken-helper-%d", getpid());
            if (bind(marker, reinterpret_cast<sockaddr*>(&name),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0) {
                // The socket stays open on this path, since closing it would free the name and let
                // a later load start another helper.
                startOnce();
            } else {
                close(marker);
            }
#endif
        }
        if constexpr (defect == Defect::LeaksPerObject) {
            brokenLastLeaked = std::malloc(64);  // the ones before it are lost
        }
        module->addRef();
        *out = static_cast<mp::IMpUnknown*>(module);
        if constexpr (defect == Defect::WritesPastOut) {
            out[1] = nullptr;
        }
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL getBuildInformation(int32_t* version, int32_t capacity, mp::MpChar* buffer) override
    {
        *version = 30000;
        // The version is already set here, so a caller may pass no buffer and ask for the version
        // alone.
        if (buffer == nullptr || capacity <= 0) {
            return mp::MP_RESULT_OK;
        }
        if constexpr (defect == Defect::KeepsBuildBuffer) {
            brokenKeptBuildBuffer = buffer;
        }
        const std::u16string text = u"MS Compiler V1500";
        // One unit is kept for the terminator. A capacity of 8 gives 7 units, "MS Comp"; from 18
        // on all 17 units fit.
        const size_t units = std::min(text.size(), static_cast<size_t>(capacity) - 1);
        if constexpr (defect == Defect::BuildTextFromSecond) {
            // The first unit of the buffer is left as the caller had it; the rest lands at its
            // usual place.
            if (units > 1) {
                text.copy(buffer + 1, units - 1, 1);
            }
        } else if constexpr (defect == Defect::BuildTextUnset) {
            volatile mp::MpChar unset[32];  // never written
            for (size_t i = 0; i < units; ++i) {
                // Setting the lowest bit makes each unit odd and so never zero. At most 17 units
                // are read, within the 32 of the array.
                buffer[i] = static_cast<mp::MpChar>(unset[i] | 1);  // never a terminator
            }
        } else {
            text.copy(buffer, units);
        }
        // The overrun happens only when the text is cut short: with capacity 8 the terminator goes
        // to index 8 instead of 7, and index 7 stays unwritten.
        buffer[defect == Defect::BuildTextOverrun && units < text.size() ? units + 1 : units] = 0;
        return mp::MP_RESULT_OK;
    }
};

[[maybe_unused]] BrokenFactory theFactory;  // not handed out when each call makes a new one

}  // namespace

}  // namespace broken

using broken::BrokenFactory;
using broken::defect;
using broken::Defect;
using broken::theFactory;

// No reference is added for the caller. With NewFactoryEachCall each call returns a different
// object, and release never deletes one.
extern "C" MP_EXPORT int32_t MP_CALL MP_GetFactory(void** out)
{
    if constexpr (defect == Defect::NewFactoryEachCall) {
        *out = static_cast<mp::IMpUnknown*>(new BrokenFactory());
    } else {
        *out = static_cast<mp::IMpUnknown*>(&theFactory);
    }
    return mp::MP_RESULT_OK;
}

#if defined(_WIN32)
extern "C" int MP_CALL DllMain(void*, unsigned long reason, void*)
{
    if ((defect == Defect::CrashesOnThreadAttach && reason == DLL_THREAD_ATTACH) ||
        (defect == Defect::CrashesOnThreadDetach && reason == DLL_THREAD_DETACH) ||
        (defect == Defect::CrashesInDllMain && reason == DLL_PROCESS_ATTACH)) {
        // The pointer is itself volatile, so the compiler cannot assume it is null and drop or
        // replace the write.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    return 1;
}
#endif

#if defined(_WIN32)
namespace {

// A TLS callback, as thread_local data with a destructor makes one: the
// loader calls it before the entry point.
void NTAPI tlsCallback(void*, DWORD reason, void*)
{
    // The loader also calls this for threads and at unload; only the process attach is acted on,
    // which comes before DllMain sees the same reason.
    if (defect == Defect::CrashesInTlsCallback && reason == DLL_PROCESS_ATTACH) {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
}

}  // namespace

// The loader's list of TLS callbacks is the section .CRT$XL*, between the
// C runtime's ends of it.
extern "C" MP_BROKEN_TLS_CALLBACK_SECTION const PIMAGE_TLS_CALLBACK brokenTlsCallback = tlsCallback;
#endif
