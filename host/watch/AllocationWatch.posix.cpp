// The C allocator and pthread_create, interposed in mphost's executable:
// the dynamic linker binds every library's calls of them (the library's,
// its shared C++ runtime's) to these, which forward to the C library's own.
// The build takes this file for the plain POSIX builds, the sanitized ones
// AllocationWatch.off.cpp.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "AllocationWatch.h"
#include "AllocationWatchTable.h"

// The C library's own allocator, exported under these names for wrappers.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace mphost::watch {

namespace {

struct Launch {
    void* (*start)(void*);
    void* argument;
    uint32_t call;  // what started it
};

void* launchLibraryThread(void* launch)
{
    const Launch what = *static_cast<Launch*>(launch);
    __libc_free(launch);
    registerLibraryThread(static_cast<uint64_t>(syscall(SYS_gettid)), what.call);
    return what.start(what.argument);
}

}  // namespace

void* mapPages(size_t size)
{
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void* reservePages(size_t size)
{
    void* pages = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

bool openPages(void* start, size_t size)
{
    return mprotect(start, size, PROT_READ | PROT_WRITE) == 0;
}

// Given back to the system and inaccessible; zero when opened again.
void closePages(void* start, size_t size)
{
    madvise(start, size, MADV_DONTNEED);
    mprotect(start, size, PROT_NONE);
}

bool threadRunning(uint64_t thread)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%llu", static_cast<unsigned long long>(thread));
    return access(path, F_OK) == 0;
}

// Libraries bind to the allocator of the executable by themselves, which
// stays.
void watchLibrary(void*)
{}
void libraryUnloaded()
{}

}  // namespace mphost::watch

using mphost::watch::Fill;
using mphost::watch::tracking;
using mphost::watch::watchedAllocation;
using mphost::watch::watchedFree;
using mphost::watch::watchedReallocation;

namespace {

void releaseToLibc(void* block, void* /*context*/)
{
    __libc_free(block);
}

// The C library's own, found before any library is loaded.
const auto libcUsableSize = reinterpret_cast<size_t (*)(void*)>(dlsym(RTLD_NEXT, "malloc_usable_size"));

// The allocator's own slack past what was asked is guarded too.
size_t usableOfLibc(void* block, size_t asked)
{
    return libcUsableSize != nullptr ? libcUsableSize(block) : asked;
}

const mphost::watch::Origin libc = {releaseToLibc, nullptr, usableOfLibc};

}  // namespace

extern "C" {

void* malloc(size_t size)
{
    return watchedAllocation(size, Fill::Fresh, libc, [](size_t bytes) { return __libc_malloc(bytes); });
}

void* calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return watchedAllocation(count * size, Fill::Zero, libc, [](size_t bytes) { return __libc_calloc(1, bytes); });
}

void* realloc(void* block, size_t size)
{
    return watchedReallocation(
        block, size, true, false, libc, [](size_t bytes) { return __libc_malloc(bytes); },
        [](void* old, size_t bytes) { return __libc_realloc(old, bytes); });
}

void* reallocarray(void* block, size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, count * size);
}

void free(void* block)
{
    watchedFree(block, [](void* pointer) { __libc_free(pointer); });
}

// The size asked for, for a block of the library's: a correct library that
// uses all it is told it has stays inside its guards.
size_t malloc_usable_size(void* block)
{
    mphost::watch::Held held;
    if (block != nullptr && mphost::watch::held(block, held)) {
        return held.size;
    }
    return block == nullptr || libcUsableSize == nullptr ? 0 : libcUsableSize(block);
}

void* memalign(size_t alignment, size_t size)
{
    return watchedAllocation(
        size, Fill::Fresh, libc, [alignment](size_t bytes) { return __libc_memalign(alignment, bytes); }, alignment);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* block = memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    *out = block;
    return 0;
}

void* valloc(size_t size)
{
    return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(size_t size)
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!tracking()) {
        return create(thread, attributes, start, argument);
    }
    auto* launch = static_cast<mphost::watch::Launch*>(__libc_malloc(sizeof(mphost::watch::Launch)));
    if (launch == nullptr) {
        return EAGAIN;
    }
    *launch = {start, argument,
               mphost::watch::current.libraryThread ? mphost::watch::libraryThreadCall
                                                    : mphost::watch::currentCall.load()};
    const int started = create(thread, attributes, mphost::watch::launchLibraryThread, launch);
    if (started != 0) {
        __libc_free(launch);
    }
    return started;
}

}  // extern "C"
