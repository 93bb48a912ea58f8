// Module objects on several threads at once, through the loaded library as a
// host calls it: each thread creates its own objects of every module, drives
// them and checks every transmission against the module's model, while all
// threads also call the factory. The threads start together, so that the
// calls overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFixture.h"
#include "host/format/ModuleModels.h"

namespace {

// Sets both the start line's count and the number of threads started; the two must agree, for with
// fewer threads than the count those that arrive would wait for ever.
constexpr int threadCount = 8;

// Releases every waiting thread once the last one arrives.
class StartLine {
public:
    explicit StartLine(int count) : waiting(count) {}
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> guard(lock);
        // The last of the threads finds zero and wakes the others without waiting itself.
        if (--waiting == 0) {
            open.notify_all();
        } else {
            // The predicate is tested under the lock, before sleeping and after each wake, so a
            // spurious wake-up does not let a thread go early.
            open.wait(guard, [this] { return waiting == 0; });
        }
    }

private:
    std::mutex lock;
    std::condition_variable open;
    // Threads still to arrive, guarded by the lock. Nothing resets it, so an object serves one
    // start: a further arrival would make it -1 and wait for a zero that no longer comes.
    int waiting;
};

// The first failure any thread saw; gtest's own assertions are not used off
// the main thread.
class Failures {
public:
    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(lock);
        // Every failure is counted but only the first text is kept, since later ones may merely
        // follow from it.
        if (count++ == 0) {
            first = what;
        }
    }
    int total()
    {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }
    std::string firstOne()
    {
        std::lock_guard<std::mutex> guard(lock);
        return first;
    }

private:
    std::mutex lock;
    int count = 0;
    std::string first;
};

// A value worth delivering: for integers the selectors and commands the
// modules act on, for texts of varied lengths contents of this thread's own.
mphost::Bytes valueFor(mphost::PinKind kind, mphost::Random& random, int thread)
{
    switch (kind) {
    case mphost::PinKind::Int: {
        const int32_t interesting[] = {0, 1, 2, 3, 5, 10, -1, 4};
        // The bound must stay equal to the number of values in the array above.
        return mphost::intBytes(interesting[random.below(8)]);
    }
    case mphost::PinKind::Bool:
        return {static_cast<uint8_t>(random.below(2))};
    case mphost::PinKind::Text: {
        const size_t length = random.chance(10) ? 500 + random.below(500) : random.below(40);
        // Thread 0 starts from A and thread 7 from H; the loop below then shifts each unit by a
        // small random step, so that texts of one length still differ.
        std::u16string text(length, static_cast<char16_t>(u'A' + thread));
        for (char16_t& unit : text) {
            unit = static_cast<char16_t>(unit + random.below(3));
        }
        return mphost::textBytes(text);
    }
    case mphost::PinKind::Float:
        // Quarters are exact in binary floating point, so no rounding comes between the value sent
        // and the one the model keeps.
        return mphost::floatBytes(static_cast<float>(random.below(100)) / 4.0f);
    }
    return {};
}

void callTheFactory(mp::IMpFactory* factory, Failures& failures)
{
    void* out = nullptr;
    if (factory->queryInterface(&mp::MP_IID_FACTORY, &out) != mp::MP_RESULT_OK || out != factory) {
        failures.add("queryInterface of the factory failed");
    }
    // The answers are compared with fixed numbers while other threads make the same calls, so a
    // count that really ran up and down would fail here.
    if (factory->addRef() != 16 || factory->release() != 1) {
        failures.add("the factory counted");
    }
    mp::MpChar text[32] = {};
    int32_t version = 0;
    if (factory->getBuildInformation(&version, 32, text) != mp::MP_RESULT_OK || version != 30000 ||
        std::u16string(text) != u"MS Compiler V1500") {
        failures.add("the build information was not \"MS Compiler V1500\"");
    }
}

