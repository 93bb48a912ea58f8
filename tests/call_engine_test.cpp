// The calls mphost makes on the built library, as its checks make them:
// two objects side by side, each with a host of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "host/session/CallEngine.h"

namespace {

using mphost::Call;
using mphost::Target;

class CallEngine : public LibraryFixture {
protected:
    CallEngine() : LibraryFixture(MP_MODULES_LIBRARY) {}
};

// What a module sends reaches the host of the object that sent it, and
// no other: a check that reads the wrong host blames the wrong object.
TEST_F(CallEngine, EachObjectTransmitsToItsOwnHost)
{
    for (const mphost::ModuleInfo& module : shippedDescription().modules) {
        SCOPED_TRACE(module.id);
        mphost::Driver driver(factory, &module, nullptr);
        driver.run({Call::Verb::Create, Target::Both});
        ASSERT_NE(driver.object(Target::A), nullptr);
        ASSERT_NE(driver.object(Target::B), nullptr);
        EXPECT_NE(driver.object(Target::A), driver.object(Target::B));
        // Every pin of b given a value that differs from its start, then
        // announced: a trigger set, a command to copy, a text. The modules
        // answer some of these by sending.
        size_t sent = 0;
        for (const mphost::PinInfo& pin : module.pins) {
            const mphost::Bytes value = pin.kind == mphost::PinKind::Text   ? mphost::Bytes{0x41, 0}
                                        : pin.kind == mphost::PinKind::Bool ? mphost::Bytes{1}
                                                                            : mphost::intBytes(5);
            driver.run({Call::Verb::Deliver, Target::B, pin.number, value});
            const mphost::Outcome announced = driver.run({Call::Verb::Announce, Target::B, pin.number});
            EXPECT_EQ(driver.host(Target::B).transmissions, announced.sent);
            EXPECT_TRUE(driver.host(Target::A).transmissions.empty());
            sent += announced.sent.size();
        }
        EXPECT_GT(sent, 0u);
        driver.run({Call::Verb::Release, Target::Both});
    }
}

}  // namespace
