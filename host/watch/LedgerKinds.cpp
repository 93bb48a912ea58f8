// The kinds of resource the ledger keeps: a row each, in the order of Kind.
#include "Ledger.h"

namespace mphost::watch {

const ResourceKind resourceKinds[kindCount] = {
    {"thread-local slot", "thread-local slots",
     "a process has a fixed number of them (1088 under Windows, 1024 natively), and the destructor or callback left "
     "in one runs when a thread ends, in code that is gone once the library is",
     "free each slot the library made before it unloads (pthread_key_delete; TlsFree and FlsFree under Windows)"},
};

}  // namespace mphost::watch
