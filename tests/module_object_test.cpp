// The references a host holds on a module object go back when it lets the
// object go, one release each, and none after the object says it is gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/calls/MpTestHost.h"

namespace {

// A module object that counts, and destroys itself (answering 0) on the
// release numbered `destroyedOnRelease`, counted from the host's first.
struct CountedModule final : mp::IMpUserInterface {
    int32_t count = 1;
    int releases = 0;
    int destroyedOnRelease = 0;
    bool destroyed = false;
    int callsWhenDestroyed = 0;

    int32_t used()
    {
        callsWhenDestroyed += destroyed ? 1 : 0;
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        used();
        if (!mp::sameGuid(*iid, mp::MP_IID_USER_INTERFACE)) {
            *out = nullptr;
            return mp::MP_RESULT_UNSUPPORTED;
        }
        *out = this;
        addRef();
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL addRef() override
    {
        used();
        return ++count;
    }
    int32_t MP_CALL release() override
    {
        used();
        ++releases;
        --count;
        if (releases == destroyedOnRelease) {
            destroyed = true;
            return 0;
        }
        return count;
    }
    int32_t MP_CALL uiOperationA() override { return used(); }
    int32_t MP_CALL deliverPinValue(int32_t, int32_t, int32_t, const void*) override { return used(); }
    int32_t MP_CALL announcePinUpdate(int32_t, int32_t) override { return used(); }
    int32_t MP_CALL uiOperationB(int32_t, int32_t, int32_t) override { return used(); }
    int32_t MP_CALL uiOperationC() override { return used(); }
    int32_t MP_CALL uiOperationD(int32_t) override { return used(); }
};

struct OneModuleFactory final : mp::IMpFactory {
    CountedModule* module;
    explicit OneModuleFactory(CountedModule* module) : module(module) {}
    int32_t MP_CALL queryInterface(const mp::MpGuid*, void** out) override
    {
        *out = nullptr;
        return mp::MP_RESULT_UNSUPPORTED;
    }
    int32_t MP_CALL addRef() override { return 1; }
    int32_t MP_CALL release() override { return 1; }
    int32_t MP_CALL createModuleInstance(const mp::MpChar*, int32_t, mp::IMpUnknown*, void** out) override
    {
        *out = static_cast<mp::IMpUnknown*>(module);
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL getBuildInformation(int32_t*, int32_t, mp::MpChar*) override { return mp::MP_RESULT_OK; }
};

struct Release {
    int addRefs;             // beyond creation's reference
    int destroyedOnRelease;  // 0: only when its count reaches 0
    int releasesExpected;    // the host's, after the creation's query
    int32_t countLeft;
};

TEST(ModuleObject, GivesBackWhatItHoldsAndNothingOnceTheObjectIsGone)
{
    // The creation's query and its release take the first release.
    const Release cases[] = {
        {0, 0, 1 + 1, 0},
        {2, 0, 1 + 3, 0},
        {2, 1 + 2, 1 + 2, 1},  // destroyed itself with one reference still held
        {2, 1 + 3, 1 + 3, 0},
    };
    for (const Release& c : cases) {
        CountedModule module;
        module.destroyedOnRelease = c.destroyedOnRelease;
        OneModuleFactory factory(&module);
        {
            mphost::ModuleObject object(&factory, u"My OLK TxMemory", nullptr);
            for (int i = 0; i < c.addRefs; ++i) {
                object.addRef();
            }
            EXPECT_EQ(object.held(), 1 + c.addRefs);
        }
        EXPECT_EQ(module.releases, c.releasesExpected) << c.addRefs << " addRefs, gone on " << c.destroyedOnRelease;
        EXPECT_EQ(module.count, c.countLeft);
        EXPECT_EQ(module.callsWhenDestroyed, 0);
    }
}

}  // namespace
