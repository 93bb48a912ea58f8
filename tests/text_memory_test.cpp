// "My OLK TxMemory" and "My OLK TxMemory2" through the loaded library. The two
// share their logic on different pin layouts, so most cases run on both.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "modules/OlkTxmemory2Gui.h"
#include "modules/OlkTxmemoryGui.h"

using namespace mp;
using mphost::ModuleObject;
using mphost::textTransmission;
using mphost::Transmission;
using Bytes = std::vector<uint8_t>;
using Sent = std::vector<Transmission>;

namespace {

// The pin numbers of one module under the roles the tests need, so the same test body can run on
// either module.
struct Layout {
    const char* name;
    std::u16string id;
    // In one layout this is the same pin as the recall target. Tests must then expect that a
    // recall replaces the text a later store reads, and that delivering to one role changes the
    // other.
    int32_t storeSource;   // the text a store reads
    int32_t recallTarget;  // the text a recall writes
    int32_t storeTrigger;
    int32_t spareFlag;
    int32_t recallTrigger;
    int32_t selector;
    // Selector s stands for pin storedText0 + s, with s from 0 to 3.
    int32_t storedText0;        // the first of four consecutive stored texts
    std::vector<int32_t> pins;  // every pin number
};

// Takes the shared roles from the module's own pin numbers. The two text pins are passed in,
// because the modules name them differently.
template <class Module>
Layout layoutOf(const char* name, int32_t storeSource, int32_t recallTarget)
{
    using P = typename Module::PinNumber;
    std::vector<int32_t> pins = {storeSource, P::storeTrigger, P::spareFlag, P::recallTrigger, P::selector};
    // When both roles share a pin it is listed once, so the list has nine pins for TxMemory and
    // ten for TxMemory2.
    if (recallTarget != storeSource) {
        pins.push_back(recallTarget);
    }
    for (int32_t s = 0; s < 4; ++s) {
        pins.push_back(P::storedText0 + s);
    }
    return {name,         Module::uniqueId, storeSource, recallTarget,   P::storeTrigger,
            P::spareFlag, P::recallTrigger, P::selector, P::storedText0, pins};
}

// The working text is both what a store reads and what a recall overwrites.
const Layout textMemory =
    layoutOf<OlkTxmemoryGui>("TxMemory", OlkTxmemoryGui::PinNumber::liveText, OlkTxmemoryGui::PinNumber::liveText);
const Layout textMemory2 = layoutOf<OlkTxmemory2Gui>("TxMemory2", OlkTxmemory2Gui::PinNumber::storeSource,
                                                     OlkTxmemory2Gui::PinNumber::recallTarget);

// Creates a fresh module for each test from the layout under test, on the factory and host of the
// base fixture.
class TextMemory : public ModulesLibrary, public ::testing::WithParamInterface<Layout> {
protected:
    TextMemory() : pins(GetParam()), module(factory, pins.id, &host) {}

    const Sent& sent() const { return host.transmissions; }

    // Sets the selector and the trigger's value first, then announces the trigger, which is what
    // makes the module act. The trigger keeps its value of true afterwards. The announcement must
    // answer OK even when the selector is out of range and nothing is copied.
    void store(int32_t selector)
    {
        module.deliverInt(pins.selector, selector);
        module.deliverBool(pins.storeTrigger, true);
        EXPECT_EQ(module.announce(pins.storeTrigger), MP_RESULT_OK);
    }

    // The counterpart of store, with the same order: the selector must be in place before the
    // trigger is announced.
    void recall(int32_t selector)
    {
        module.deliverInt(pins.selector, selector);
        module.deliverBool(pins.recallTrigger, true);
        EXPECT_EQ(module.announce(pins.recallTrigger), MP_RESULT_OK);
    }

    // Fills every stored text with a text of its own, unsent.
    void fillStoredTexts()
    {
        // The texts differ from one another, "stored 0" to "stored 3", so a copy from the wrong
        // place shows.
        for (int32_t s = 0; s < 4; ++s) {
            module.deliverText(pins.storedText0 + s, u"stored " + std::u16string(1, static_cast<char16_t>(u'0' + s)));
        }
    }

