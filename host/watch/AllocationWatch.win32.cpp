// The allocator of a library watched on Windows: once it is loaded, the
// slots of its import tables (and of the DLLs it brings that are neither
// Windows' own nor a C runtime) for a C runtime's allocator, and for
// kernel32's HeapAlloc, HeapReAlloc and HeapFree, point at functions here
// that forward to the real ones. A C runtime is any of msvcrt.dll (MinGW
// builds), ucrtbase.dll and its api-ms-win-crt-* sets (a /MD build of
// Microsoft's tools), the older msvcr*.dll and their debug builds; each
// runtime a slot leads to has hooks of its own, forwarding to what the slot
// held, since one runtime's free cannot take another's block. A /MT build
// carries its C runtime inside and reaches the heap through HeapAlloc.
//
// The same slots of a C runtime's abort, exit, _exit, quick_exit,
// terminate, _purecall and invalid-parameter reports tell the observer set
// by setRuntimeEndObserver what ends the process, in words, before it
// ends.
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "AllocationWatch.h"
#include "AllocationWatchTable.h"
#include "ImportSlots.h"

namespace mphost::watch {

namespace {

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using Free = void(__cdecl*)(void*);
using Msize = size_t(__cdecl*)(void*);
using Expand = void*(__cdecl*)(void*, size_t);
using Recalloc = void*(__cdecl*)(void*, size_t, size_t);
using AlignedMalloc = void*(__cdecl*)(size_t, size_t);
using AlignedRealloc = void*(__cdecl*)(void*, size_t, size_t);
using AlignedRecalloc = void*(__cdecl*)(void*, size_t, size_t, size_t);
using AlignedMsize = size_t(__cdecl*)(void*, size_t, size_t);
using Ends = void(__cdecl*)();
using EndsWithCode = void(__cdecl*)(int);
using HeapAllocFunction = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFunction = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using HeapFreeFunction = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
using HeapSizeFunction = SIZE_T(WINAPI*)(HANDLE, DWORD, LPCVOID);
using HeapDestroyFunction = BOOL(WINAPI*)(HANDLE);

// What a C runtime's hooks forward to.
enum Function : size_t {
    MallocFunction,
    CallocFunction,
    ReallocFunction,
    FreeFunction,
    MsizeFunction,
    ExpandFunction,
    RecallocFunction,
    AlignedMallocFunction,
    AlignedFreeFunction,
    AlignedReallocFunction,
    AlignedRecallocFunction,
    AlignedMsizeFunction,
    AbortFunction,
    ExitFunction,
    FastExitFunction,
    QuickExitFunction,
    TerminateFunction,
    PurecallFunction,
    InvalidParameterFunction,
    functionCount,
};

// The functions of a C runtime hooked by name, and what each is.
constexpr std::pair<const char*, Function> runtimeImports[] = {
    {"malloc", MallocFunction},
    {"_malloc_base", MallocFunction},
    {"calloc", CallocFunction},
    {"_calloc_base", CallocFunction},
    {"realloc", ReallocFunction},
    {"_realloc_base", ReallocFunction},
    {"free", FreeFunction},
    {"_free_base", FreeFunction},
    {"_msize", MsizeFunction},
    {"_msize_base", MsizeFunction},
    {"_expand", ExpandFunction},
    {"_expand_base", ExpandFunction},
    {"_recalloc", RecallocFunction},
    {"_recalloc_base", RecallocFunction},
    {"_aligned_malloc", AlignedMallocFunction},
    {"_aligned_free", AlignedFreeFunction},
    {"_aligned_realloc", AlignedReallocFunction},
    {"_aligned_recalloc", AlignedRecallocFunction},
    {"_aligned_msize", AlignedMsizeFunction},
    {"abort", AbortFunction},
    {"exit", ExitFunction},
    {"_exit", FastExitFunction},
    {"_Exit", FastExitFunction},
    {"quick_exit", QuickExitFunction},
    {"terminate", TerminateFunction},
    {"_purecall", PurecallFunction},
    {"_invalid_parameter_noinfo", InvalidParameterFunction},
    {"_invalid_parameter_noinfo_noreturn", InvalidParameterFunction},
};

// The C runtimes met, each the module its slots led to; a runtime loaded
// again at the same place keeps its slot, and its functions are taken anew.
constexpr size_t maxRuntimes = 8;
struct Runtime {
    HMODULE module = nullptr;
    char words[64] = "";  // "universal C runtime", "msvcr120.dll"
    void* real[functionCount] = {};
};
Runtime runtimes[maxRuntimes];

void (*endObserver)(const char* what, int exitCode) = nullptr;

// Returns only where no observer is set.
void tellEnd(const char* what, int exitCode)
{
    if (endObserver != nullptr) {
        endObserver(what, exitCode);
    }
}

template <size_t R>
struct Hooks {
    template <typename Target>
    static Target real(Function function)
    {
        return reinterpret_cast<Target>(runtimes[R].real[function]);
    }
    // Abort's exit code, which the runtime's own ending gives too.
    static void ended(const char* called, int exitCode = 3)
    {
        char text[240];
        std::snprintf(text, sizeof(text), "the library called %s (%s)", called, runtimes[R].words);
        tellEnd(text, exitCode);
    }
    static void endedWithCode(const char* function, int code)
    {
        char called[48];
        std::snprintf(called, sizeof(called), "%s(%d)", function, code);
        ended(called, code);
    }

