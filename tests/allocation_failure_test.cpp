// Running out of memory inside the library: every allocation made by a text
// delivery, a text assignment inside a handler, and a module's creation is
// made to fail in turn. Each call must answer MP_RESULT_FAIL without letting
// an exception out, keep the pins' previous values, skip the handler's later
// steps, and leak nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "frame/MpFactory.h"
#include "interfaces/IMpPinHost.h"
#include "interfaces/IMpUserInterface.h"
#include "modules/OlkCopyGui.h"
#include "modules/OlkTxmemory2Gui.h"
#include "modules/OlkTxmemoryGui.h"

// The allocation hook: counts live blocks and fails the Nth allocation once
// armed.
namespace {
// Set to zero before any static constructor runs, so allocations made that early are counted
// correctly too. The counters are not atomic: only one thread may allocate while these tests
// measure.
long liveBlocks = 0;
// Counts attempts, failed ones included, and never goes down, so the difference of two readings is
// the number of attempts between them.
long allocationsSeen = 0;
long failAtAllocation = 0;  // 0: never fail

// An attempt is counted before it is compared, and only the one with the armed number throws. With
// 120 seen and failAtAllocation at 122, attempt 121 gets a block, 122 throws and 123 gets a block
// again, so code that cleans up after the failure can still allocate.
void* allocate(std::size_t size)
{
    ++allocationsSeen;
    if (failAtAllocation != 0 && allocationsSeen == failAtAllocation) {
        throw std::bad_alloc();
    }
    // malloc may answer null for 0 bytes, but operator new must not, so an empty request takes 1
    // byte.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    ++liveBlocks;
    return block;
}

// Deleting null is legal and allocate never returned it, so it must not lower the count.
void deallocate(void* block) noexcept
{
    if (block != nullptr) {
        --liveBlocks;
        std::free(block);
    }
}
}  // namespace