    // Must be declared before module: members are built in the order of declaration, and the
    // module's constructor reads pins.id.
    Layout pins;
    ModuleObject module;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Layout. It makes failures show the short name instead of raw bytes.
void PrintTo(const Layout& layout, std::ostream* out)
{
    *out << layout.name;
}

// Supplies the ending of each test's name, so the layout names must be unique and valid in an
// identifier.
std::string layoutName(const ::testing::TestParamInfo<Layout>& info)
{
    return info.param.name;
}

}  // namespace

TEST_P(TextMemory, NewModuleSendsNothingAndHasOnlyItsPins)
{
    // The range reaches past the pins on both sides, so unknown numbers, negative ones included,
    // are checked too.
    for (int32_t pinId = -3; pinId <= 20; ++pinId) {
        const bool exists = std::find(pins.pins.begin(), pins.pins.end(), pinId) != pins.pins.end();
        const int32_t expected = exists ? MP_RESULT_OK : MP_RESULT_FAIL;
        EXPECT_EQ(module.announce(pinId), expected) << pinId;
        EXPECT_EQ(module.deliverInt(pinId, 0), expected) << pinId;
        // Announced again after a delivery, since a pin now holding a delivered 0 might behave
        // differently from an untouched one. A trigger holding 0 must still send nothing.
        EXPECT_EQ(module.announce(pinId), expected) << pinId;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_P(TextMemory, StoreCopiesIntoTheSelectedTextOnce)
{
    for (int32_t s = 0; s < 4; ++s) {
        SCOPED_TRACE(s);
        // Each round looks at its own transmissions alone; without this the comparison would also
        // see those of earlier rounds.
        host.transmissions.clear();
        const std::u16string text = u"ab" + std::u16string(1, static_cast<char16_t>(u'0' + s));
        module.deliverText(pins.storeSource, text);
        store(s);
        EXPECT_EQ(sent(), (Sent{textTransmission(pins.storedText0 + s, text)}));
        // Three UTF-16 units of two bytes each, without a terminating zero.
        EXPECT_EQ(sent()[0].bytes.size(), 6u);
        // The trigger still holds true, so this asks for the same store again. The stored text
        // already equals the source, and an equal text is not sent.
        module.announce(pins.storeTrigger);  // nothing changed since
        EXPECT_EQ(sent().size(), 1u);
    }
}

TEST_P(TextMemory, RecallCopiesTheSelectedTextOnce)
{
    fillStoredTexts();
    for (int32_t s = 0; s < 4; ++s) {
        SCOPED_TRACE(s);
        host.transmissions.clear();
        recall(s);
        // Where source and target are one pin, the previous round left its text there. Each stored
        // text differs from the one before, so each recall is still a change and is sent.
        EXPECT_EQ(sent(), (Sent{textTransmission(pins.recallTarget,
                                                 u"stored " + std::u16string(1, static_cast<char16_t>(u'0' + s)))}));
        module.announce(pins.recallTrigger);
        EXPECT_EQ(sent().size(), 1u);
    }
}

TEST_P(TextMemory, SelectorsOutsideTheFourDoNothing)
{
    fillStoredTexts();
    module.deliverText(pins.storeSource, u"new");
    // The first two lie directly outside the range of 0 to 3; the extremes would expose an
    // overflow or a narrowing when a pin number is worked out from the selector. The new source
    // text differs from the stored ones, so a wrong copy would be seen.
    for (int32_t selector : {4, -1, 14, 100, INT_MAX, INT_MIN}) {
        store(selector);
        recall(selector);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_P(TextMemory, TriggersActOnlyWhenTheyHoldOne)
{
    struct Case {
        Bytes delivered;
        bool acts;
    };
    // Four bytes are read as an integer, and any value but 0 acts: 00 00 01 00 is 65536. With the
    // other lengths tried here the first byte decides and must be exactly 1, so 02 and FF do
    // nothing, 00 01 does nothing, and 01 00 acts.
    const Case cases[] = {
        {{0x00}, false},
        {{0x02}, false},
        {{0xFF}, false},
        {{0x00, 0x00, 0x00, 0x00}, false},
        {{0x00, 0x01}, false},
        {{0x01}, true},
        {{0x01, 0x00}, true},
        {{0x02, 0x00, 0x00, 0x00}, true},  // four bytes are an integer
        {{0x00, 0x00, 0x01, 0x00}, true},
    };
    fillStoredTexts();
    module.deliverInt(pins.selector, 2);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << round);
        // A new text each round, "live a", "live b" and so on, because an acting store sends
        // nothing if the text is already there.
        const std::u16string text = u"live " + std::u16string(1, static_cast<char16_t>(u'a' + round++));
        module.deliverText(pins.storeSource, text);
        // Cleared after the deliveries and before the trigger, so what follows is the trigger's
        // doing.
        host.transmissions.clear();
        module.deliverBytes(pins.storeTrigger, c.delivered);
        module.announce(pins.storeTrigger);
        EXPECT_EQ(sent(), c.acts ? Sent{textTransmission(pins.storedText0 + 2, text)} : Sent{});

        // Gives the recall a text that differs from the target's, whether or not the store above
        // took place.
        module.deliverText(pins.storedText0 + 2, u"to recall " + text);
        // With a target of its own, the text of an earlier recall is removed. Where target and
        // source are one pin, it holds this round's live text, which already differs.
        if (pins.recallTarget != pins.storeSource) {
            module.deliverText(pins.recallTarget, u"");
        }
        host.transmissions.clear();
        module.deliverBytes(pins.recallTrigger, c.delivered);
        module.announce(pins.recallTrigger);
        EXPECT_EQ(sent(), c.acts ? Sent{textTransmission(pins.recallTarget, u"to recall " + text)} : Sent{});
    }
}

TEST_P(TextMemory, TextsTravelWhole)
{
    std::u16string longText;
    for (int i = 0; i < 6000; ++i) {
        // The units run from 0x20 to at most 0xD01F, below the surrogates that begin at 0xD800,
        // and none is zero. The step of 31 makes neighbours differ, so a shifted or cut copy would
        // not compare equal.
        longText.push_back(static_cast<char16_t>(0x20 + (i * 31) % 0xD000));
    }
    // The length is given because a string built from the literal alone would end at the first
    // zero. Both zeros, the last one too, belong to the text.
    const std::u16string withZero(u"a\0b\0", 4);
    // An odd byte count: the last byte is not part of the text.
    module.deliverBytes(pins.storeSource, {0x78, 0x00, 0x79, 0x00, 0x7A});
    store(0);
    module.deliverText(pins.storeSource, withZero);
    store(1);
    module.deliverText(pins.storeSource, longText);
    store(2);
    EXPECT_EQ(sent(), (Sent{textTransmission(pins.storedText0, u"xy"), textTransmission(pins.storedText0 + 1, withZero),
                            textTransmission(pins.storedText0 + 2, longText)}));
    // 6000 units of two bytes.
    EXPECT_EQ(sent()[2].bytes.size(), 12000u);

    host.transmissions.clear();
    module.deliverText(pins.recallTarget, u"something");
    // Each of the three recalls brings a text unlike the one before it, so none is dropped as
    // unchanged. Stored text 3 was never filled and is therefore empty.
    recall(1);
    recall(2);
    recall(3);  // the empty text is sent with a size of 0
    EXPECT_EQ(sent(), (Sent{textTransmission(pins.recallTarget, withZero),
                            textTransmission(pins.recallTarget, longText), textTransmission(pins.recallTarget, u"")}));
    EXPECT_TRUE(sent()[2].bytes.empty());
}

TEST_P(TextMemory, OneUnitTextsTravelWhole)
{
    struct Case {
        Bytes delivered;
        std::u16string stored;
    };
    // A single unit is the shortest text that is not empty. Units are little-endian, so 42 01 is
    // U+0142, and a lone zero unit must remain a text of length one, not become an empty one.
    const Case cases[] = {
        {{0x41, 0x00}, u"A"},
        {{0x42, 0x01, 0x7F}, u"\u0142"},  // the odd last byte is not part of the text
        {{0x00, 0x00}, std::u16string(1, u'\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delivered.size());
        host.transmissions.clear();
        module.deliverBytes(pins.storeSource, c.delivered);
        store(0);
        // Makes the recall a change. Where target and source are one pin, it would otherwise
        // already hold the stored text and nothing would be sent.
        module.deliverText(pins.recallTarget, u"other");
        recall(0);
        EXPECT_EQ(sent(),
                  (Sent{textTransmission(pins.storedText0, c.stored), textTransmission(pins.recallTarget, c.stored)}));
    }
}

TEST_P(TextMemory, RecallOfAnEqualTextSendsNothing)
{
    // Both sides are delivered by the host, so the equality does not come from an earlier copy by
    // the module.
    module.deliverText(pins.storedText0 + 3, u"same");
    module.deliverText(pins.recallTarget, u"same");
    recall(3);
    EXPECT_TRUE(sent().empty());
}

TEST_P(TextMemory, NewSelectorCopiesNothingUntilATriggerIsAnnounced)
{
    fillStoredTexts();
    module.deliverText(pins.storeSource, u"live");
    // Both triggers already hold true here, so the selector changes below would cause copies if
    // the module acted on values alone.
    module.deliverBool(pins.storeTrigger, true);
    module.deliverBool(pins.recallTrigger, true);
    for (int32_t s : {1, 2, 3}) {
        module.setInt(pins.selector, s);
    }
    // Announcing every pin other than the triggers changes nothing either.
    for (int32_t pinId : pins.pins) {
        if (pinId != pins.storeTrigger && pinId != pins.recallTrigger) {
            module.announce(pinId);
        }
    }
    EXPECT_TRUE(sent().empty());
    module.announce(pins.storeTrigger);
    // Only the last selector, 3, counts: the announcement uses the value held at that moment, and
    // nothing is made up for 1 and 2.
    EXPECT_EQ(sent(), (Sent{textTransmission(pins.storedText0 + 3, u"live")}));
}

TEST_P(TextMemory, SpareFlagIsAcceptedAndInert)
{
    fillStoredTexts();
    module.deliverInt(pins.selector, 0);
    // Covers a one-byte true and false and a four-byte integer. Stored text 0 is filled while the
    // live texts are empty, so a copy in either direction would be a change and would be sent.
    for (const Bytes& value : {Bytes{0x01}, Bytes{0x00}, Bytes{0x01, 0x00, 0x00, 0x00}}) {
        EXPECT_EQ(module.deliverBytes(pins.spareFlag, value), MP_RESULT_OK);
        EXPECT_EQ(module.announce(pins.spareFlag), MP_RESULT_OK);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_P(TextMemory, DeliveredStoredTextsAreNotSentBackAndAreWhatARecallCopies)
{
    module.deliverText(pins.storedText0 + 1, u"from the host");
    // A delivery must not echo to the host, which already knows the value.
    EXPECT_TRUE(sent().empty());
    recall(1);
    EXPECT_EQ(sent(), (Sent{textTransmission(pins.recallTarget, u"from the host")}));
}

// Runs each TEST_P above once per layout; the tests after this line are for behaviour that is not
// shared.
INSTANTIATE_TEST_SUITE_P(Modules, TextMemory, ::testing::Values(textMemory, textMemory2), layoutName);

// What differs between the two: where the stored text comes from.

TEST_F(ModulesLibrary, TxMemoryStoresWhatARecallBroughtIntoItsWorkingText)
{
    using P = OlkTxmemoryGui::PinNumber;
    ModuleObject module(factory, OlkTxmemoryGui::uniqueId, &host);
    module.deliverText(P::storedText0, u"first");
    module.deliverText(P::liveText, u"working");
    module.deliverBool(P::storeTrigger, true);
    module.deliverBool(P::recallTrigger, true);
    // Selector 0 brings "first" into the working text, replacing "working". The store under
    // selector 3 then copies that same pin, so "first" is what arrives in stored text 3.
    module.setInt(P::selector, 0);
    module.announce(P::recallTrigger);
    module.setInt(P::selector, 3);
    module.announce(P::storeTrigger);  // stores the recalled text
    EXPECT_EQ(host.transmissions,
              (Sent{textTransmission(P::liveText, u"first"), textTransmission(P::storedText3, u"first")}));
}

TEST_F(ModulesLibrary, TxMemory2StoresItsSourceAndRecallsIntoItsTarget)
{
    using P = OlkTxmemory2Gui::PinNumber;
    ModuleObject module(factory, OlkTxmemory2Gui::uniqueId, &host);
    // Three different texts, so each transmission shows which pin it came from.
    module.deliverText(P::recallTarget, u"target");
    module.deliverText(P::storeSource, u"source");
    module.deliverText(P::storedText0, u"first");
    module.deliverBool(P::storeTrigger, true);
    module.deliverBool(P::recallTrigger, true);
    module.setInt(P::selector, 1);
    module.announce(P::storeTrigger);  // the source, not the target
    module.setInt(P::selector, 0);
    module.announce(P::recallTrigger);  // into the target; the source keeps its text
    module.setInt(P::selector, 2);
    module.announce(P::storeTrigger);  // the source, not the recalled text
    // "target" appears nowhere, since a store does not read that pin. "source" is sent twice,
    // before and after the recall, which shows that the recall left the source alone.
    EXPECT_EQ(host.transmissions,
              (Sent{textTransmission(P::storedText1, u"source"), textTransmission(P::recallTarget, u"first"),
                    textTransmission(P::storedText2, u"source")}));
}