    // A block goes back to this runtime only while it is loaded: a
    // library's runtime may leave with it, its heap with it.
    static void releasePlain(void* block, void* /*context*/)
    {
        if (!allocatorsMayBeGone.load() || moduleAt(runtimes[R].real[FreeFunction]) != nullptr) {
            real<Free>(FreeFunction)(block);
        }
    }
    static void releaseAligned(void* block, void* /*context*/)
    {
        if (!allocatorsMayBeGone.load() || moduleAt(runtimes[R].real[AlignedFreeFunction]) != nullptr) {
            real<Free>(AlignedFreeFunction)(block);
        }
    }
    static constexpr Origin plain = {releasePlain, nullptr};
    static constexpr Origin aligned = {releaseAligned, nullptr};
    static void* allocatePlain(size_t bytes) { return real<Malloc>(MallocFunction)(bytes); }

    static void* __cdecl malloc(size_t size) { return watchedAllocation(size, Fill::Fresh, plain, allocatePlain); }
    static void* __cdecl calloc(size_t count, size_t size)
    {
        if (size != 0 && count > SIZE_MAX / size) {
            errno = ENOMEM;
            return nullptr;
        }
        return watchedAllocation(count * size, Fill::Zero, plain,
                                 [](size_t bytes) { return real<Calloc>(CallocFunction)(1, bytes); });
    }
    static void* __cdecl realloc(void* block, size_t size)
    {
        return watchedReallocation(block, size, true, false, plain, allocatePlain,
                                   [](void* old, size_t bytes) { return real<Realloc>(ReallocFunction)(old, bytes); });
    }
    static void* __cdecl recalloc(void* block, size_t count, size_t size)
    {
        if (size != 0 && count > SIZE_MAX / size) {
            errno = ENOMEM;
            return nullptr;
        }
        return watchedReallocation(block, count * size, true, true, plain, allocatePlain, [](void* old, size_t bytes) {
            return real<Recalloc>(RecallocFunction)(old, 1, bytes);
        });
    }
    static void __cdecl free(void* block)
    {
        watchedFree(block, [](void* pointer) { real<Free>(FreeFunction)(pointer); });
    }
    // The sizes asked for: a correct library that uses all it is told it
    // has stays inside its guards.
    static size_t __cdecl msize(void* block)
    {
        Held held;
        return watch::held(block, held) ? held.size : real<Msize>(MsizeFunction)(block);
    }
    static void* __cdecl expand(void* block, size_t size)
    {
        Held held;
        if (!watch::held(block, held)) {
            return real<Expand>(ExpandFunction)(block, size);
        }
        if (size > held.capacity) {
            errno = ENOMEM;
            return nullptr;
        }
        resize(block, size);
        return block;
    }
    static void* __cdecl alignedMalloc(size_t size, size_t alignment)
    {
        return watchedAllocation(
            size, Fill::Fresh, aligned,
            [alignment](size_t bytes) { return real<AlignedMalloc>(AlignedMallocFunction)(bytes, alignment); },
            alignment);
    }
    static void* __cdecl alignedRealloc(void* block, size_t size, size_t alignment)
    {
        return watchedReallocation(
            block, size, true, false, aligned,
            [alignment](size_t bytes) { return real<AlignedMalloc>(AlignedMallocFunction)(bytes, alignment); },
            [alignment](void* old, size_t bytes) {
                return real<AlignedRealloc>(AlignedReallocFunction)(old, bytes, alignment);
            },
            alignment);
    }
    static void* __cdecl alignedRecalloc(void* block, size_t count, size_t size, size_t alignment)
    {
        if (size != 0 && count > SIZE_MAX / size) {
            errno = ENOMEM;
            return nullptr;
        }
        return watchedReallocation(
            block, count * size, true, true, aligned,
            [alignment](size_t bytes) { return real<AlignedMalloc>(AlignedMallocFunction)(bytes, alignment); },
            [alignment](void* old, size_t bytes) {
                return real<AlignedRecalloc>(AlignedRecallocFunction)(old, 1, bytes, alignment);
            },
            alignment);
    }
    static void __cdecl alignedFree(void* block)
    {
        watchedFree(block, [](void* pointer) { real<Free>(AlignedFreeFunction)(pointer); });
    }
    static size_t __cdecl alignedMsize(void* block, size_t alignment, size_t offset)
    {
        Held held;
        return watch::held(block, held) ? held.size
                                        : real<AlignedMsize>(AlignedMsizeFunction)(block, alignment, offset);
    }
    static void __cdecl abort()
    {
        ended("abort()");
        real<Ends>(AbortFunction)();
    }
    static void __cdecl exit(int code)
    {
        endedWithCode("exit", code);
        real<EndsWithCode>(ExitFunction)(code);
    }
    static void __cdecl fastExit(int code)
    {
        endedWithCode("_exit", code);
        real<EndsWithCode>(FastExitFunction)(code);
    }
    static void __cdecl quickExit(int code)
    {
        endedWithCode("quick_exit", code);
        real<EndsWithCode>(QuickExitFunction)(code);
    }
    static void __cdecl terminate()
    {
        ended("std::terminate(), as an exception thrown where none may leave does");
        real<Ends>(TerminateFunction)();
    }
    static int __cdecl purecall()
    {
        ended("a pure virtual function: an object used while it was built or destroyed, or after");
        return reinterpret_cast<int(__cdecl*)()>(runtimes[R].real[PurecallFunction])();
    }
    static void __cdecl invalidParameter()
    {
        ended("its runtime's invalid-parameter report: a C runtime function given a null pointer, a bad handle "
              "or a buffer too small, or a checked iterator or index out of range");
        real<Ends>(InvalidParameterFunction)();
    }

