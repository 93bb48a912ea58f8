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
    // Holds pointers into the module's own pin list, so they are good only while that list is
    // unchanged. When nothing matches, the skip is recorded here and the empty result makes the
    // caller's loop do nothing, which is why callers do not test for it.
    std::vector<const PinInfo*> pins;
    for (const PinInfo& pin : c.module().pins) {
        // A pin of direction Both counts as read; with readOnly set, a pin the module only writes
        // is left out.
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

// Builds one long sequence for a single object: a creation, then for each pin sixteen sizes, each
// delivered and announced. A module with 3 pins gets 1 + 3 * 16 * 2 = 97 calls before the storm.
void readsWithinSize(CheckContext& c)
{
    // Every delivery comes from memory followed by an inaccessible page: a
    // read past the size crashes, and the isolation names the call.
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (const PinInfo& pin : c.module().pins) {
        // The sizes do not depend on the pin's kind, so a boolean pin is handed 10001 bytes too.
        // They cover nothing at all, the sizes around a four-byte value and around 8 and 16 bytes,
        // and the sizes around 4096, with 10001 as an odd size well beyond it.
        for (size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 1000, 4095, 4096, 10001}) {
            // The announcement follows each delivery so that a module which only looks at a value
            // once it is told of the update also gets to act on this one.
            calls.push_back({Call::Verb::Deliver, Target::A, pin.number, c.random.bytes(size)});
            calls.push_back({Call::Verb::Announce, Target::A, pin.number});
        }
    }
    c.passes(calls, 1, c.engine().storm(c.module()));
}

// Compares a fresh object with one given the starting value of a single pin, one comparison per
// pin, so a failure points at the pin whose default is different.
void startingValues(CheckContext& c)
{
    // Pin by pin, each kept out of the storms that follow, so that its value
    // stays what it started as.
    if (c.module().pins.empty()) {
        // No return is needed after the skip, since the loop over an empty pin list does not run.
        c.skip("the module has no pins");
    }
    for (const PinInfo& pin : c.module().pins) {
        // Stops at the first pin that fails, so the failure already recorded is not followed by
        // comparisons of other pins.
        if (c.failed()) {
            break;
        }
        // The three lists are the calls both objects get, those for A and those for B. The first
        // two are empty here: A stays as created and B alone receives the starting value.
        c.differential({}, {}, {{Call::Verb::Deliver, Target::B, pin.number, kindInfo(pin.kind).startingValue()}},
                       pin.number);
    }
}

// Tries each boolean pin with a true and a false word. Object A gets four bytes and B the single
// byte 1 or 0, and from then on the two must behave alike.
void boolWord(CheckContext& c)
{
    for (const PinInfo* pin : pinsOfKind(c, PinKind::Bool)) {
        for (int truth : {1, 0}) {
            if (c.failed()) {
                return;
            }
            // Stays all zero for the false case. For the true case a single byte is set, at a
            // random place: 00 00 40 00 is true although its first byte is 0, which tells a module
            // that tests the whole word from one that reads only the first byte.
            Bytes word = {0, 0, 0, 0};
            if (truth == 1) {
                // Adding 1 to a number below 255 gives 1 to 255, so the chosen byte is never zero
                // and the word is never false by accident.
                word[c.random.below(4)] = static_cast<uint8_t>(1 + c.random.below(255));
            }
            // Both objects start from the other truth value. Without it, a module that ignored a
            // four-byte false would pass, because a fresh object is false already; now A would
            // stay at 1 while B goes to 0.
            const Bytes opposite = {static_cast<uint8_t>(1 - truth)};
            c.differential({{Call::Verb::Deliver, Target::Both, pin->number, opposite}},
                           {{Call::Verb::Deliver, Target::A, pin->number, word}},
                           {{Call::Verb::Deliver, Target::B, pin->number, {static_cast<uint8_t>(truth)}}}, pin->number);
        }
    }
}

// For sizes other than four the first byte alone decides. A gets the whole buffer and B just that
// byte, so whatever follows the first byte must make no difference.
void boolFirstByte(CheckContext& c)
{
    for (const PinInfo* pin : pinsOfKind(c, PinKind::Bool)) {
        // Size 4 is left out on purpose: there any non-zero byte means true, so the first-byte
        // rule would contradict boolWord. Size 0 is left out because the format does not fix what
        // an empty boolean means.
        for (size_t size : {2, 3, 5, 8}) {
            if (c.failed()) {
                return;
            }
            Bytes bytes = c.random.bytes(size);
            // Picked from a short list because a random first byte would be 0 only about once in
            // 256 tries, and 0 is the telling case. With the bytes 00 9C 05, B is given 00, and a
            // module that takes any non-zero byte as true differs from it. The values 2 and 0xFF
            // check that true is not only 1.
            const uint8_t firsts[] = {0, 1, 2, 0xFF};
            bytes[0] = firsts[c.random.below(4)];
            c.differential({}, {{Call::Verb::Deliver, Target::A, pin->number, bytes}},
                           {{Call::Verb::Deliver, Target::B, pin->number, {bytes[0]}}}, pin->number);
        }
    }
}

