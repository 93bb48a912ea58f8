// A module library as Microsoft's tools build one with /MD: the MSVC C++
// ABI (clang for i686-pc-windows-msvc), its C runtime imported from the
// universal C runtime's API sets (malloc and free from
// api-ms-win-crt-heap-l1-1-0.dll, start-up from
// api-ms-win-crt-runtime-l1-1-0.dll) and memset, memcpy and _purecall from
// VCRUNTIME140.dll (memcmp too, which the interface headers declare),
// through import libraries made from .def files: no
// Microsoft header or library is used. One module, "MSVC Two Ints": pin 1
// (int, read) and pin 2 (int, written); announcing pin 1 sends pin 2 the
// value of pin 1 plus one, when that changes it.
//
// MSVC_LIBRARY_FAULT picks one fault, or None:
//   DebugRuntime  linked against the debug runtime (by its import libraries)
//   StackCookie   a delivery overruns a buffer on the stack, and the /GS
//                 check that Microsoft's compiler puts after it fails fast
//   Abort         announcing pin 1 calls abort()
//   Leaks         every object leaves a 64-byte block behind
//   HeapLeaks     as Leaks, through HeapAlloc, as a /MT build's runtime does
//   Throws        announcing pin 1 throws a C++ exception of class PinError
//                 out of the library, as Microsoft's runtime throws one
//   MissingApiSet its start-up calls a function of an API set that no
//                 Windows provides
//   OtherCounts   the factory's addRef and release answer 1 and 0, not this
//                 format's 16 and 1 (no fault: no host relies on either)
//   ReadAfterFree a creation reads the count of the object released last,
//                 which its release freed
//   HeapOverrun   a delivery to pin 1 copies the value into a block from
//                 HeapAlloc, as a /MT build's runtime allocates, with a
//                 terminating zero one byte past its end
//   DecoratedEntry the entry exported under its decorated name
//                 _MP_GetFactory@4, as __declspec(dllexport) exports it
//                 without a .def file
//   MangledEntry  the entry a C++ function, exported by
//                 __declspec(dllexport): its name is a C++ one
//   TlsCallback   a TLS callback writes through a null pointer as the
//                 process attaches
//   DllMain       DllMain does so
//   StaticConstructor the initializer _initterm runs does so
//   DelayLoadMissing announcing pin 1 calls a function of ProbeHelper.dll,
//                 which the link delay-loads (/DELAYLOAD) and no machine
//                 has; the library brings the delay-load helper that
//                 Microsoft's delayimp.lib would
#include "interfaces/IMpFactory.h"
#include "interfaces/IMpPinHost.h"
#include "interfaces/IMpUserInterface.h"

#define MSVC_FAULT_None 0
#define MSVC_FAULT_DebugRuntime 0
#define MSVC_FAULT_StackCookie 1
#define MSVC_FAULT_Abort 2
#define MSVC_FAULT_Leaks 3
#define MSVC_FAULT_HeapLeaks 4
#define MSVC_FAULT_OtherCounts 5
#define MSVC_FAULT_Throws 6
#define MSVC_FAULT_MissingApiSet 7
#define MSVC_FAULT_ReadAfterFree 8
#define MSVC_FAULT_HeapOverrun 9
#define MSVC_FAULT_DecoratedEntry 10
#define MSVC_FAULT_MangledEntry 11
#define MSVC_FAULT_DelayLoadMissing 12
#define MSVC_FAULT_ThreadAttach 13
#define MSVC_FAULT_FiberSlot 14
#define MSVC_FAULT_RegionPerObject 15
#define MSVC_FAULT_ComPerObject 16
#define MSVC_FAULT_TlsCallback 17
#define MSVC_FAULT_DllMain 18
#define MSVC_FAULT_StaticConstructor 19
// Faults of the link alone (its CMakeLists.txt): linked /FIXED at a base
// the host takes, a manifest naming an assembly no machine has or one of a
// runtime's, the entry exported by ordinal only.
#define MSVC_FAULT_FixedBase 0
#define MSVC_FAULT_MissingAssembly 0
#define MSVC_FAULT_RuntimeAssembly 0
#define MSVC_FAULT_OrdinalEntry 0
#define MSVC_FAULT_OF(name) MSVC_FAULT_##name
#define MSVC_FAULT_NAMED(name) MSVC_FAULT_OF(name)
#define FAULT MSVC_FAULT_NAMED(MSVC_LIBRARY_FAULT)

