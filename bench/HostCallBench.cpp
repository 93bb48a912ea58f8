// The cost of a host's calls into the built library, through its binary
// interface, against a floor measured in the same binary: an object behind
// one indirect call that stores the 4 bytes it is given.
//
//   bench_host_calls [Google Benchmark flags]     time per operation
//   bench_host_calls --run CASE --iterations N    run one case N times, for
//                                                 instruction counting
//   bench_host_calls --list                       the case names
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Floor.h"
#include "host/calls/MpTestHost.h"
#include "host/format/PinDescription.h"
#include "modules/OlkCopyGui.h"
#include "modules/OlkTxmemoryGui.h"

// Counts every heap allocation in the process, the library's included.
namespace {
long allocationCount = 0;
}

// The other allocation form ends here, so one count covers both. A request for 0 bytes asks malloc
// for 1, because malloc(0) may answer null, which would be taken for exhausted memory.
void* operator new(std::size_t size)
{
    ++allocationCount;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
// Forwards instead of calling malloc itself, so an array allocation is counted exactly once.
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
// The sized forms are replaced too, so that every block from the malloc above goes back through
// free, which needs no size.
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

// A host that takes every value the way a real one would (copies it) but
// never allocates.
class CopyingPinHost final : public mp::IMpPinHost {
public:
    // Hands out the pointer without counting a reference: the host is a static object that no
    // release can destroy.
    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        *out = mp::sameGuid(*iid, mp::MP_IID_PIN_HOST) ? static_cast<mp::IMpPinHost*>(this) : nullptr;
        return *out != nullptr ? mp::MP_RESULT_OK : mp::MP_RESULT_UNSUPPORTED;
    }
    int32_t MP_CALL addRef() override { return 1; }
    int32_t MP_CALL release() override { return 1; }
    int32_t MP_CALL transmitPin(int32_t, int32_t size, const void* data, int32_t) override
    {
        ++transmissions;
        // Copies at most 256 bytes: a 24-byte text is taken whole, a 300-byte one is cut to 256.
        // The fixed buffer keeps the host's own work free of allocations.
        std::memcpy(last, data, size < static_cast<int32_t>(sizeof(last)) ? size : sizeof(last));
        return mp::MP_RESULT_OK;
    }
    long transmissions = 0;
    uint8_t last[256] = {};
};

std::vector<uint8_t> utf16(const std::u16string& text)
{
    return mphost::textBytes(text);
}

// One benchmark case: its state, built once, and one operation.
using Memory = OlkTxmemoryGui::PinNumber;
using Copy = OlkCopyGui::PinNumber;

// Calling prepare builds the state and returns the operation to repeat. This split keeps the
// set-up out of the measured loop.
struct Case {
    std::string name;
    std::function<std::function<void()>(mp::IMpFactory*, CopyingPinHost&)> prepare;
};

// Creates a module and trades its general interface for the user interface. The count goes from 1
// after creation to 2 after the query and back to 1 after the release; that last reference passes
// to the caller and keeps the module alive for the operation. A failed creation ends the program,
// since no case can run without its module.
mp::IMpUserInterface* createObject(mp::IMpFactory* factory, const std::u16string& id, CopyingPinHost& host)
{
    void* out = nullptr;
    if (factory->createModuleInstance(id.c_str(), mp::MP_KIND_GUI, &host, &out) != mp::MP_RESULT_OK) {
        std::fprintf(stderr, "bench: cannot create a module\n");
        std::exit(1);
    }
    void* ui = nullptr;
    static_cast<mp::IMpUnknown*>(out)->queryInterface(&mp::MP_IID_USER_INTERFACE, &ui);
    static_cast<mp::IMpUnknown*>(out)->release();
    return static_cast<mp::IMpUserInterface*>(ui);
}

// Each run builds a module and destroys it again: creation leaves one reference and the release
// takes it. The id is copied into the operation, which outlives this call; the host is held by
// reference and must outlive the operation.
std::function<void()> createAndRelease(mp::IMpFactory* factory, CopyingPinHost& host, std::u16string id)
{
    return [factory, &host, id]() {
        void* out = nullptr;
        factory->createModuleInstance(id.c_str(), mp::MP_KIND_GUI, &host, &out);
        static_cast<mp::IMpUnknown*>(out)->release();
    };
}

