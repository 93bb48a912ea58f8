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

// The allocation hook: counts live blocks and fails the Nth allocation once
// armed.
namespace {
long liveBlocks = 0;
long allocationsSeen = 0;
long failAtAllocation = 0;  // 0: never fail

void* allocate(std::size_t size)
{
    ++allocationsSeen;
    if (failAtAllocation != 0 && allocationsSeen == failAtAllocation) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    ++liveBlocks;
    return block;
}

void deallocate(void* block) noexcept
{
    if (block != nullptr) {
        --liveBlocks;
        std::free(block);
    }
}
}  // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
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
    struct Sent {
        int32_t pinId;
        int32_t size;
    };

    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        *out = mp::sameGuid(*iid, mp::MP_IID_PIN_HOST) ? static_cast<mp::IMpPinHost*>(this) : nullptr;
        return *out != nullptr ? mp::MP_RESULT_OK : mp::MP_RESULT_UNSUPPORTED;
    }
    int32_t MP_CALL addRef() override { return 1; }
    int32_t MP_CALL release() override { return 1; }
    int32_t MP_CALL transmitPin(int32_t pinId, int32_t size, const void*, int32_t) override
    {
        if (count < capacity) {
            sent[count++] = {pinId, size};
        }
        return mp::MP_RESULT_OK;
    }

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

mp::IMpUserInterface* create(const std::u16string& id, FixedRecordingHost& host)
{
    void* out = nullptr;
    EXPECT_EQ(getFactory().createModuleInstance(id.c_str(), mp::MP_KIND_GUI, &host, &out), mp::MP_RESULT_OK);
    return static_cast<mp::IMpUserInterface*>(static_cast<mp::IMpUnknown*>(out));
}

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

struct Scenario {
    const char* name;
    const char* moduleId;
    std::function<void(mp::IMpUserInterface*)> setUp;      // not failed
    std::function<int32_t(mp::IMpUserInterface*)> call;    // every allocation in here fails in turn
    std::function<void(mp::IMpUserInterface*)> afterward;  // not failed: shows what the pins hold
    SentList sentByFailedCall;                             // nothing, or the steps before the failure
    SentList sentAfterward;
};

const Scenario scenarios[] = {
    {"text delivery",
     "My OLK TxMemory",
     [](mp::IMpUserInterface* m) {
         deliverText(m, 1, u"previous");
         deliverInt(m, 5, 0);
         deliverTrue(m, 2);
     },
     [](mp::IMpUserInterface* m) { return deliverText(m, 1, longText); },
     [](mp::IMpUserInterface* m) { m->announcePinUpdate(2, 0); },  // stores what pin 1 holds
     {},
     {{10, 16}}},
    {"store: a text assignment",
     "My OLK TxMemory",
     [](mp::IMpUserInterface* m) {
         deliverText(m, 1, longText);
         deliverInt(m, 5, 1);
         deliverTrue(m, 2);
         deliverTrue(m, 4);
         deliverText(m, 11, u"old");
     },
     [](mp::IMpUserInterface* m) { return m->announcePinUpdate(2, 0); },
     [](mp::IMpUserInterface* m) {
         deliverText(m, 1, u"");
         m->announcePinUpdate(4, 0);  // recalls what pin 11 holds
     },
     {},
     {{1, 6}}},
    {"recall into a second memory's target",
     "My OLK TxMemory2",
     [](mp::IMpUserInterface* m) {
         deliverText(m, 12, longText);
         deliverText(m, 1, u"kept");
         deliverInt(m, 6, 2);
         deliverTrue(m, 5);
     },
     [](mp::IMpUserInterface* m) { return m->announcePinUpdate(5, 0); },
     [](mp::IMpUserInterface* m) {
         deliverText(m, 2, u"");
         deliverInt(m, 6, 0);
         deliverTrue(m, 3);
         m->announcePinUpdate(5, 0);  // recalls the empty pin 10 over what pin 1 holds
     },
     {},
     {{1, 0}}},
    {"copy: the text step comes first",
     "My OLK Modulator Copy",
     [](mp::IMpUserInterface* m) {
         deliverText(m, 2, longText);
         for (int32_t pin = 3; pin <= 6; ++pin) {
             deliverInt(m, pin, pin);
         }
         deliverInt(m, 7, 5);
     },
     [](mp::IMpUserInterface* m) { return m->announcePinUpdate(7, 0); },
     [](mp::IMpUserInterface* m) { m->announcePinUpdate(7, 0); },  // the whole copy, nothing done before
     {},
     {{10, 600}, {11, 4}, {12, 4}, {13, 4}, {14, 4}}},
    {"paste: the text step comes first",
     "My OLK Modulator Copy",
     [](mp::IMpUserInterface* m) {
         deliverText(m, 10, longText);
         for (int32_t pin = 11; pin <= 14; ++pin) {
             deliverInt(m, pin, pin);
         }
         deliverInt(m, 7, 10);
     },
     [](mp::IMpUserInterface* m) { return m->announcePinUpdate(7, 0); },
     [](mp::IMpUserInterface* m) { m->announcePinUpdate(7, 0); },
     {},
     {{1, 600}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {8, 1}}},
};

