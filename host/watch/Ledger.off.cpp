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
bool released(Kind, uint64_t)
{
    return false;
}
bool holds(Kind, uint64_t)
{
    return false;
}
void misused(const std::string&)
{}
void keptItself(const std::string&)
{}
std::vector<std::string> filesKeepingThemselves()
{
    return {};
}
std::string takeMisuse()
{
    return "";
}
void watchLoads(const std::wstring&)
{}
std::string heldText()
{
    return "";
}
std::string everythingHeldText()
{
    return "";
}
uint64_t nextEntry()
{
    return 0;
}
std::string keptInWindow(uint64_t, uint64_t)
{
    return "";
}

}  // namespace mphost::watch