// Makes two comparisons for each text pin: a text with a stray byte against the same text without
// it, and an emptied text against none at all.
void textOddSize(CheckContext& c)
{
    for (const PinInfo* pin : pinsOfKind(c, PinKind::Text)) {
        if (c.failed()) {
            return;
        }
        // The last letter comes from the pin number, so texts of neighbouring pins differ: pin 3
        // gets "odd D" and pin 27 gets "odd B". Five units of two bytes make 10 bytes, an even
        // size.
        const Bytes even = textBytes(u"odd " + std::u16string(1, static_cast<char16_t>(0x41 + pin->number % 26)));
        Bytes odd = even;
        // One more byte makes the 10 bytes 11. It is random, so the comparison does not rest on
        // the stray byte having a particular value.
        odd.push_back(static_cast<uint8_t>(c.random.next()));
        c.differential({}, {{Call::Verb::Deliver, Target::A, pin->number, odd}},
                       {{Call::Verb::Deliver, Target::B, pin->number, even}}, pin->number);
        // A is given "before" and then zero bytes, while B is given nothing. The first text is
        // what gives the comparison its force: if A were still fresh, a module that ignores an
        // empty delivery would look the same as B.
        c.differential({},
                       {{Call::Verb::Deliver, Target::A, pin->number, textBytes(u"before")},
                        {Call::Verb::Deliver, Target::A, pin->number, {}}},
                       {}, pin->number);
    }
}