// Replaces the global operators for the whole test program, library code linked into it included.
// The new and delete forms belong together: a block from malloc has to come back through free, and
// each one counted up has to be counted down.
void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
// The nothrow forms turn the injected failure into null, which their callers test for; an
// exception leaving a noexcept function would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept
{
    deallocate(block);
}
void operator delete[](void* block) noexcept
{
    deallocate(block);
}
// The compiler may pick the sized forms for a delete; free needs no size, so it is ignored.
void operator delete(void* block, std::size_t) noexcept
{
    deallocate(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    deallocate(block);
}

namespace {

// Records transmissions without allocating, so that only the library's own
// allocations are counted and failed.
class FixedRecordingHost final : public mp::IMpPinHost {
public:
    // The bytes themselves are not kept. A text is recognised by its length: u"old" is 6 bytes,
    // longText 600.
    struct Sent {
        int32_t pinId;
        int32_t size;
    };

    // Adds no reference, as addRef and release only answer a fixed 1. The host is a local of the
    // test and must outlive the module, which keeps this pointer.
    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        *out = mp::sameGuid(*iid, mp::MP_IID_PIN_HOST) ? static_cast<mp::IMpPinHost*>(this) : nullptr;
        return *out != nullptr ? mp::MP_RESULT_OK : mp::MP_RESULT_UNSUPPORTED;
    }
    int32_t MP_CALL addRef() override { return 1; }
    int32_t MP_CALL release() override { return 1; }
    int32_t MP_CALL transmitPin(int32_t pinId, int32_t size, const void*, int32_t) override
    {
        // A transmission past the 64th is dropped but still answered with OK; growing the list
        // would allocate inside the measured call.
        if (count < capacity) {
            sent[count++] = {pinId, size};
        }
        return mp::MP_RESULT_OK;
    }

    // Allocates its result, so call it only while failAtAllocation is 0; otherwise it could take
    // the failure meant for the library.
    std::vector<std::pair<int32_t, int32_t>> list() const
    {
        std::vector<std::pair<int32_t, int32_t>> result;
        for (int i = 0; i < count; ++i) {
            result.emplace_back(sent[i].pinId, sent[i].size);
        }
        return result;
    }

    static constexpr int capacity = 64;
    Sent sent[capacity] = {};
    int count = 0;
};

using SentList = std::vector<std::pair<int32_t, int32_t>>;

// The caller owns the one reference and gives it back with release. EXPECT is used because ASSERT
// returns without a value, which a function with a result does not allow.
mp::IMpUserInterface* create(const std::u16string& id, FixedRecordingHost& host)
{
    void* out = nullptr;
    EXPECT_EQ(getFactory().createModuleInstance(id.c_str(), mp::MP_KIND_GUI, &host, &out), mp::MP_RESULT_OK);
    return static_cast<mp::IMpUserInterface*>(static_cast<mp::IMpUnknown*>(out));
}

// The size is in bytes and leaves out the terminator: the 3 units of u"old" are delivered as 6.
int32_t deliverText(mp::IMpUserInterface* object, int32_t pinId, const std::u16string& text)
{
    return object->deliverPinValue(pinId, 0, static_cast<int32_t>(text.size() * 2), text.data());
}

int32_t deliverInt(mp::IMpUserInterface* object, int32_t pinId, int32_t value)
{
    return object->deliverPinValue(pinId, 0, 4, &value);
}

int32_t deliverTrue(mp::IMpUserInterface* object, int32_t pinId)
{
    const uint8_t on = 1;
    return object->deliverPinValue(pinId, 0, 1, &on);
}

const std::u16string longText(300, u'L');  // beyond any in-place capacity

using Memory = OlkTxmemoryGui::PinNumber;
using Memory2 = OlkTxmemory2Gui::PinNumber;
using Copy = OlkCopyGui::PinNumber;

// The three functions run in member order on one fresh module, with the hook armed only around
// call. The host's list is compared after call, emptied, and compared again after afterward.
struct Scenario {
    const char* name;
    const mp::MpChar* moduleId;
    std::function<void(mp::IMpUserInterface*)> setUp;      // not failed
    std::function<int32_t(mp::IMpUserInterface*)> call;    // every allocation in here fails in turn
    std::function<void(mp::IMpUserInterface*)> afterward;  // not failed: shows what the pins hold
    SentList sentByFailedCall;                             // nothing, or the steps before the failure
    SentList sentAfterward;
};

// The lists give pin number and byte size in the order of the handler's steps. A pin assigned the
// value it already holds is not sent, so a missing entry tells as much as a present one.
const Scenario scenarios[] = {
    {"TextDelivery",
     OlkTxmemoryGui::uniqueId,
     [](mp::IMpUserInterface* m) {
         // These 8 units make the 16 bytes expected from the later store. Had the failed delivery
         // replaced them with longText, the store would send 600.
         deliverText(m, Memory::liveText, u"previous");
         deliverInt(m, Memory::selector, 0);
         deliverTrue(m, Memory::storeTrigger);
     },
     [](mp::IMpUserInterface* m) { return deliverText(m, Memory::liveText, longText); },
     [](mp::IMpUserInterface* m) { m->announcePinUpdate(Memory::storeTrigger, 0); },  // stores what it holds
     {},
     {{Memory::storedText0, 16}}},
    {"StoreAssignsText",
     OlkTxmemoryGui::uniqueId,
     [](mp::IMpUserInterface* m) {
         deliverText(m, Memory::liveText, longText);
         deliverInt(m, Memory::selector, 1);
         deliverTrue(m, Memory::storeTrigger);
         deliverTrue(m, Memory::recallTrigger);
         deliverText(m, Memory::storedText1, u"old");
     },
     [](mp::IMpUserInterface* m) { return m->announcePinUpdate(Memory::storeTrigger, 0); },
     [](mp::IMpUserInterface* m) {
         // With the working text emptied, the recall is a change whichever text the stored pin
         // holds: 6 bytes for "old", 600 if the failed store had gone through.
         deliverText(m, Memory::liveText, u"");
         m->announcePinUpdate(Memory::recallTrigger, 0);  // recalls what the stored text holds
     },
     {},
     {{Memory::liveText, 6}}},
    {"RecallIntoMemory2Target",
     OlkTxmemory2Gui::uniqueId,
     [](mp::IMpUserInterface* m) {
         deliverText(m, Memory2::storedText2, longText);
         deliverText(m, Memory2::recallTarget, u"kept");
         deliverInt(m, Memory2::selector, 2);
         deliverTrue(m, Memory2::recallTrigger);
     },
     [](mp::IMpUserInterface* m) { return m->announcePinUpdate(Memory2::recallTrigger, 0); },
     [](mp::IMpUserInterface* m) {
         deliverText(m, Memory2::storeSource, u"");
         // Nothing has filled the first stored text, so recalling it sends size 0, and only
         // because the target still holds some text. The store trigger is delivered but not
         // announced, so no store runs.
         deliverInt(m, Memory2::selector, 0);
         deliverTrue(m, Memory2::storeTrigger);
         m->announcePinUpdate(Memory2::recallTrigger, 0);  // the empty first text over what the target holds
     },
     {},
     {{Memory2::recallTarget, 0}}},
    {"CopyTextStepFirst",
     OlkCopyGui::uniqueId,
     [](mp::IMpUserInterface* m) {
         deliverText(m, Copy::copySource, longText);
         // The values 3 to 6 differ from what the fresh held pins hold, so a full copy sends all
         // four. Had the failed copy already assigned one, the second copy would leave it out of
         // the list. pastedFlag is false from the start and is not sent.
         for (int32_t i = 0; i < 4; ++i) {
             deliverInt(m, Copy::liveValue0 + i, i + 3);
         }
         deliverInt(m, Copy::command, OlkCopyGui::Command::copy);
     },
     [](mp::IMpUserInterface* m) { return m->announcePinUpdate(Copy::command, 0); },
     [](mp::IMpUserInterface* m) { m->announcePinUpdate(Copy::command, 0); },  // the whole copy, nothing before
     {},
     {{Copy::heldText, 600},
      {Copy::heldValue0, 4},
      {Copy::heldValue1, 4},
      {Copy::heldValue2, 4},
      {Copy::heldValue3, 4}}},
    {"PasteTextStepFirst",
     OlkCopyGui::uniqueId,
     [](mp::IMpUserInterface* m) {
         deliverText(m, Copy::heldText, longText);
         for (int32_t i = 0; i < 4; ++i) {
             // The values 11 to 14 likewise show each paste as a change. Here pastedFlag goes from
             // false to true, which adds the last entry of 1 byte.
             deliverInt(m, Copy::heldValue0 + i, i + 11);
         }
         deliverInt(m, Copy::command, OlkCopyGui::Command::paste);
     },
     [](mp::IMpUserInterface* m) { return m->announcePinUpdate(Copy::command, 0); },
     [](mp::IMpUserInterface* m) { m->announcePinUpdate(Copy::command, 0); },
     {},
     {{Copy::pasteTarget, 600},
      {Copy::liveValue0, 4},
      {Copy::liveValue1, 4},
      {Copy::liveValue2, 4},
      {Copy::liveValue3, 4},
      {Copy::pastedFlag, 1}}},
};

// Test names and failure messages show the scenario by its name.
void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class AllocationFailure : public ::testing::TestWithParam<Scenario> {};

}  // namespace

