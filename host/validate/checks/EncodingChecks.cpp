// The encodings the format fixes, held as equivalences between two objects
// (one given a value, the other an equivalent one, then the same storms),
// and reads that stay within the delivered size. Encodings the format
// leaves to the library (an integer of other than four bytes, an empty
// boolean) are never held against it.
#include "../../session/Session.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// The module's pins of a kind; none skips the check with a reason.
std::vector<const PinInfo*> pinsOfKind(CheckContext& c, PinKind kind, bool readOnly = false)
{
    std::vector<const PinInfo*> pins;
    for (const PinInfo& pin : c.module().pins) {
        const bool read = pin.direction == PinDirection::Read || pin.direction == PinDirection::Both;
        if (pin.kind == kind && (!readOnly || read)) {
            pins.push_back(&pin);
        }
    }
    if (pins.empty()) {
        c.skip(std::string("the module has no ") + kindName(kind) + " pin" + (readOnly ? " that it reads" : ""));
    }
    return pins;
}

void readsWithinSize(CheckContext& c)
{
    // Every delivery comes from memory followed by an inaccessible page: a
    // read past the size crashes, and the isolation names the call.
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (const PinInfo& pin : c.module().pins) {
        for (size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 1000, 4095, 4096, 10001}) {
            calls.push_back({Call::Verb::Deliver, Target::A, pin.number, c.random.bytes(size)});
            calls.push_back({Call::Verb::Announce, Target::A, pin.number});
        }
    }
    c.passes(calls, 1, c.engine().storm(c.module()));
}

void startingValues(CheckContext& c)
{
    // Pin by pin, each kept out of the storms that follow, so that its value
    // stays what it started as.
    if (c.module().pins.empty()) {
        c.skip("the module has no pins");
    }
    for (const PinInfo& pin : c.module().pins) {
        if (c.failed()) {
            break;
        }
        c.differential({}, {}, {{Call::Verb::Deliver, Target::B, pin.number, kindInfo(pin.kind).startingValue()}},
                       pin.number);
    }
}

void boolWord(CheckContext& c)
{
    for (const PinInfo* pin : pinsOfKind(c, PinKind::Bool)) {
        for (int truth : {1, 0}) {
            if (c.failed()) {
                return;
            }
            Bytes word = {0, 0, 0, 0};
            if (truth == 1) {
                word[c.random.below(4)] = static_cast<uint8_t>(1 + c.random.below(255));
            }
            const Bytes opposite = {static_cast<uint8_t>(1 - truth)};
            c.differential({{Call::Verb::Deliver, Target::Both, pin->number, opposite}},
                           {{Call::Verb::Deliver, Target::A, pin->number, word}},
                           {{Call::Verb::Deliver, Target::B, pin->number, {static_cast<uint8_t>(truth)}}}, pin->number);
        }
    }
}

void boolFirstByte(CheckContext& c)
{
    for (const PinInfo* pin : pinsOfKind(c, PinKind::Bool)) {
        for (size_t size : {2, 3, 5, 8}) {
            if (c.failed()) {
                return;
            }
            Bytes bytes = c.random.bytes(size);
            const uint8_t firsts[] = {0, 1, 2, 0xFF};
            bytes[0] = firsts[c.random.below(4)];
            c.differential({}, {{Call::Verb::Deliver, Target::A, pin->number, bytes}},
                           {{Call::Verb::Deliver, Target::B, pin->number, {bytes[0]}}}, pin->number);
        }
    }
}

void textOddSize(CheckContext& c)
{
    for (const PinInfo* pin : pinsOfKind(c, PinKind::Text)) {
        if (c.failed()) {
            return;
        }
        const Bytes even = textBytes(u"odd " + std::u16string(1, static_cast<char16_t>(0x41 + pin->number % 26)));
        Bytes odd = even;
        odd.push_back(static_cast<uint8_t>(c.random.next()));
        c.differential({}, {{Call::Verb::Deliver, Target::A, pin->number, odd}},
                       {{Call::Verb::Deliver, Target::B, pin->number, even}}, pin->number);
        c.differential({},
                       {{Call::Verb::Deliver, Target::A, pin->number, textBytes(u"before")},
                        {Call::Verb::Deliver, Target::A, pin->number, {}}},
                       {}, pin->number);
    }
}

void textZeroUnits(CheckContext& c)
{
    // Where two texts that differ after their second unit are told apart,
    // the same texts with a zero unit before that part must be told apart
    // too: a library that ends a text at a zero unit cannot.
    const Engine engine = c.engine();
    for (const PinInfo* pin : pinsOfKind(c, PinKind::Text, true)) {
        for (int storm = 0; storm < 4; ++storm) {
            const std::vector<Call> calls = stormCalls(c.random, c.module(), pin->number, 40);
            const auto differs = [&](const std::u16string& a, const std::u16string& b) {
                std::vector<Call> all = {{Call::Verb::Create, Target::Both},
                                         {Call::Verb::Deliver, Target::A, pin->number, textBytes(a)},
                                         {Call::Verb::Deliver, Target::B, pin->number, textBytes(b)}};
                all.insert(all.end(), calls.begin(), calls.end());
                return !engine.replayDifferential(c.module(), all, nullptr).empty();
            };
            if (differs(u"abcd", u"abxy") && !differs(std::u16string(u"ab\0cd", 5), std::u16string(u"ab\0xy", 5))) {
                c.fail("pin " + std::to_string(pin->number) + " " + pin->name +
                       " tells \"abcd\" from \"abxy\" but not \"ab\\u0000cd\" from \"ab\\u0000xy\": the text ends at "
                       "its zero unit");
                return;
            }
        }
    }
}

}  // namespace

std::vector<CheckRow> encodingChecks()
{
    return {
        {"module.reads-within-size", "reads stay within the delivered size", Scope::Module, readsWithinSize},
        {"module.starting-values", "a fresh object is the same as one given each kind's starting value", Scope::Module,
         startingValues},
        {"module.bool-word", "a boolean given four bytes is the same as one given its truth byte", Scope::Module,
         boolWord},
        {"module.bool-first-byte",
         "a boolean given 2 or more bytes other than 4 is the same as one given its first byte", Scope::Module,
         boolFirstByte},
        {"module.text-odd-size",
         "a text of an odd size is the same as its even part, and one of size 0 the same as none", Scope::Module,
         textOddSize},
        {"module.text-zero-units", "zero units inside a text are kept", Scope::Module, textZeroUnits},
    };
}

}  // namespace mphost
