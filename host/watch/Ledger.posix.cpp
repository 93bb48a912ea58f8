// The ledger's functions, interposed in mphost's executable as the
// allocator is: the dynamic linker binds every library's calls of them to
// these, which tell the ledger and forward to the C library's own. The
// sanitized builds take Ledger.off.cpp instead.
#include <pthread.h>

#include "../base/NextDefinition.h"
#include "Ledger.h"

namespace mphost::watch {

bool ledgerAvailable()
{
    return true;
}

bool codeStaysLoaded(const void*)
{
    return false;
}

// The dynamic linker binds every library's calls to the interposed
// functions, from the library's first instruction on.
void watchLoads(const std::wstring&)
{}

}  // namespace mphost::watch

extern "C" {

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*))
{
    static const auto real = mphost::nextDefinition<int (*)(pthread_key_t*, void (*)(void*))>("pthread_key_create");
    const int made = real(key, destructor);
    if (made == 0) {
        mphost::watch::acquired(mphost::watch::ThreadSlot, *key, "pthread_key_create",
                                reinterpret_cast<const void*>(destructor));
    }
    return made;
}

int pthread_key_delete(pthread_key_t key)
{
    static const auto real = mphost::nextDefinition<int (*)(pthread_key_t)>("pthread_key_delete");
    const int deleted = real(key);
    if (deleted == 0) {
        mphost::watch::released(mphost::watch::ThreadSlot, key);
    }
    return deleted;
}

}  // extern "C"
