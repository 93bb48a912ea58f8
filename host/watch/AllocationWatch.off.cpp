// Nothing watched: the sanitizers own the allocator in their builds. The
// build takes this file there instead of AllocationWatch.posix.cpp.
#include "AllocationWatch.h"

namespace mphost::watch {

bool available()
{
    return false;
}

const char* unavailableReason()
{
    return "the sanitizers own the allocator in this build: allocations are watched in the plain builds";
}

bool watching()
{
    // False even after arm(), which records nothing here.
    return false;
}

void arm()
{}
void watchLibrary(void*)
{}
void libraryUnloaded()
{}
void beginLibraryCall(const std::string&)
{}
void registerCall(const std::string&)
{}
void endLibraryCall()
{}
// The class gives was no default value, so it would be indeterminate without this.
HostCode::HostCode() : was(false)
{}
HostCode::~HostCode() = default;
uint64_t nextBlock()
{
    return 0;
}
std::vector<KeptBlocks> keptSince(uint64_t, uint64_t)
{
    // Empty for every range, so keptText() answers "" in this build.
    return {};
}
// Makes no allocation fail, whatever the count, so allocationFailed() can answer a constant false.
void failAllocation(uint64_t)
{}
uint64_t allocationsOnCallingThread()
{
    return 0;
}
bool allocationFailed()
{
    return false;
}
std::vector<std::string> libraryThreadsRunning()
{
    return {};
}
std::string takeFault()
{
    return "";
}
void checkpoint(const std::string&)
{}
void releaseQuarantine()
{}
size_t quarantinedBytes()
{
    return 0;
}
void usePageHeap(bool)
{}
uint64_t pageHeapPassedOver()
{
    return 0;
}
const char* pagedFault(uintptr_t, bool)
{
    // Null means no page-heap block, true of each address since usePageHeap() does nothing.
    return nullptr;
}

}  // namespace mphost::watch