class AllocationFailure : public ::testing::TestWithParam<Scenario> {};

}  // namespace

TEST_P(AllocationFailure, EveryAllocationFailsInTurnAndIsSurvived)
{
    const Scenario& scenario = GetParam();
    const std::u16string id(scenario.moduleId, scenario.moduleId + std::strlen(scenario.moduleId));

    // How many allocations the call makes when nothing fails.
    long allocations = 0;
    {
        FixedRecordingHost host;
        mp::IMpUserInterface* module = create(id, host);
        scenario.setUp(module);
        const long before = allocationsSeen;
        ASSERT_EQ(scenario.call(module), mp::MP_RESULT_OK);
        allocations = allocationsSeen - before;
        module->release();
    }
    ASSERT_GE(allocations, 1) << "the call allocates nothing, so nothing can fail";

    for (long failing = 1; failing <= allocations; ++failing) {
        SCOPED_TRACE(::testing::Message() << "allocation " << failing << " of " << allocations);
        const long blocksBefore = liveBlocks;
        {
            FixedRecordingHost host;
            mp::IMpUserInterface* module = create(id, host);
            scenario.setUp(module);
            failAtAllocation = allocationsSeen + failing;
            int32_t result = 0;
            EXPECT_NO_THROW(result = scenario.call(module));
            failAtAllocation = 0;
            EXPECT_EQ(result, mp::MP_RESULT_FAIL);
            EXPECT_EQ(host.list(), scenario.sentByFailedCall);
            host.count = 0;
            scenario.afterward(module);
            EXPECT_EQ(host.list(), scenario.sentAfterward);
            module->release();
        }
        EXPECT_EQ(liveBlocks, blocksBefore) << "blocks leaked";
    }
    std::printf("%s: %ld allocation failures injected and survived\n", scenario.name, allocations);
}

INSTANTIATE_TEST_SUITE_P(Library, AllocationFailure, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')) {
                                     name.push_back(*c);
                                 }
                             }
                             return name;
                         });

TEST(AllocationFailureOnCreation, EveryAllocationFailsInTurn)
{
    for (const char* moduleId : {"My OLK TxMemory", "My OLK TxMemory2", "My OLK Modulator Copy"}) {
        const std::u16string id(moduleId, moduleId + std::strlen(moduleId));
        FixedRecordingHost host;
        long allocations = 0;
        {
            const long before = allocationsSeen;
            create(id, host)->release();
            allocations = allocationsSeen - before;
        }
        for (long failing = 1; failing <= allocations; ++failing) {
            const long blocksBefore = liveBlocks;
            void* out = &host;
            failAtAllocation = allocationsSeen + failing;
            int32_t result = 0;
            EXPECT_NO_THROW(result = getFactory().createModuleInstance(id.c_str(), mp::MP_KIND_GUI, &host, &out));
            failAtAllocation = 0;
            EXPECT_EQ(result, mp::MP_RESULT_FAIL) << moduleId << ", allocation " << failing;
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(liveBlocks, blocksBefore) << "blocks leaked";
        }
        std::printf("creating %s: %ld allocation failures injected and survived\n", moduleId, allocations);
    }
}