extern "C" {
// What a /MD build takes from its runtime, declared by hand.
__declspec(dllimport) void* __cdecl malloc(unsigned int size);
__declspec(dllimport) void __cdecl free(void* block);
__declspec(dllimport) void __cdecl abort();
typedef void(__cdecl* Initializer)();
__declspec(dllimport) void __cdecl _initterm(Initializer* first, Initializer* last);
__declspec(dllimport) void* __cdecl memset(void* target, int value, unsigned int size);
__declspec(dllimport) void* __cdecl memcpy(void* target, const void* source, unsigned int size);
#if FAULT == MSVC_FAULT_HeapLeaks || FAULT == MSVC_FAULT_HeapOverrun
__declspec(dllimport) void* __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(void* heap, unsigned long flags, unsigned int size);
__declspec(dllimport) int __stdcall HeapFree(void* heap, unsigned long flags, void* block);
#endif
#if FAULT == MSVC_FAULT_MissingApiSet
__declspec(dllimport) int __stdcall FooFunction();
#endif
#if FAULT == MSVC_FAULT_FiberSlot
__declspec(dllimport) unsigned long __stdcall FlsAlloc(void(__stdcall* callback)(void*));
__declspec(dllimport) int __stdcall FlsSetValue(unsigned long slot, void* value);
#endif
#if FAULT == MSVC_FAULT_RegionPerObject
__declspec(dllimport) void* __stdcall CreateRectRgn(int left, int top, int right, int bottom);
#endif
#if FAULT == MSVC_FAULT_ComPerObject
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
#endif
#if FAULT == MSVC_FAULT_Throws
__declspec(dllimport) void __stdcall _CxxThrowException(void* object, const void* throwInfo);
#endif
#if FAULT == MSVC_FAULT_DelayLoadMissing
__declspec(dllimport) int __stdcall probe_helper_answer();
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) void __stdcall RaiseException(unsigned long code, unsigned long flags, unsigned long count,
                                                    const uintptr_t* arguments);
// The start of this DLL's image, which the linker defines.
extern char __ImageBase;
#endif
int _fltused = 0;
}

#if FAULT == MSVC_FAULT_FiberSlot
void __stdcall forgetFiberValue(void*)
{}
constexpr unsigned long noFiberSlot = 0xFFFFFFFFu;
unsigned long fiberSlot = noFiberSlot;
#endif

inline void* operator new(unsigned int, void* where) noexcept
{
    return where;
}