    static inline void* const watched[functionCount] = {
        reinterpret_cast<void*>(malloc),
        reinterpret_cast<void*>(calloc),
        reinterpret_cast<void*>(realloc),
        reinterpret_cast<void*>(free),
        reinterpret_cast<void*>(msize),
        reinterpret_cast<void*>(expand),
        reinterpret_cast<void*>(recalloc),
        reinterpret_cast<void*>(alignedMalloc),
        reinterpret_cast<void*>(alignedFree),
        reinterpret_cast<void*>(alignedRealloc),
        reinterpret_cast<void*>(alignedRecalloc),
        reinterpret_cast<void*>(alignedMsize),
        reinterpret_cast<void*>(abort),
        reinterpret_cast<void*>(exit),
        reinterpret_cast<void*>(fastExit),
        reinterpret_cast<void*>(quickExit),
        reinterpret_cast<void*>(terminate),
        reinterpret_cast<void*>(purecall),
        reinterpret_cast<void*>(invalidParameter),
    };
};

template <size_t... R>
std::array<void* const*, sizeof...(R)> hooksOf(std::index_sequence<R...> /*runtimes*/)
{
    return {Hooks<R>::watched...};
}
const std::array<void* const*, maxRuntimes> runtimeHooks = hooksOf(std::make_index_sequence<maxRuntimes>());

// What each runtime's blocks go back through.
struct RuntimeOrigins {
    Origin plain;
    Origin aligned;
};
template <size_t... R>
std::array<RuntimeOrigins, sizeof...(R)> originsOf(std::index_sequence<R...> /*runtimes*/)
{
    return {RuntimeOrigins{Hooks<R>::plain, Hooks<R>::aligned}...};
}
const std::array<RuntimeOrigins, maxRuntimes> runtimeOrigins = originsOf(std::make_index_sequence<maxRuntimes>());

// kernel32's own heap functions, which the hooks forward to.
template <typename Function>
Function kernel32(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}
const auto realHeapAlloc = kernel32<HeapAllocFunction>("HeapAlloc");
const auto realHeapReAlloc = kernel32<HeapReAllocFunction>("HeapReAlloc");
const auto realHeapFree = kernel32<HeapFreeFunction>("HeapFree");
const auto realHeapSize = kernel32<HeapSizeFunction>("HeapSize");
const auto realHeapDestroy = kernel32<HeapDestroyFunction>("HeapDestroy");

void releaseToHeap(void* block, void* heap)
{
    realHeapFree(static_cast<HANDLE>(heap), 0, block);
}

LPVOID WINAPI watchedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    return watchedAllocation(size, (flags & HEAP_ZERO_MEMORY) != 0 ? Fill::Zero : Fill::Fresh, {releaseToHeap, heap},
                             [&](size_t bytes) { return realHeapAlloc(heap, flags, bytes); });
}

// A size of 0 is a block of 0 bytes here, not a free.
LPVOID WINAPI watchedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size)
{
    Held held;
    if ((flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0 && watch::held(block, held)) {
        if (size > held.capacity) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        resize(block, size);
        return block;
    }
    return watchedReallocation(
        block, size, false, (flags & HEAP_ZERO_MEMORY) != 0, {releaseToHeap, heap},
        [&](size_t bytes) { return realHeapAlloc(heap, flags & ~DWORD{HEAP_REALLOC_IN_PLACE_ONLY}, bytes); },
        [&](void* old, size_t bytes) { return realHeapReAlloc(heap, flags, old, bytes); });
}

BOOL WINAPI watchedHeapFree(HANDLE heap, DWORD flags, LPVOID block)
{
    BOOL freed = TRUE;
    watchedFree(block, [&](void* pointer) { freed = realHeapFree(heap, flags, pointer); });
    return freed;
}

SIZE_T WINAPI watchedHeapSize(HANDLE heap, DWORD flags, LPCVOID block)
{
    Held held;
    return watch::held(block, held) ? held.size : realHeapSize(heap, flags, block);
}

// The blocks of a destroyed heap are gone with it.
BOOL WINAPI watchedHeapDestroy(HANDLE heap)
{
    forget({releaseToHeap, heap}, true);
    return realHeapDestroy(heap);
}

const std::pair<const char*, void*> heapImports[] = {
    {"HeapAlloc", reinterpret_cast<void*>(watchedHeapAlloc)},
    {"HeapReAlloc", reinterpret_cast<void*>(watchedHeapReAlloc)},
    {"HeapFree", reinterpret_cast<void*>(watchedHeapFree)},
    {"HeapSize", reinterpret_cast<void*>(watchedHeapSize)},
    {"HeapDestroy", reinterpret_cast<void*>(watchedHeapDestroy)},
};

// The DLLs that hold the heap functions.
bool isHeapDll(const std::string& dll)
{
    return dll == "kernel32.dll" || dll.rfind("api-ms-win-core-heap-", 0) == 0;
}

// The place of the runtime that implements `function`, or maxRuntimes
// when there is none or every place is taken.
size_t runtimeFor(void* function)
{
    const HMODULE module = moduleAt(function);
    for (size_t r = 0; module != nullptr && r < maxRuntimes; ++r) {
        if (runtimes[r].module == nullptr) {
            runtimes[r].module = module;
            const std::string file = moduleFileName(module);
            std::snprintf(runtimes[r].words, sizeof(runtimes[r].words), "%s",
                          file == "ucrtbase.dll" ? "universal C runtime"
                          : file == "msvcrt.dll" ? "msvcrt.dll, Windows' own C runtime"
                                                 : file.c_str());
        }
        if (runtimes[r].module == module) {
            return r;
        }
    }
    return maxRuntimes;
}

// Points one import slot at its hook, if it has one.
void hookSlot(const std::string& dll, const char* function, IMAGE_THUNK_DATA* slot)
{
    if (isHeapDll(dll)) {
        for (const auto& [name, watched] : heapImports) {
            if (std::strcmp(function, name) == 0) {
                pointSlot(slot, watched);
            }
        }
        return;
    }
    if (!isCRuntime(dll)) {
        return;
    }
    for (const auto& [name, which] : runtimeImports) {
        if (std::strcmp(function, name) != 0) {
            continue;
        }
        auto* real = reinterpret_cast<void*>(slot->u1.Function);
        if (moduleAt(real) == GetModuleHandleW(nullptr)) {
            return;  // hooked already
        }
        const size_t r = runtimeFor(real);
        if (r < maxRuntimes) {
            runtimes[r].real[which] = real;
            pointSlot(slot, runtimeHooks[r][which]);
        }
        return;
    }
}

}  // namespace

