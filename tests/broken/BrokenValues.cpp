// The broken library's module object: what its deliveries and announces do.
#include "BrokenLibrary.h"

namespace broken {

namespace {

void printOnAnnounce()
{
    if constexpr (prints == Prints::CheckLines) {
        std::printf("check pin 2\ncheck 4000000000\npass\n");
    }
}

// The size is the caller's own figure, printed before anything checks it. With Dots, a delivery of
// 1000 bytes prints nothing and one of 1001 prints a dot. The dot has no line end and no flush, so
// it can wait in the stdout buffer.
void printOnDelivery(int32_t size)
{
    if constexpr (prints == Prints::Dots) {
        if (size > 1000) {
            std::fputs(".", stdout);
        }
    } else if constexpr (prints == Prints::BothStreams) {
        std::printf("delivered %d bytes\n", static_cast<int>(size));
        std::fprintf(stderr, "warning: delivered %d bytes\n", static_cast<int>(size));
    }
}

// The processor time the calling thread has run, in seconds.
[[maybe_unused]] double threadProcessorSeconds()
{
#if defined(_WIN32)
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& time) {
        // A FILETIME is two 32-bit halves. The high one is widened before the shift, so no bits
        // are lost: high 1 and low 0 give 4294967296 ticks, about 429.5 seconds.
        return static_cast<double>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    };
    // One tick is 100 ns, hence 1e-7. Created and exited are filled only because the call wants
    // them.
    return (ticks(kernel) + ticks(user)) * 1e-7;
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
#endif
}

// Keeps the processor busy for `seconds` of the thread's own running, however
// long the machine makes it wait between. The count may move in steps (10
// ms under Wine): it is counted from its first step.
[[maybe_unused]] void spinFor(double seconds)
{
    const double start = threadProcessorSeconds();
    double stepped = start;
    while (stepped == start) {
        stepped = threadProcessorSeconds();
    }
    const double until = stepped + seconds;
    // Volatile, so that the counting is real work the compiler can't remove.
    volatile unsigned spun = 0;
    while (threadProcessorSeconds() < until) {
        spun = spun + 1;
    }
}

// A text's units widened to eight bytes each in a buffer on the stack, as
// a careless conversion does; a long text overflows the stack.
#define MP_BROKEN_STACK_BUFFER(bytes) __builtin_alloca(bytes)
// Not inlined, so the buffer belongs to this call's own frame and is gone when it returns.
[[maybe_unused]] __attribute__((noinline)) void copyOntoStack(const uint8_t* text, size_t size)
{
    // Two bytes of text make one unit and each unit takes eight bytes, hence four times the size:
    // 6 bytes of text are 3 units and need 24 bytes. Volatile keeps the writes, though nothing
    // reads them.
    auto* wide = static_cast<volatile uint64_t*>(MP_BROKEN_STACK_BUFFER(size * 4));
    // From the top down, as a stack is touched, so that the guard is met.
    for (size_t unit = size / 2; unit-- > 0;) {
        wide[unit] = text[2 * unit];
    }
}

}  // namespace