namespace {

constexpr mp::MpChar moduleId[] = u"MSVC Two Ints";
constexpr mp::MpChar buildText[] = u"MSVC ABI test library";
constexpr int32_t inPin = 1;
constexpr int32_t outPin = 2;

bool sameId(const mp::MpChar* id)
{
    for (unsigned int i = 0;; ++i) {
        if (id[i] != moduleId[i]) {
            return false;
        }
        if (id[i] == 0) {
            return true;
        }
    }
}

#if FAULT == MSVC_FAULT_StackCookie
// What the code after a /GS-protected frame does when its cookie changed.
[[noreturn]] void reportStackCookieFailure()
{
    __asm__ volatile("int $0x29" : : "c"(2));  // __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE)
    __builtin_unreachable();
}
#endif

#if FAULT == MSVC_FAULT_Throws
// The throw information Microsoft's compiler emits for `throw PinError()`,
// written out: a type descriptor with the decorated name, the one type a
// handler may catch it as, and the array and ThrowInfo that point at them.
struct TypeDescriptor {
    const void* table;
    void* spare;
    char name[16];
};
TypeDescriptor pinErrorType = {nullptr, nullptr, ".?AVPinError@@"};
struct CatchableType {
    uint32_t properties;
    TypeDescriptor* type;
    int32_t displacement[3];
    int32_t size;
    void* copy;
};
CatchableType pinErrorCatchable = {1, &pinErrorType, {0, -1, 0}, 4, nullptr};
struct CatchableTypes {
    int32_t count;
    CatchableType* types[1];
};
CatchableTypes pinErrorCatchables = {1, {&pinErrorCatchable}};
struct ThrowInfo {
    uint32_t attributes;
    void* unwind;
    void* forwardCompatibility;
    CatchableTypes* catchables;
};
const ThrowInfo pinErrorThrow = {0, nullptr, nullptr, &pinErrorCatchables};
#endif

class TwoInts final : public mp::IMpUserInterface {
public:
    explicit TwoInts(mp::IMpPinHost* host) : host(host) {}

    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        if (out == nullptr) {
            return mp::MP_RESULT_FAIL;
        }
        if (iid != nullptr &&
            (mp::sameGuid(*iid, mp::MP_IID_UNKNOWN) || mp::sameGuid(*iid, mp::MP_IID_USER_INTERFACE))) {
            *out = this;
            addRef();
            return mp::MP_RESULT_OK;
        }
        *out = nullptr;
        return mp::MP_RESULT_UNSUPPORTED;
    }
    int32_t MP_CALL addRef() override { return ++references; }
    int32_t MP_CALL release() override
    {
        if (references <= 0) {
            return -1;
        }
        if (--references > 0) {
            return references;
        }
        this->~TwoInts();
        free(this);
#if FAULT == MSVC_FAULT_ReadAfterFree
        lastReleased = this;
#endif
        return 0;
    }
    int32_t MP_CALL uiOperationA() override
    {
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL deliverPinValue(int32_t pinId, int32_t, int32_t size, const void* data) override
    {
        if ((pinId != inPin && pinId != outPin) || size < 0 || (size > 0 && data == nullptr)) {
            return mp::MP_RESULT_FAIL;
        }
#if FAULT == MSVC_FAULT_StackCookie
        // The whole delivery copied into a word on the stack, as a careless
        // module might; the cookie above it is then broken.
        volatile uint32_t cookie = 0xBB40E64E;
        int32_t word = 0;
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&word);
        for (int32_t i = 0; i < size; ++i) {
            reinterpret_cast<volatile unsigned char*>(bytes)[i < 4 ? i : 4 + (i & 3)] =
                static_cast<const unsigned char*>(data)[i];
        }
        if (size > 4) {
            cookie = cookie ^ 1;
        }
        if (cookie != 0xBB40E64E) {
            reportStackCookieFailure();
        }
#else
        int32_t word = 0;
        memcpy(&word, data, size < 4 ? static_cast<unsigned int>(size) : 4u);
#endif
#if FAULT == MSVC_FAULT_HeapOverrun
        if (pinId == inPin) {
            auto* copy = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<unsigned int>(size)));
            if (copy != nullptr) {
                memcpy(copy, data, static_cast<unsigned int>(size));
                reinterpret_cast<volatile unsigned char*>(copy)[size] = 0;
                HeapFree(GetProcessHeap(), 0, copy);
            }
        }
