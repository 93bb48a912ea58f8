// Nothing kept: the sanitizers interpose the thread functions, and own the
// state the ledger shares with the allocation watch, in their builds. The
// build takes this file there instead of Ledger.cpp and Ledger.posix.cpp.
#include "Ledger.h"

namespace mphost::watch {

bool ledgerAvailable()
{
    return false;
}
void acquired(Kind, uint64_t, const char*, const void*)
{}
void released(Kind, uint64_t)
{}
std::string heldText()
{
    return "";
}

}  // namespace mphost::watch