// One run without failures counts the call's allocations; then each of them fails once, on a new
// module every time. This needs the call to allocate the same number of times after the same
// set-up.
TEST_P(AllocationFailure, EveryAllocationFailsInTurnAndIsSurvived)
{
    const Scenario& scenario = GetParam();
    const std::u16string id(scenario.moduleId);

    // How many allocations the call makes when nothing fails.
    long allocations = 0;
    {
        FixedRecordingHost host;
        mp::IMpUserInterface* module = create(id, host);
        scenario.setUp(module);
        // Read after creation and set-up, so that only the call's own allocations are counted.
        const long before = allocationsSeen;
        ASSERT_EQ(scenario.call(module), mp::MP_RESULT_OK);
        allocations = allocationsSeen - before;
        module->release();
    }
    ASSERT_GE(allocations, 1) << "the call allocates nothing, so nothing can fail";

    for (long failing = 1; failing <= allocations; ++failing) {
        SCOPED_TRACE(::testing::Message() << "allocation " << failing << " of " << allocations);
        // Read before the host and module exist and compared after both are gone, so a block left
        // by creation, set-up, the failed call or release shows up.
        const long blocksBefore = liveBlocks;
        {
            FixedRecordingHost host;
            mp::IMpUserInterface* module = create(id, host);
            scenario.setUp(module);
            // Armed last before the call and disarmed right after it, since the checks, the lists
            // and afterward may allocate themselves.
            failAtAllocation = allocationsSeen + failing;
            int32_t result = 0;
            EXPECT_NO_THROW(result = scenario.call(module));
            failAtAllocation = 0;
            EXPECT_EQ(result, mp::MP_RESULT_FAIL);
            EXPECT_EQ(host.list(), scenario.sentByFailedCall);
            // Forgets what the failed call sent, so the next list shows only afterward's
            // transmissions.
            host.count = 0;
            scenario.afterward(module);
            EXPECT_EQ(host.list(), scenario.sentAfterward);
            module->release();
        }
        EXPECT_EQ(liveBlocks, blocksBefore) << "blocks leaked";
    }
    std::printf("%s: %ld allocation failures injected and survived\n", scenario.name, allocations);
}

