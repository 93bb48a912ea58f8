// Texts as long as a user pastes into a host: each text pin in turn is
// given texts far longer than the storms' and then every pin is announced
// with its rules on, as module.pins-as-described does. A long text must not crash
// the module (a copy of it on the stack overflows the 1 MiB a host's thread
// has), what it sends on must be the text whole, and the memory it took must
// come back once the object is released.
#include <algorithm>
#include <utility>

#include "../../watch/AllocationWatch.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// Up to 4 MiB of text: a host holds the text, a module its copies, and what
// it sends, at most what a 32-bit host can spare beside a patch.
constexpr size_t longTextUnits[] = {size_t{64} << 10, size_t{1} << 20, size_t{2} << 20};
// What the texts repeat: letters a module keeps as they are, in a length
// that divides each size, so that a script writes the text repeated.
const std::u16string longTextPattern = u"textual ";

Bytes longText(size_t units)
{
    Bytes text(units * 2);
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = longTextPattern[i % longTextPattern.size()];
        text[2 * i] = static_cast<uint8_t>(unit);
        text[2 * i + 1] = static_cast<uint8_t>(unit >> 8);
    }
    return text;
}

// Every transmission fits the description, and a text sent that is at
// least half as long as the one given is the one given.
Replay sentWhole(CheckContext& c, const Bytes& given)
{
    return judgedReplay(c,
                        [&c, &given](const Driver& driver, const Call& call, const Outcome& outcome,
                                     std::vector<std::string>* script) -> std::string {
                            for (const Transmission& t : outcome.sent) {
                                const std::string why = misfit(c.module(), t);
                                if (!why.empty()) {
                                    return "after `" + driver.line(call).substr(0, 120) + "` the module " + why;
                                }
                                const PinInfo* pin = c.module().findPin(t.pinId);
                                if (pin != nullptr && pin->kind == PinKind::Text &&
                                    t.bytes.size() * 2 >= given.size() && t.bytes != given) {
                                    if (script != nullptr) {
                                        // The script expects the text whole where it came otherwise.
                                        Outcome whole = outcome;
                                        whole.sent[static_cast<size_t>(&t - outcome.sent.data())].bytes = given;
                                        driver.expectations(Target::A, call, whole, *script);
                                    }
                                    return "after `" + driver.line(call).substr(0, 120) + "` the module sent pin " +
                                           std::to_string(t.pinId) + " a text of " +
                                           std::to_string(t.bytes.size() / 2) + " units that is not the one of " +
                                           std::to_string(given.size() / 2) + " units it was given";
                                }
                            }
                            return "";
                        });
}

void longTexts(CheckContext& c)
{
    const ModuleInfo& module = c.module();
    if (std::none_of(module.pins.begin(), module.pins.end(),
                     [](const PinInfo& pin) { return pin.kind == PinKind::Text; })) {
        c.skip("the module has no text pin");
        return;
    }
    // What the long texts take, the process may not give back at once.
    c.spentProcess = true;
    for (const size_t units : longTextUnits) {
        const Bytes given = longText(units);
        const uint64_t first = watch::nextBlock();
        // One text pin at a time given the text, as a user pastes one, the
        // other pins their starting values and the triggers on, then every
        // pin announced: what the module copies from one pin to another is
        // a change it sends, and what it sends must be the text whole. Then
        // the pin emptied and every pin announced again. One long text at a
        // time is what a 32-bit host can spare beside a patch.
        std::vector<Call> calls;
        const auto announceEvery = [&] {
            for (const PinInfo& pin : module.pins) {
                calls.push_back({Call::Verb::Announce, Target::A, pin.number});
            }
        };
        for (const PinInfo& pasted : module.pins) {
            if (pasted.kind != PinKind::Text) {
                continue;
            }
            calls = {{Call::Verb::Create, Target::A}};
            for (const PinInfo& pin : module.pins) {
                const Bytes value = pin.number == pasted.number ? given
                                    : pin.kind == PinKind::Bool ? Bytes{1}
                                                                : kindInfo(pin.kind).startingValue();
                calls.push_back({Call::Verb::Deliver, Target::A, pin.number, value});
            }
            announceEvery();
            calls.push_back({Call::Verb::Deliver, Target::A, pasted.number, kindInfo(pasted.kind).startingValue()});
            announceEvery();
            calls.push_back({Call::Verb::Release, Target::A});
            if (!c.passes(calls, 1, sentWhole(c, given))) {
                return;
            }
        }
        // Half a text still held once its objects are gone is the text's
        // own memory, not a cache of the library's.
        size_t kept = 0;
        for (const watch::KeptBlocks& blocks : watch::keptSince(first, watch::nextBlock())) {
            kept += blocks.bytes;
        }
        if (!c.expect(kept * 2 < given.size(), "after texts of " + std::to_string(units) + " units the library keeps " +
                                                   std::to_string(kept >> 10) +
                                                   " KiB once their objects are released")) {
            return;
        }
    }
}

}  // namespace

std::vector<CheckRow> longTextChecks()
{
    return {
        {"module.long-texts", "texts of 64 Ki, 1 Mi and 2 Mi units are taken, sent on whole, and given back",
         Scope::Module, longTexts,
         Explanation{
             std::string("Texts of ") + std::to_string(longTextUnits[0] >> 10) + " Ki, " +
                 std::to_string(longTextUnits[1] >> 20) + " Mi and " + std::to_string(longTextUnits[2] >> 20) +
                 " Mi units are taken, sent on whole, and their memory given back once the objects are released.",
             std::string("Users paste long texts into hosts; a module that copies one onto its stack overflows the 1 "
                         "MiB a host's GUI thread has, and one that keeps half of it leaks it."),
             std::string(
                 "Each text pin in turn, on an object of its own, is given the text (the other pins their starting "
                 "values, the triggers on), then every pin is announced with its rules on, then the pin is emptied "
                 "and every pin announced again; what is sent on must be the text whole, and the blocks still held "
                 "once the objects are released must be less than half of it. One long text at a time: what a "
                 "32-bit host can spare beside a patch."),
             std::string("Texts longer than these; how long its calls take (module.timing judges calls of the "
                         "usual sizes)."),
             std::string("\"crashed: overflowed its 1 MiB stack\": a copy on the stack (alloca, a variable-length "
                         "array, a big local array); use the heap. \"keeps\" KiB: the text cached and never freed. "
                         "\"not the one ... it was given\": a text cut or changed on its way (a buffer of a fixed "
                         "size, a unit lost).")},
         nullptr, nullptr, false, false, false},
    };
}

}  // namespace mphost