#endif
        (pinId == inPin ? in : out) = word;
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL announcePinUpdate(int32_t pinId, int32_t) override
    {
        if (pinId != inPin && pinId != outPin) {
            return mp::MP_RESULT_FAIL;
        }
        if (pinId == inPin) {
#if FAULT == MSVC_FAULT_DelayLoadMissing
            in = probe_helper_answer();
#endif
#if FAULT == MSVC_FAULT_Abort
            abort();
#elif FAULT == MSVC_FAULT_Throws
            static int32_t thrown = 1;
            _CxxThrowException(&thrown, &pinErrorThrow);
#endif
            const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(in) + 1u);
            if (next != out) {
                out = next;
                host->transmitPin(outPin, 4, &out, 0);
            }
        }
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL uiOperationB(int32_t, int32_t, int32_t) override
    {
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL uiOperationC() override
    {
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL uiOperationD(int32_t) override
    {
        return mp::MP_RESULT_OK;
    }
    int32_t count() const
    {
        return references;
    }

#if FAULT == MSVC_FAULT_ReadAfterFree
    // The object released last, and what a creation read of it.
    static TwoInts* volatile lastReleased;
    static volatile int32_t lastSeen;
#endif

private:
    int32_t references = 0;
    mp::IMpPinHost* host;
    int32_t in = 0;
    int32_t out = 0;
};

#if FAULT == MSVC_FAULT_ReadAfterFree
TwoInts* volatile TwoInts::lastReleased = nullptr;
volatile int32_t TwoInts::lastSeen = 0;
#endif

class Factory final : public mp::IMpFactory {
public:
    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        if (out == nullptr) {
            return mp::MP_RESULT_FAIL;
        }
        if (iid != nullptr && (mp::sameGuid(*iid, mp::MP_IID_UNKNOWN) || mp::sameGuid(*iid, mp::MP_IID_FACTORY))) {
            *out = this;
            return mp::MP_RESULT_OK;
        }
        *out = nullptr;
        return mp::MP_RESULT_UNSUPPORTED;
    }
    // Not counted: the factory lives as long as the library.
#if FAULT == MSVC_FAULT_OtherCounts
    int32_t MP_CALL addRef() override
    {
        return 1;
    }
    int32_t MP_CALL release() override
    {
        return 0;
    }
#else
    int32_t MP_CALL addRef() override
    {
        return 16;
    }
    int32_t MP_CALL release() override
    {
        return 1;
    }
#endif
    int32_t MP_CALL createModuleInstance(const mp::MpChar* uniqueId, int32_t kind, mp::IMpUnknown* host,
                                         void** out) override
    {
        if (out == nullptr) {
            return mp::MP_RESULT_FAIL;
        }
        *out = nullptr;
        if (uniqueId == nullptr || !sameId(uniqueId) || kind != mp::MP_KIND_GUI) {
            return mp::MP_RESULT_UNSUPPORTED;
        }
        void* pinHost = nullptr;
        if (host == nullptr) {
            return mp::MP_RESULT_FAIL;
        }
        host->queryInterface(&mp::MP_IID_PIN_HOST, &pinHost);
        if (pinHost == nullptr) {
            return mp::MP_RESULT_FAIL;
        }
#if FAULT == MSVC_FAULT_ReadAfterFree
        if (TwoInts::lastReleased != nullptr) {
            TwoInts::lastSeen = TwoInts::lastReleased->count();
        }
#endif
        void* memory = malloc(sizeof(TwoInts));
        if (memory == nullptr) {
            return mp::MP_RESULT_FAIL;
        }
#if FAULT == MSVC_FAULT_FiberSlot
        // A value in a slot whose callback is the library's, on the host's
        // thread: the slot is never freed, and the thread ends after the
        // unload.
        if (fiberSlot == noFiberSlot) {
            fiberSlot = FlsAlloc(forgetFiberValue);
        }
        FlsSetValue(fiberSlot, memory);
#endif
#if FAULT == MSVC_FAULT_RegionPerObject
        CreateRectRgn(0, 0, 8, 8);
#elif FAULT == MSVC_FAULT_ComPerObject
        // COM for the object's work, taken as libraries that avoid a
        // load-time dependency do, and never uninitialised.
        using Initialize = long(__stdcall*)(void* reserved, unsigned long model);
        const auto initialize =
            reinterpret_cast<Initialize>(GetProcAddress(LoadLibraryA("ole32.dll"), "CoInitializeEx"));
        if (initialize != nullptr) {
            initialize(nullptr, 2);  // COINIT_APARTMENTTHREADED
        }
#endif
#if FAULT == MSVC_FAULT_Leaks
        memset(malloc(64), 0, 64);
#elif FAULT == MSVC_FAULT_HeapLeaks
        HeapAlloc(GetProcessHeap(), 0, 64);
#endif
        TwoInts* object = new (memory) TwoInts(static_cast<mp::IMpPinHost*>(pinHost));
        object->addRef();
        *out = object;
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL getBuildInformation(int32_t* version, int32_t capacity, mp::MpChar* buffer) override
    {
        if (version != nullptr) {
            *version = 30000;
        }
        if (buffer == nullptr || capacity <= 0) {
            return mp::MP_RESULT_OK;
        }
        int32_t at = 0;
        for (; at + 1 < capacity && buildText[at] != 0; ++at) {
            buffer[at] = buildText[at];
        }
        buffer[at] = 0;
        return mp::MP_RESULT_OK;
    }
};

Factory* factory = nullptr;
alignas(Factory) unsigned char factoryMemory[sizeof(Factory)];

// Run by the C runtime's _initterm while the DLL is loaded, as a static
// constructor is.
void __cdecl makeFactory()
{
#if FAULT == MSVC_FAULT_StaticConstructor
    *static_cast<volatile int*>(nullptr) = 1;
#endif
    memset(factoryMemory, 0, sizeof(factoryMemory));
    factory = new (factoryMemory) Factory();
}
Initializer initializers[] = {makeFactory};

}  // namespace

#if FAULT == MSVC_FAULT_DelayLoadMissing
// The delay-load helper of Microsoft's delayimp.lib, which the linker calls
// at the first call into a delay-loaded DLL: it loads the DLL, finds the
// function and fills its slot; either missing, it raises the exception
// Microsoft's raises, its DelayLoadInfo the one parameter.
struct DelayDescriptor {
    uint32_t attributes, dllName, module, addressTable, nameTable, boundTable, unloadTable, timeStamp;
};
struct DelayLoadInfo {
    uint32_t size;
    const DelayDescriptor* descriptor;
    void** slot;
    const char* dll;
    int byName;
    const char* name;
    void* module;
    void* function;
    uint32_t lastError;
};