const Case fixedCases[] = {
    {"harness: an empty operation", [](mp::IMpFactory*, CopyingPinHost&) { return std::function<void()>([]() {}); }},
    {"floor: two indirect calls storing 4 bytes",
     [](mp::IMpFactory*, CopyingPinHost&) {
         FloorInterface* floor = floorObject();
         // Two calls per operation, as many as the int case below makes, so the two times compare
         // directly.
         return std::function<void()>([floor]() {
             static const int32_t value = 7;
             floor->store(5, 0, 4, &value);
             floor->store(5, 0, 4, &value);
         });
     }},
    {"int delivery + inert announce",
     [](mp::IMpFactory* factory, CopyingPinHost& host) {
         mp::IMpUserInterface* memory = createObject(factory, OlkTxmemoryGui::uniqueId, host);
         return std::function<void()>([memory]() {
             static const int32_t value = 7;
             memory->deliverPinValue(Memory::selector, 0, 4, &value);
             memory->announcePinUpdate(Memory::selector, 0);
         });
     }},
    {"text delivery (12 units)",
     [](mp::IMpFactory* factory, CopyingPinHost& host) {
         mp::IMpUserInterface* memory = createObject(factory, OlkTxmemoryGui::uniqueId, host);
         // The bytes are shared through a pointer because std::function copies what it holds: a
         // copied operation then refers to the same text instead of duplicating it.
         auto text = std::make_shared<std::vector<uint8_t>>(utf16(u"twelve units"));
         return std::function<void()>([memory, text]() {
             memory->deliverPinValue(Memory::liveText, 0, static_cast<int32_t>(text->size()), text->data());
         });
     }},
    {"copy + paste, all five values changing",
     [](mp::IMpFactory* factory, CopyingPinHost& host) {
         mp::IMpUserInterface* copy = createObject(factory, OlkCopyGui::uniqueId, host);
         struct Values {
             std::vector<uint8_t> text;
             int32_t numbers[4];
         };
         // The sets differ in all five values. A pin skips storing and sending a value equal to
         // the one it holds, so a shared value would make the paste cheaper.
         auto sets = std::make_shared<std::vector<Values>>(std::vector<Values>{
             {utf16(u"first modulation"), {1, 2, 3, 4}}, {utf16(u"other modulation"), {5, 6, 7, 8}}});
         auto turn = std::make_shared<int>(0);
         return std::function<void()>([copy, sets, turn]() {
             static const int32_t copyCommand = OlkCopyGui::Command::copy;
             static const int32_t pasteCommand = OlkCopyGui::Command::paste;
             // The sets trade roles on each run. With turn 0, set 0 is copied, set 1 overwrites
             // the live pins and the paste brings set 0 back; the next run copies set 1, so the
             // copy never meets the values it already holds.
             const Values& next = (*sets)[*turn];
             const Values& back = (*sets)[1 - *turn];
             *turn = 1 - *turn;
             const auto deliver = [copy](const Values& values) {
                 copy->deliverPinValue(Copy::copySource, 0, static_cast<int32_t>(values.text.size()),
                                       values.text.data());
                 for (int32_t i = 0; i < 4; ++i) {
                     // The four number pins are reached by counting up from the first, so their
                     // pin numbers must stay consecutive.
                     copy->deliverPinValue(Copy::liveValue0 + i, 0, 4, &values.numbers[i]);
                 }
             };
             deliver(next);  // the copy takes five new values
             // The command has to be in its pin before the announce, which carries no value of its
             // own. Delivering alone runs nothing.
             copy->deliverPinValue(Copy::command, 0, 4, &copyCommand);
             copy->announcePinUpdate(Copy::command, 0);
             deliver(back);  // the paste puts five values back
             copy->deliverPinValue(Copy::command, 0, 4, &pasteCommand);
             copy->announcePinUpdate(Copy::command, 0);
         });
     }},
    {"store + recall",
     [](mp::IMpFactory* factory, CopyingPinHost& host) {
         mp::IMpUserInterface* memory = createObject(factory, OlkTxmemoryGui::uniqueId, host);
         const uint8_t on = 1;
         // Both triggers are delivered once, outside the measured operation, which afterwards only
         // announces them.
         memory->deliverPinValue(Memory::storeTrigger, 0, 1, &on);
         memory->deliverPinValue(Memory::recallTrigger, 0, 1, &on);
         auto texts = std::make_shared<std::vector<std::vector<uint8_t>>>(
             std::vector<std::vector<uint8_t>>{utf16(u"stored patch name"), utf16(u"working text")});
         return std::function<void()>([memory, texts]() {
             memory->deliverPinValue(Memory::liveText, 0, static_cast<int32_t>((*texts)[0].size()), (*texts)[0].data());
             memory->announcePinUpdate(Memory::storeTrigger, 0);  // the first stored text takes a new text
             memory->deliverPinValue(Memory::liveText, 0, static_cast<int32_t>((*texts)[1].size()), (*texts)[1].data());
             memory->announcePinUpdate(Memory::recallTrigger, 0);  // the working text takes it back
             // The next run then stores the other text, so store and recall both meet a changed
             // value each time. Swapping vectors exchanges their buffers and allocates nothing.
             std::swap((*texts)[0], (*texts)[1]);
         });
     }},
};

