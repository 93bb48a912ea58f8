// The memory the host hands a library, named by the address a crash
// handler is given: inside it, past it, and after its call returned, with
// more blocks made and given back first than the crash handlers' list holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/watch/GuardedMemory.h"

namespace {

using mphost::guardedFault;
using mphost::GuardedMemory;

std::string faultAt(const void* address, size_t offset, bool write)
{
    const char* words = guardedFault(reinterpret_cast<uintptr_t>(address) + offset, write);
    return words != nullptr ? words : "(none)";
}

TEST(GuardedMemory, NamesEachFaultAfterManyBlocksCameAndWent)
{
    // Each block takes an entry of the list while it lives and gives it
    // back when it goes, the first entry included.
    for (int i = 0; i < 600; ++i) {
        GuardedMemory passing("a block that is gone");
        passing.place(16);
        passing.seal();
        passing.retire();
    }
    GuardedMemory value("the value the host delivered");
    const void* start = value.copy(std::vector<uint8_t>(10, 0x41));
    EXPECT_EQ(faultAt(start, 0, true), "wrote into the value the host delivered");
    value.seal();
    EXPECT_EQ(faultAt(start, 9, false), "read the value the host delivered");
    EXPECT_EQ(faultAt(start, 10, false), "read past the value the host delivered");
    EXPECT_EQ(faultAt(start, 10, true), "wrote past the value the host delivered");
    value.retire();
    EXPECT_EQ(faultAt(start, 0, false), "used, after its call had returned, the value the host delivered");
    // Placed again, it is open to its new call.
    const void* again = value.place(4);
    EXPECT_EQ(faultAt(again, 0, true), "wrote into the value the host delivered");
}

// Whatever its size, a block ends right at the inaccessible page: every
// byte of it is the block's, the one after it past it. Sizes one past a
// page, and a page and one less, round their room up.
TEST(GuardedMemory, EndsAtThePageWhateverItsSize)
{
    for (const size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8191}, size_t{12289}}) {
        GuardedMemory memory("out");
        auto* bytes = static_cast<uint8_t*>(memory.place(size));
        bytes[0] = 1;
        bytes[size - 1] = 2;
        EXPECT_EQ(faultAt(bytes, 0, true), "wrote into out") << size;
        EXPECT_EQ(faultAt(bytes, size, true), "wrote past out") << size;
    }
}

// Memory given back stays named as what it was for a while, so that a
// library that keeps a pointer to it is told what it used; the oldest is
// forgotten once 32 more are given back.
TEST(GuardedMemory, NamesABlockGoneUntilMoreAreGone)
{
    uintptr_t address = 0;
    {
        GuardedMemory gone("out");
        address = reinterpret_cast<uintptr_t>(gone.place(8));
    }
    const char* words = guardedFault(address, false);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(std::string(words), "used, after its call had returned, out");
    for (int more = 0; more < 32; ++more) {
        GuardedMemory other("the value the host delivered");
        other.place(8);
    }
    words = guardedFault(address, true);
    EXPECT_TRUE(words == nullptr || std::string(words).find("out") == std::string::npos) << words;
}

}  // namespace