// Uses the engine directly instead of c.differential, because the verdict depends on two
// comparisons together: a difference that should show, and the same difference placed after a zero
// unit.
void textZeroUnits(CheckContext& c)
{
    // Where two texts that differ after their second unit are told apart,
    // the same texts with a zero unit before that part must be told apart
    // too: a library that ends a text at a zero unit cannot.
    const Engine engine = c.engine();
    // The last argument limits this to pins the module reads; on a pin it only writes, a delivered
    // text has no reason to show in its answers.
    for (const PinInfo* pin : pinsOfKind(c, PinKind::Text, true)) {
        // One random sequence may not bring the text into any answer, so up to four are tried. A
        // pin whose texts are never told apart is passed over without a failure, as nothing can be
        // concluded from it.
        for (int storm = 0; storm < 4; ++storm) {
            // Drawn once per round, outside the comparison below. Both pairs of texts must meet
            // the same calls; drawing them inside would let a different sequence, not the zero
            // unit, explain a different result.
            const std::vector<Call> calls = stormCalls(c.random, c.module(), pin->number, 40);
            // Answers whether the module tells text a from text b under the current calls. Each
            // use starts with new objects, so nothing is carried over from the previous pair.
            const auto differs = [&](const std::u16string& a, const std::u16string& b) {
                std::vector<Call> all = {{Call::Verb::Create, Target::Both},
                                         {Call::Verb::Deliver, Target::A, pin->number, textBytes(a)},
                                         {Call::Verb::Deliver, Target::B, pin->number, textBytes(b)}};
                all.insert(all.end(), calls.begin(), calls.end());
                // The replay returns a description of the difference, so an empty one means that A
                // and B behaved alike.
                return !engine.replayDifferential(c.module(), all, nullptr).empty();
            };
            // The plain pair goes first as the control, and the second replay is made only if it
            // shows a difference. The explicit length 5 is required: built from the literal alone,
            // both strings would end at the zero unit and become "ab", so the module would be
            // failed for texts that really are equal.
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

// The two boolean rows divide the sizes between them, 4 in one and the others in the other, so a
// size added to boolFirstByte has to respect that split and the wording of both explanations. The
// row for zero units ends with the reason it has no script: its failure comes from comparing two
// replays, not from one object's answers.
std::vector<CheckRow> encodingChecks()
{
    return {
        {"module.reads-within-size", "reads stay within the delivered size", Scope::Module, readsWithinSize,
         Explanation{
             std::string("A delivery is read only within the size the host gave, and the delivered memory is neither "
                         "written nor kept after the call."),
             std::string("A host delivers values in buffers of exactly their size; a read past them reads the host's "
                         "other data or crashes, and a pointer kept reads freed memory later."),
             std::string(
                 "Every pin is given values of every size from 0 up, each at the end of accessible pages, read-only "
                 "while the call runs and inaccessible after it (guarded memory, the manual tells it)."),
             std::string(
                 "A read past the end by less than the slack of a page, when the value is not at a page's end."),
             std::string(
                 "\"crashed: read past the value the host delivered\": an int read as 4 bytes when 2 were "
                 "delivered, a delivery of 0 bytes read as one, or a text read to a terminator the host does not "
                 "send. \"used, after its call had "
                 "returned\": the pointer kept instead of a copy. \"wrote into the value the host delivered\": "
                 "the delivered buffer changed in place; copy it first.")}},
        {"module.starting-values", "a fresh object is the same as one given each kind's starting value", Scope::Module,
         startingValues,
         Explanation{std::string("A fresh object is the same as one given each kind's starting value (0, false, the "
                                 "empty text): both answer and send the same to the same calls."),
                     std::string("A host restores a patch by delivering only the values that differ from the defaults; "
                                 "a module that starts from something else plays differently each time it is loaded."),
                     std::string("Two objects, one fresh and one given every pin's starting value, get the same "
                                 "sequences of calls; their answers and transmissions are compared."),
                     std::string("A starting value that differs in a way no call of the module shows."),
                     std::string("\"memory the library allocated and never wrote\": a member never initialised, read "
                                 "from a block the heap watch filled with 0xDB; initialise every member. A member that "
                                 "starts at 1: the default in the constructor differs from the format's.")}},
        {"module.bool-word", "a boolean given four bytes is the same as one given its truth byte", Scope::Module,
         boolWord,
         Explanation{
             std::string("A boolean given four bytes is the same as one given its truth byte (non-zero is true)."),
             std::string("Some hosts deliver booleans as 32-bit words; a module that reads only the first byte sees "
                         "256 as false."),
             std::string("Booleans are given words with the truth in any byte, and the object compared with one given "
                         "the byte."),
             std::string("Sizes other than 4; module.bool-first-byte takes those."),
             std::string("\"differs\" for a word like 0x100: the first byte taken; test the whole word.")}},
        {"module.bool-first-byte",
         "a boolean given 2 or more bytes other than 4 is the same as one given its first byte", Scope::Module,
         boolFirstByte,
         Explanation{
             std::string("A boolean given 2 or more bytes other than 4 is the same as one given its first byte."),
             std::string("A host that delivers booleans in a buffer of another size expects the first byte to count."),
             std::string(
                 "Booleans are given buffers of sizes 2, 3, 5 and more, and compared with one given the first byte."),
             std::string("A module with no boolean pin: the check is skipped."),
             std::string(
                 "\"differs\": the whole buffer read as a word, or any byte taken as true; read its first byte.")}},
        {"module.text-odd-size",
         "a text of an odd size is the same as its even part, and one of size 0 the same as none", Scope::Module,
         textOddSize,
         Explanation{
             std::string("A text of an odd size is the same as its even part, and one of size 0 the same as none."),
             std::string("A host may hand over a text with a stray byte; a module that keeps it sends a text of an odd "
                         "size, which the host reads wrong."),
             std::string("Texts of odd sizes and of size 0 are delivered, and the object compared with one given the "
                         "even part or nothing."),
             std::string("Sizes beyond those the check sends."),
             std::string("\"differs\": the odd byte kept (drop it), or an empty text ignored (a delivery of size 0 "
                         "empties the text).")}},
        {"module.text-zero-units", "zero units inside a text are kept", Scope::Module, textZeroUnits,
         Explanation{
             std::string("Zero units inside a text are kept: a text is its size, not a C text."),
             std::string("A host sends texts with embedded zero units; a module that cuts them there loses the rest."),
             std::string(
                 "Two objects are given texts that differ after their second unit (\"abcd\", \"abxy\") and then "
                 "the same random calls; where their answers differ, the same texts with a zero unit after the "
                 "second (\"ab\\u0000cd\", \"ab\\u0000xy\") must make them differ too."),
             std::string("Zero units in texts the module does not send back."),
             std::string("\"the text ends at its zero unit\": a text cut at its first zero unit, as a copy with wcslen "
                         "or into a C text does; copy the size given.")},
         "its failure is two texts the module does not tell apart, which no script of one object's answers states"},
    };
}

}  // namespace mphost