// The scenario's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Library, AllocationFailure, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(AllocationFailureOnCreation, EveryAllocationOfEveryModuleFailsInTurn)
{
    ASSERT_FALSE(getFactory().registrationTable().empty());
    for (const auto& registration : getFactory().registrationTable()) {
        const std::u16string& id = registration.first;
        // Narrows unit by unit, which is right for ASCII ids only; the result is used just in
        // messages.
        const std::string name(id.begin(), id.end());
        FixedRecordingHost host;
        long allocations = 0;
        {
            // The count also takes in the release and the check inside create. The loop relies on
            // those allocating nothing: an extra one would arm a failure that creation never
            // reaches, and the answer would be OK.
            const long before = allocationsSeen;
            create(id, host)->release();
            allocations = allocationsSeen - before;
        }
        for (long failing = 1; failing <= allocations; ++failing) {
            const long blocksBefore = liveBlocks;
            // Starts as a non-null pointer, so finding null afterwards proves that the failing
            // factory call wrote it.
            void* out = &host;
            failAtAllocation = allocationsSeen + failing;
            int32_t result = 0;
            EXPECT_NO_THROW(result = getFactory().createModuleInstance(id.c_str(), mp::MP_KIND_GUI, &host, &out));
            failAtAllocation = 0;
            EXPECT_EQ(result, mp::MP_RESULT_FAIL) << name << ", allocation " << failing;
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(liveBlocks, blocksBefore) << name << ": blocks leaked";
        }
        std::printf("creating %s: %ld allocation failures injected and survived\n", name.c_str(), allocations);
    }
}

// The build text is made on each call; without memory for it the caller's
// buffer holds the empty text and nothing beyond its first unit is written.
TEST(AllocationFailureOnBuildInformation, TheBufferHoldsTheEmptyText)
{
    mp::MpChar buffer[40];
    int32_t version = 0;
    long allocations = 0;
    {
        // Counted once with capacity 40 and used for all four capacities, so the number of
        // allocations must not depend on the capacity.
        const long before = allocationsSeen;
        ASSERT_EQ(getFactory().getBuildInformation(&version, 40, buffer), mp::MP_RESULT_OK);
        allocations = allocationsSeen - before;
    }
    // With a count of 0 the loop would not run and the test would pass without checking anything.
    ASSERT_GE(allocations, 1);
    for (long failing = 1; failing <= allocations; ++failing) {
        for (int32_t capacity : {1, 2, 18, 40}) {
            SCOPED_TRACE(::testing::Message() << "allocation " << failing << ", capacity " << capacity);
            for (mp::MpChar& unit : buffer) {
                // A filler other than 0 makes any write show: the first unit has to become the
                // terminator, the other 39 have to stay.
                unit = u'#';
            }
            const long blocksBefore = liveBlocks;
            failAtAllocation = allocationsSeen + failing;
            int32_t result = 0;
            EXPECT_NO_THROW(result = getFactory().getBuildInformation(&version, capacity, buffer));
            failAtAllocation = 0;
            EXPECT_EQ(result, mp::MP_RESULT_FAIL);
            EXPECT_EQ(buffer[0], 0);
            for (size_t i = 1; i < 40; ++i) {
                ASSERT_EQ(buffer[i], u'#') << "unit " << i;
            }
            EXPECT_EQ(liveBlocks, blocksBefore);
        }
    }
    std::printf("build information: %ld allocation failures injected and survived\n", allocations);
}
