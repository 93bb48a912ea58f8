// The calls mphost makes on the built library, as its checks make them:
// two objects side by side, each with a host of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "host/session/CallEngine.h"
#include "host/session/Session.h"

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

// Every call is written as the line a session reads back as that call, on
// its object or on the factory: a reproducer replays what failed.
TEST_F(CallEngine, EachCallIsWrittenAsTheLineThatReadsBackAsIt)
{
    const mphost::LibraryDescription& description = shippedDescription();
    const mphost::ModuleInfo& module = description.modules.front();
    const mphost::PinInfo& pin = module.pins.front();
    mphost::Driver driver(factory, &module, nullptr);
    using Verb = mphost::Statement::Verb;
    const struct {
        Call call;
        Verb verb;
        const char* object;
    } cases[] = {
        {{Call::Verb::Create, Target::B}, Verb::Create, "b"},
        {{Call::Verb::Deliver, Target::B, pin.number, mphost::kindInfo(pin.kind).startingValue()}, Verb::Deliver, "b"},
        {{Call::Verb::Announce, Target::A, pin.number}, Verb::Announce, "a"},
        {Call::addRef(Target::A), Verb::AddRef, "a"},
        {Call::addRef(Target::Factory), Verb::AddRef, "factory"},
        {Call::countedRelease(Target::B), Verb::Release, "b"},
        {Call::countedRelease(Target::Factory), Verb::Release, "factory"},
        {Call::query(Target::B, mp::MP_IID_USER_INTERFACE), Verb::Query, "b"},
        {Call::query(Target::Factory, mp::MP_IID_FACTORY), Verb::Query, "factory"},
        {Call::buildInformation(7), Verb::BuildInformation, ""},
        {Call::createRefused(u"Nothing", 2, false, mp::MP_RESULT_UNSUPPORTED), Verb::CreateRefused, ""},
        {Call::getFactory(), Verb::GetFactory, ""},
        {Call::failAllocation(3), Verb::FailAllocation, ""},
        {{Call::Verb::PageHeap, Target::A}, Verb::PageHeap, ""},
    };
    for (const auto& c : cases) {
        const std::string line = driver.line(c.call);
        SCOPED_TRACE(line);
        // a exists; b too, unless the line creates it.
        const std::string created =
            "create a \"" + module.id + "\"\n" + (c.verb == Verb::Create ? "" : "create b \"" + module.id + "\"\n");
        const mphost::Script script = mphost::parseScript("s.mps", created + line + "\n", description);
        ASSERT_FALSE(script.statements.empty());
        const mphost::Statement& read = script.statements.back();
        EXPECT_EQ(read.verb, c.verb);
        if (*c.object != 0) {
            EXPECT_EQ(read.object, c.object);
        }
        if (c.verb == Verb::Deliver || c.verb == Verb::Announce) {
            EXPECT_EQ(read.pinId, pin.number);
        }
        if (c.verb == Verb::Deliver) {
            EXPECT_EQ(read.value, c.call.value);
        }
        if (c.verb == Verb::Query) {
            EXPECT_TRUE(mp::sameGuid(read.iid, c.call.iid));
        }
        if (c.verb == Verb::BuildInformation || c.verb == Verb::FailAllocation) {
            EXPECT_EQ(read.capacity, c.call.pinId);
        }
        if (c.verb == Verb::CreateRefused) {
            EXPECT_EQ(read.objectKind, 2);
            EXPECT_FALSE(read.pinHost);
            EXPECT_EQ(read.value, c.call.value);
        }
    }
}

// What a storm delivers: mostly values of the pin's kind, and now and then
// no bytes, a few, a text of an odd size or one of 5,000 units and more.
TEST(StormValues, ReachEveryShapeAHostMightDeliver)
{
    mphost::Random random(11);
    size_t empty = 0;
    size_t odd = 0;
    size_t longer = 0;
    size_t wordsOfOtherSizes = 0;
    for (int i = 0; i < 2000; ++i) {
        const mphost::Bytes text = mphost::stormValue(random, mphost::PinKind::Text);
        empty += text.empty() ? 1 : 0;
        odd += text.size() % 2;
        longer += text.size() >= 10000 ? 1 : 0;
        wordsOfOtherSizes += mphost::stormValue(random, mphost::PinKind::Int).size() != 4 ? 1 : 0;
    }
    EXPECT_GT(empty, 0u);
    EXPECT_GT(odd, 0u);
    EXPECT_GT(longer, 0u);
    EXPECT_GT(wordsOfOtherSizes, 0u);
    EXPECT_LT(wordsOfOtherSizes, 1000u) << "mostly values of the kind";
}

}  // namespace