extern "C" void* __stdcall __delayLoadHelper2(const DelayDescriptor* descriptor, void** slot)
{
    char* base = &__ImageBase;
    const auto index = static_cast<uint32_t>(slot - reinterpret_cast<void**>(base + descriptor->addressTable));
    const uint32_t entry = reinterpret_cast<const uint32_t*>(base + descriptor->nameTable)[index];
    DelayLoadInfo info = {
        sizeof(DelayLoadInfo), descriptor, slot, base + descriptor->dllName, 0, nullptr, nullptr, nullptr, 0};
    info.byName = (entry & 0x80000000u) == 0 ? 1 : 0;
    info.name = info.byName != 0 ? base + entry + 2 : reinterpret_cast<const char*>(entry & 0xFFFFu);
    void** module = reinterpret_cast<void**>(base + descriptor->module);
    const uintptr_t argument = reinterpret_cast<uintptr_t>(&info);
    if (*module == nullptr) {
        *module = LoadLibraryA(info.dll);
        if (*module == nullptr) {
            RaiseException(0xC06D007Eu, 0, 1, &argument);
            return nullptr;
        }
    }
    info.module = *module;
    void* function = GetProcAddress(*module, info.name);
    if (function == nullptr) {
        RaiseException(0xC06D007Fu, 0, 1, &argument);
        return nullptr;
    }
    *slot = function;
    return function;
}
#endif

// The entry as the link exports it (/EXPORT:MP_GetFactory=_MP_GetFactory@4,
// as a .def file does), or under the compiler's own name for it: the
// decorated one __declspec(dllexport) exports, or a C++ one (a function of
// a namespace, as one declared without extern "C" is).
#if FAULT == MSVC_FAULT_DecoratedEntry
#pragma comment(linker, "/export:_MP_GetFactory@4")
#endif
#if FAULT == MSVC_FAULT_MangledEntry
namespace entry {
__declspec(dllexport) int32_t MP_CALL MP_GetFactory(void** out)
#else
extern "C" int32_t MP_CALL MP_GetFactory(void** out)
#endif
{
    if (out == nullptr) {
        return mp::MP_RESULT_FAIL;
    }
    *out = static_cast<mp::IMpUnknown*>(factory);
    return mp::MP_RESULT_OK;
}
#if FAULT == MSVC_FAULT_MangledEntry
}  // namespace entry
#endif

#if FAULT == MSVC_FAULT_TlsCallback
// A TLS directory as the runtime's tlssup brings one (the linker takes the
// symbol _tls_used for it), its one callback crashing as the process
// attaches: the loader calls it before the entry point.
namespace {
void __stdcall crashingCallback(void*, unsigned long reason, void*)
{
    if (reason == 1) {  // DLL_PROCESS_ATTACH
        *static_cast<volatile int*>(nullptr) = 1;
    }
}
using TlsCallback = void(__stdcall*)(void*, unsigned long, void*);
TlsCallback tlsCallbacks[] = {crashingCallback, nullptr};
unsigned long tlsIndex = 0;
struct TlsDirectory {
    void* start;
    void* end;
    unsigned long* index;
    TlsCallback* callbacks;
    uint32_t zeroFill;
    uint32_t characteristics;
};
}  // namespace
extern "C" const TlsDirectory _tls_used = {nullptr, nullptr, &tlsIndex, tlsCallbacks, 0, 0};
#endif

// The library's own DllMain, which the runtime's start-up calls once the
// initializers ran.
extern "C" __declspec(noinline) int __stdcall DllMain(void*, unsigned long reason, void*)
{
#if FAULT == MSVC_FAULT_ThreadAttach
    if (reason == 2) {  // DLL_THREAD_ATTACH
        *static_cast<volatile int*>(nullptr) = 1;
    }
#endif
#if FAULT == MSVC_FAULT_DllMain
    if (reason == 1) {
        *static_cast<volatile int*>(nullptr) = 1;
    }
#endif
    (void)reason;
    return 1;
}

// The DLL's entry, as the runtime's start-up code is: the initializers on
// attach, then DllMain, for every notification.
extern "C" int __stdcall DllStartup(void* instance, unsigned long reason, void* reserved)
{
    if (reason == 1) {
#if FAULT == MSVC_FAULT_MissingApiSet
        FooFunction();
#endif
        _initterm(initializers, initializers + 1);
    }
    return DllMain(instance, reason, reserved);
}