// One thread's work: rounds of fresh objects of every module, each driven by
// a storm of this thread's own and held against its model.
void drive(mp::IMpFactory* factory, int thread, StartLine& start, Failures& failures)
{
    // The seed depends on the thread alone, so a thread draws the same sequence in each run and
    // each load cycle, and a failure's pins and values can be repeated.
    mphost::Random random(1000 + static_cast<uint32_t>(thread));
    start.arriveAndWait();
    for (int round = 0; round < 6; ++round) {
        for (const mphost::ModuleInfo& module : shippedDescription().modules) {
            // Declared before the object that is given its address, so that it is destroyed after
            // it.
            mphost::RecordingPinHost host;
            std::unique_ptr<mphost::ModuleObject> object;
            // An exception that left a thread's function would end the whole test program, so it
            // becomes a failure here.
            try {
                object = std::make_unique<mphost::ModuleObject>(factory, mphost::utf8ToUtf16(module.id), &host);
            } catch (const std::exception& error) {
                failures.add(module.id + ": " + error.what());
                return;
            }
            std::unique_ptr<mphost::ModuleModel> model = mphost::ModuleModel::forModule(module);
            // A module without pins is still created and destroyed, but not driven, as there is no
            // pin to draw.
            for (int call = 0; call < 150 && !module.pins.empty(); ++call) {
                const mphost::PinInfo& pin = module.pins[random.below(static_cast<uint32_t>(module.pins.size()))];
                // Cleared before each call, so that the comparison below sees only what this call
                // sent.
                host.transmissions.clear();
                std::vector<mphost::Transmission> expected;
                int32_t answer = 0;
                int32_t expectedAnswer = mp::MP_RESULT_OK;
                if (random.chance(55)) {
                    const mphost::Bytes value = valueFor(pin.kind, random, thread);
                    answer = object->deliverBytes(pin.number, value);
                    if (model) {
                        // The expected transmissions are not handed to the model here and stay
                        // empty: a delivery must send nothing, and only an announcement may.
                        expectedAnswer = model->deliver(pin.number, static_cast<int32_t>(value.size()), value.data());
                    }
                } else {
                    answer = object->announce(pin.number);
                    if (model) {
                        expectedAnswer = model->announce(pin.number, expected);
                    }
                }
                // Without a model only the answer is checked, against MP_RESULT_OK.
                if (answer != expectedAnswer || (model && host.transmissions != expected)) {
                    // The text shows the first transmission of each side and not the answers, so
                    // two equal halves mean that the answer or a later transmission differed.
                    failures.add("thread " + std::to_string(thread) + ", " + module.id + ", pin " +
                                 std::to_string(pin.number) + ": " +
                                 (host.transmissions.empty() ? std::string("sent nothing")
                                                             : "sent " + mphost::describe(host.transmissions[0])) +
                                 ", expected " +
                                 (expected.empty() ? std::string("nothing") : mphost::describe(expected[0])));
                    return;
                }
                // Calls 0, 16 and so on to 144: ten visits to the factory for each object that is
                // driven to the end.
                if (call % 16 == 0) {
                    callTheFactory(factory, failures);
                }
            }
        }
    }
}

void runThreads(mp::IMpFactory* factory, Failures& failures)
{
    StartLine start(threadCount);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        // A thread copies its arguments, so the shared objects go by std::ref; the joins below
        // keep both alive until the last thread has finished.
        threads.emplace_back(drive, factory, thread, std::ref(start), std::ref(failures));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace

TEST_F(ModulesLibrary, ObjectsOnEightThreadsAtOnceEachGetTheirOwnResults)
{
    Failures failures;
    runThreads(factory, failures);
    EXPECT_EQ(failures.total(), 0) << failures.firstOne();
}

TEST(ThreadedLoadCycles, LoadRunTheThreadsUnloadAgainAndAgain)
{
    const std::string path = mphost::besideExecutable(MP_MODULES_LIBRARY);
    for (int cycle = 0; cycle < 4; ++cycle) {
        Failures failures;
        {
            // The inner scope destroys the library before the checks below. By then the threads
            // are joined and their module objects gone, so nothing calls into unloaded code.
            mphost::MpLibrary library(path);
            runThreads(library.factory(), failures);
        }
        ASSERT_EQ(failures.total(), 0) << "cycle " << cycle << ": " << failures.firstOne();
        ASSERT_FALSE(mphost::libraryIsLoaded(path)) << "still mapped after unloading, cycle " << cycle;
    }
}
