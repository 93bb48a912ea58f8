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
    return false;
}

void arm()
{}
void watchLibrary(void*)
{}
void beginLibraryCall(const std::string&)
{}
void endLibraryCall()
{}
HostCode::HostCode() : was(false)
{}
HostCode::~HostCode() = default;
uint64_t nextBlock()
{
    return 0;
}
std::vector<KeptBlocks> keptSince(uint64_t, uint64_t)
{
    return {};
}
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

}  // namespace mphost::watch