// Copies the delivery into a local value, brings it into the form its pin holds, and stores it
// only at the end. Pin 1 and pins from 10 up hold text, pin 5 holds four bytes, and the other
// listed pins hold one byte. MP_RESULT_OK doesn't mean that something was stored: a value of unfit
// size is ignored with the same result.
int32_t BrokenMemory::deliverValue(int32_t pinId, int32_t voice, int32_t size, const void* data)
{
    if (voice != 0 && defect == Defect::NeedsVoiceZero) {
        return mp::MP_RESULT_FAIL;
    }
    if (pinId == 5 && defect == Defect::RefusesSelector) {
        return mp::MP_RESULT_FAIL;
    }
    // After the two refusals but before the pin is looked up: a refused delivery prints nothing,
    // while one for an unlisted pin does print.
    printOnDelivery(size);
    if constexpr (defect == Defect::UnmasksDivideByZero) {
        // Only the clearing masks are given, so an x87 word of 0x037F becomes 0x037B and an MXCSR
        // of 0x1F80 becomes 0x1D80. The change is to the calling thread and outlasts this call.
        setFloatControl(0x0004, 0, 0x0200, 0);
    }
    if constexpr (defect == Defect::TextOnStack) {
        if (pinId == 1 && size > 0) {
            copyOntoStack(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
        }
    }
    if constexpr (defect == Defect::KeepsMemory) {
        // Static, so the blocks outlive the object. Each delivery that gets here adds 1 MiB, even
        // one for an unlisted pin.
        static std::vector<std::unique_ptr<char[]>> kept;
        kept.emplace_back(new char[1 << 20]);
    }
    // Looked up without creating an entry, so an unlisted pin stays unlisted even where
    // AcceptsEveryPin answers OK.
    const auto found = values.find(pinId);
    if (found == values.end()) {
        return defect == Defect::AcceptsEveryPin ? mp::MP_RESULT_OK : mp::MP_RESULT_FAIL;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if constexpr (defect == Defect::ReadsEmptyDelivery) {
        if (pinId == 2 || pinId == 4) {
            values[pinId] = {bytes[0]};
            return mp::MP_RESULT_OK;
        }
    }
    if constexpr (defect == Defect::IntReadsPastTwoBytes) {
        if (pinId == 5 && size == 2) {
            std::memcpy(&values[5][0], bytes, 4);
            return mp::MP_RESULT_OK;
        }
    }
    if constexpr (defect == Defect::SlowOneInHundred || defect == Defect::SpinsOneInHundred) {
        // One count for all objects of the library, taken after the lookup, so only listed pins
        // count. Deliveries 100, 200 and so on are the slow ones.
        static unsigned deliveries = 0;
        if (++deliveries % 100 == 0) {
            if (defect == Defect::SlowOneInHundred) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                spinFor(0.020);
            }
        }
    }
    if constexpr (defect == Defect::UncheckedFirstBlock) {
        auto* volatile first = static_cast<char*>(std::malloc(16));
        first[0] = 1;  // null when it failed
        std::free(first);
    }
    void* volatile scratch = defect == Defect::LeaksOnFailedDelivery && size > 0 ? std::malloc(24) : nullptr;
    // A negative size counts as zero and gives an empty value.
    Bytes value(bytes, bytes + (size > 0 ? size : 0));  // scratch is lost when this throws
    std::free(scratch);
    if (pinId == 1 || pinId >= 10) {
        if constexpr (defect == Defect::WritesIntoDelivery) {
            if (size > 0) {
                const_cast<uint8_t*>(bytes)[0] = 0;
            }
        }
        if constexpr (defect == Defect::KeepsDelivery) {
            // This is the caller's pointer, not a copy; announceUpdate reads its first byte on pin
            // 1. An empty text resets it to null, which skips that read.
            kept = size > 0 ? bytes : nullptr;
        }
        if constexpr (defect == Defect::CrashOnText) {
            int* volatile nowhere = nullptr;
            *nowhere = 1;
        }
        if constexpr (defect == Defect::EmptyTextIgnored) {
            if (value.empty()) {
                return mp::MP_RESULT_OK;
            }
        }
        if constexpr (defect == Defect::TextEndsAtZeroUnit) {
            // Steps by whole units, so two zero bytes that belong to neighbouring units don't end
            // the text. The bytes 41 00 00 00 42 00 are cut at 2, leaving 41 00.
            for (size_t at = 0; at + 1 < value.size(); at += 2) {
                if (value[at] == 0 && value[at + 1] == 0) {
                    value.resize(at);
                    break;
                }
            }
        }
        if constexpr (defect != Defect::TextKeepsOddByte) {
            // Clears the lowest bit of the size: 5 bytes become 4, and 4 stay 4.
            value.resize(value.size() & ~size_t{1});
        }
        if constexpr (defect == Defect::FreesInside) {
            auto* scratch = static_cast<char*>(std::malloc(16));
            if (scratch != nullptr) {
                char* volatile inside = scratch + 8;
                std::free(inside);
                std::free(scratch);
            }
        }
        if constexpr (defect == Defect::UsesUsableSize) {
            // All the room the allocator says the block has, then (on
            // Windows) 8 bytes more grown in place, then twice as much by
            // reallocation.
            auto* copy = static_cast<uint8_t*>(std::malloc(value.size() + 1));
#if defined(_WIN32)
            const size_t room = copy != nullptr ? _msize(copy) : 0;
#else
            const size_t room = copy != nullptr ? malloc_usable_size(copy) : 0;
#endif
            if (copy != nullptr) {
                std::memset(copy, 1, room);
#if defined(_WIN32)
                // Grown in place where the runtime can: all of it is ours.
                if (_expand(copy, room + 8) != nullptr) {
                    std::memset(copy + room, 3, 8);
                }
#endif
                auto* grown = static_cast<uint8_t*>(std::realloc(copy, 2 * room));
                if (grown != nullptr) {
                    std::memset(grown + room, 2, room);
                    // A failed realloc leaves the old block allocated, so copy moves on only after
                    // success and the free below gets the live block either way.
                    copy = grown;
                }
                std::free(copy);
            }
        }
        if constexpr (defect == Defect::TextOverrun) {
            // A C text of the units, its terminator written one unit
            // past the block.
            std::free(terminated);
            terminated = static_cast<uint16_t*>(std::malloc(value.size()));
            if (terminated != nullptr) {
                std::memcpy(terminated, value.data(), value.size());
                terminated[value.size() / 2] = 0;
            }
        }
        // The size test keeps the subtraction from wrapping round on an empty text.
        if (defect == Defect::TextDropsLastUnit && value.size() >= 2) {
            value.resize(value.size() - 2);
        }
    } else if (pinId == 5) {
        // Other sizes leave the old selector in place. announceUpdate copies four bytes out of
        // this entry, so it must never get shorter.
        if (value.size() != 4) {
            return mp::MP_RESULT_OK;
        }
    } else if (value.size() == 4 && defect == Defect::BoolFirstByteOfWord) {
        // Looks at the first byte alone: the word 256, bytes 00 01 00 00, gives 0 here but 1 in
        // the next branch.
        value = {static_cast<uint8_t>(value[0] != 0 ? 1 : 0)};
    } else if (value.size() == 4) {
        int32_t word = 0;
        std::memcpy(&word, value.data(), 4);
        value = {static_cast<uint8_t>(word != 0 ? 1 : 0)};
    } else if (value.empty()) {
        // Must come before the resize below, which would turn an empty delivery into a stored
        // zero.
        return mp::MP_RESULT_OK;
    } else if (value.size() == 2 && defect == Defect::BoolShortWord) {
        value = {static_cast<uint8_t>(value[0] != 0 || value[1] != 0 ? 1 : 0)};
    } else if (defect == Defect::BoolAnyByte) {
        bool any = false;
        for (uint8_t byte : value) {
            any = any || byte != 0;
        }
        value = {static_cast<uint8_t>(any ? 1 : 0)};
    } else {
        // Keeps the first byte as it is, not reduced to 0 or 1. A single byte 2 stays 2 and
        // doesn't pass announceUpdate's test for 1, while a four-byte 2 has become 1.
        value.resize(1);
    }
    found->second = value;
    if constexpr (defect == Defect::TransmitsOnDelivery) {
        // Sends the value in its stored form, which may be shorter than what was delivered.
        host->transmitPin(pinId, static_cast<int32_t>(value.size()), value.data(), 0);
    }
    return mp::MP_RESULT_OK;
}

// Acts on what deliverValue stored earlier, so text, selector and trigger must be delivered before
// the announce. Pin 2 takes the text of pin 1 to the slot the selector picks, and pin 4 brings it
// back.
int32_t BrokenMemory::announceUpdate(int32_t pinId, int32_t voice)
{
    if (voice != 0 && defect == Defect::NeedsVoiceZero) {
        return mp::MP_RESULT_FAIL;
    }
    printOnAnnounce();
    if constexpr (defect == Defect::KeepsIdText) {
        brokenLastSeen = brokenKeptId != nullptr ? brokenKeptId[0] : 0;
    }
    if constexpr (defect == Defect::SendsNaN) {
        // A level computed from nothing: 0/0, then 1/0.
        for (const uint32_t bits : {0x7FC00000u, 0x7F800000u}) {
            uint8_t level[4];
            std::memcpy(level, &bits, sizeof(level));
            host->transmitPin(20, 4, level, 0);
        }
    }
    if constexpr (defect == Defect::KeepsDelivery) {
        if (pinId == 1 && kept != nullptr) {
            values[3] = {kept[0]};
        }
    }
    if constexpr (defect == Defect::ThrowsOnStore) {
        if (pinId == 2) {
            throw std::runtime_error("");
        }
    }
    // Comes before the indexing below, which would add an entry for an unlisted pin.
    if (values.find(pinId) == values.end()) {
        return defect == Defect::AcceptsEveryPin ? mp::MP_RESULT_OK : mp::MP_RESULT_FAIL;
    }
    if (pinId != 2 && pinId != 4) {
        return mp::MP_RESULT_OK;
    }
    // Needs a stored byte; deliverValue never leaves pins 2 and 4 empty, as it ignores empty
    // deliveries to them.
    const uint8_t trigger = values[pinId][0];
    const bool on = defect == Defect::TriggerOnAnyNonZero ? trigger != 0 : trigger == 1;
    int32_t selector = 0;
    std::memcpy(&selector, values[5].data(), 4);
    const int32_t lastSlot = defect == Defect::SelectorStopsAtTwo ? 2 : 3;
    // A trigger that is off or a selector out of range is no failure: nothing moves and the answer
    // is still OK.
    if (!on || selector < 0 || selector > lastSlot) {
        return mp::MP_RESULT_OK;
    }
    if (pinId == 2) {
        // The slots are pins 10 to 13, so selector 2 means pin 12.
        assign(10 + selector, values[1]);
    } else if constexpr (defect == Defect::HangInRecall) {
        for (volatile bool forever = true; forever;) {
        }
    } else if constexpr (defect == Defect::RecallSkipsSending) {
        // Writes the entry directly instead of going through assign.
        values[1] = values[10 + selector];
    } else {
        assign(1, values[10 + selector]);
    }
    return mp::MP_RESULT_OK;
}

}  // namespace broken