// The fixed cases, then creating and releasing each module the description
// beside the library names.
const std::vector<Case>& cases()
{
    // Built on the first call and never changed afterwards, so references to its elements stay
    // valid; the benchmarks registered in main rely on that.
    static const std::vector<Case> all = [] {
        std::vector<Case> list(std::begin(fixedCases), std::end(fixedCases));
        const mphost::LibraryDescription description =
            mphost::loadDescription(mphost::besideExecutable(MP_PIN_DESCRIPTION));
        for (const mphost::ModuleInfo& module : description.modules) {
            const std::u16string id = mphost::utf8ToUtf16(module.id);
            // Captures the converted id by value, because the loop's copy is gone by the time
            // prepare runs.
            list.push_back({"create + release " + module.id, [id](mp::IMpFactory* factory, CopyingPinHost& host) {
                                return createAndRelease(factory, host, id);
                            }});
        }
        return list;
    }();
    return all;
}

struct Loaded {
    mphost::MpLibrary library{mphost::besideExecutable(MP_MODULES_LIBRARY)};
    CopyingPinHost host;
};

// Loads the library on first use and shares it, with one host, among all cases. Listing the names
// therefore never loads it.
Loaded& loaded()
{
    static Loaded instance;
    return instance;
}

// Runs the case whose name matches exactly and prints its allocations per operation. The operation
// executes iterations + 1 times, the warm run included, which matters when instructions are
// counted from outside. Answers 0, or 2 for an unknown name.
int runCase(const std::string& name, long iterations)
{
    for (const Case& c : cases()) {
        if (name != c.name) {
            continue;
        }
        const std::function<void()> operation = c.prepare(loaded().library.factory(), loaded().host);
        operation();  // warm: capacities are reached before counting
        // Read after the set-up and the warm run, so neither is counted. If 1000 runs then add
        // 3000 allocations, the result is 3.000.
        const long before = allocationCount;
        for (long i = 0; i < iterations; ++i) {
            operation();
        }
        std::printf("allocations per operation: %.3f\n",
                    static_cast<double>(allocationCount - before) / static_cast<double>(iterations));
        return 0;
    }
    std::fprintf(stderr, "bench: no case named '%s' (see --list)\n", name.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--list") {
        for (const Case& c : cases()) {
            std::printf("%s\n", c.name.c_str());
        }
        return 0;
    }
    // Accepts just this order of arguments, five with the program name; anything else falls
    // through to Google Benchmark.
    if (argc == 5 && std::string(argv[1]) == "--run" && std::string(argv[3]) == "--iterations") {
        return runCase(argv[2], std::atol(argv[4]));
    }
    for (const Case& c : cases()) {
        // Only registers the function; it runs later, inside RunSpecifiedBenchmarks. Holding c by
        // reference works because the list of cases is static.
        benchmark::RegisterBenchmark(c.name.c_str(), [&c](benchmark::State& state) {
            // Google Benchmark may call this function several times while it settles on an
            // iteration count, so each call prepares fresh state and warms it before counting.
            const std::function<void()> operation = c.prepare(loaded().library.factory(), loaded().host);
            operation();
            const long before = allocationCount;
            for (auto _ : state) {
                operation();
            }
            state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocationCount - before) /
                                                             static_cast<double>(state.iterations()));
        });
    }
    // Takes the library's own flags out of the arguments, such as a filter, which then applies to
    // the cases registered above.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