void* mapPages(size_t size)
{
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void* reservePages(size_t size)
{
    return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

bool openPages(void* start, size_t size)
{
    return VirtualAlloc(start, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// Decommitted: inaccessible, and zero when committed again.
void closePages(void* start, size_t size)
{
    VirtualFree(start, size, MEM_DECOMMIT);
}

bool threadRunning(uint64_t thread)
{
    const HANDLE handle = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(thread));
    if (handle == nullptr) {
        return false;
    }
    DWORD code = 0;
    const bool running = GetExitCodeThread(handle, &code) && code == STILL_ACTIVE;
    CloseHandle(handle);
    return running;
}

void watchLibrary(void* module)
{
    forEachImportSlot(static_cast<HMODULE>(module),
                      [](const std::string& dll, const char* function, IMAGE_THUNK_DATA* slot) {
                          hookSlot(dll, function, slot);
                          hookWatchedSlot(dll, function, slot);
                      });
    allocatorsMayBeGone.store(false);
}

void libraryUnloaded()
{
    for (size_t r = 0; r < maxRuntimes; ++r) {
        const void* free = runtimes[r].real[FreeFunction];
        if (runtimes[r].module != nullptr && free != nullptr && moduleAt(free) == nullptr) {
            forget(runtimeOrigins[r].plain, false);
            forget(runtimeOrigins[r].aligned, false);
        }
    }
}

void setRuntimeEndObserver(void (*observer)(const char* what, int exitCode))
{
    endObserver = observer;
}

}  // namespace mphost::watch
