// The factory from threads other than the one that loaded the library, and
// from several at once: the format lets a host call it from any thread.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "../../child/HostThread.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// With 4 threads and 10 rounds factoryCallsOnce runs up to 40 times. The label, the failure text
// and the row's explanation are built from these constants, so they follow a change.
constexpr int factoryThreads = 4;
constexpr int factoryRounds = 10;

// The build text of a call that had room for it, up to its end.
std::u16string buildText(const Outcome& outcome)
{
    // Without a terminator find gives the end of the units, and the whole of them is the text.
    // Units after the first terminator are dropped, so leftovers in the buffer do not make two
    // equal texts differ.
    const auto end = std::find(outcome.units.begin(), outcome.units.end(), u'\0');
    return std::u16string(outcome.units.begin(), end);
}

// One thread's calls: the factory's queries and build text, and an object
// of each module made, asked for its identity and released on the thread
// (what its pins do is the module checks' to judge). The first answer
// that differs from one thread alone is kept.
std::string factoryCallsOnce(mp::IMpFactory* factory, const std::vector<const ModuleInfo*>& modules,
                             const std::u16string& alone)
{
    // Without a module this driver serves the calls on the factory itself; objects get drivers of
    // their own below. The null recorder keeps the threads from writing to a shared recording.
    Driver driver(factory, nullptr, nullptr);
    // These answers are fixed by the format and so are written down, while the build text differs
    // between libraries and has to be measured by the caller.
    const struct {
        mp::MpGuid iid;
        int32_t answer;
    } queries[] = {{mp::MP_IID_UNKNOWN, mp::MP_RESULT_OK},
                   {mp::MP_IID_FACTORY, mp::MP_RESULT_OK},
                   {mp::MP_IID_USER_INTERFACE, mp::MP_RESULT_UNSUPPORTED}};
    for (const auto& query : queries) {
        const Outcome outcome = driver.run(Call::query(Target::Factory, query.iid));
        if (outcome.answer != query.answer) {
            return "queryInterface(" + guidText(query.iid) + ") of the factory answered " + resultWord(outcome.answer) +
                   ", alone " + resultWord(query.answer);
        }
    }
    // The same room of 256 as in the call made alone; with another size the two outcomes could not
    // be compared directly.
    const Outcome build = driver.run(Call::buildInformation(256));
    if (build.answer != mp::MP_RESULT_OK || buildText(build) != alone) {
        return "getBuildInformation answered " + resultWord(build.answer) + " with \"" + utf16ToUtf8(buildText(build)) +
               "\", alone OK with \"" + utf16ToUtf8(alone) + "\"";
    }
    for (const ModuleInfo* module : modules) {
        // A driver for each module and thread, so Target::A names an object of this thread's
        // alone. What the threads share is the factory, which is what the check is after.
        Driver objects(factory, module, nullptr);
        // A failed creation becomes this thread's answer. Other exceptions pass through to the
        // worker, which turns them into text as well.
        try {
            objects.run({Call::Verb::Create, Target::A});
        } catch (const CreationFailed& failure) {
            return failure.what();
        }
        const Outcome identity = objects.run(Call::query(Target::A, mp::MP_IID_UNKNOWN));
        if (identity.answer != mp::MP_RESULT_OK) {
            return "queryInterface(MP_IID_UNKNOWN) of a new object answered " + resultWord(identity.answer) +
                   ", alone OK";
        }
        objects.run({Call::Verb::Release, Target::A});
    }
    return "";
}

// Takes the build text on one thread first, then lets the workers make the same calls together,
// round after round, until one reports a difference or the rounds are used up.
void factoryFromThreads(CheckContext& c)
{
    mp::IMpFactory* factory = c.factory();
    // Nothing is recorded: no script replays calls from several threads.
    const Outcome alone = Driver(factory, nullptr, nullptr).run(Call::buildInformation(256));
    const std::u16string aloneText = buildText(alone);
    // Declared outside the loop because the workers keep a pointer to it in callsNamedAs; it must
    // outlive them all.
    const std::string label = "createModuleInstance, getBuildInformation and queryInterface of the factory on " +
                              std::to_string(factoryThreads) + " threads at once";
    watch::registerCall(label);
    std::mutex lock;
    std::string failure;
    // Reads failure without the lock, which is sound only because the round's workers are gone by
    // then: their vector ends with the inner block.
    for (int round = 0; round < factoryRounds && failure.empty(); ++round) {
        // Released together, as from a barrier.
        std::atomic<bool> go{false};
        // Counts the workers that have reached the gate, so that it opens when all are waiting and
        // their calls overlap as much as possible.
        std::atomic<int> ready{0};
        CallRecorder* recorder = c.recorder();
        if (recorder != nullptr) {
            recorder->beginCall(label);
        }
        {
            // The inner block bounds the workers' lives. They use go, ready and the other locals
            // by reference, so the code relies on a HostWorker's destruction waiting for its
            // thread.
            std::vector<std::unique_ptr<HostWorker>> workers;
            workers.reserve(factoryThreads);
            for (int t = 0; t < factoryThreads; ++t) {
                workers.push_back(std::make_unique<HostWorker>([&] {
                    callsNamedAs = &label;
                    // Reported before waiting on go; the other way round, the main thread would
                    // wait for a count that could not rise.
                    ++ready;
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    std::string why;
                    // An exception that left a thread's function would end the process through
                    // std::terminate, so it is kept as a failure text instead.
                    try {
                        why = factoryCallsOnce(factory, c.knownModules, aloneText);
                    } catch (const std::exception& error) {
                        why = error.what();
                    }
                    // Several threads can fail in the same round. The first to get the lock has
                    // its text kept, and the later ones leave it as it is.
                    const std::lock_guard<std::mutex> held(lock);
                    if (failure.empty() && !why.empty()) {
                        failure = why;
                    }
                }));
            }
            // A thread that could not be started will not count itself ready. If 3 of 4 started,
            // the loop below waits for 3; waiting for factoryThreads would hang.
            const auto started = static_cast<int>(std::count_if(
                workers.begin(), workers.end(), [](const std::unique_ptr<HostWorker>& w) { return w->started(); }));
            while (ready.load() < started) {
                std::this_thread::yield();
            }
            go.store(true);
        }
        // Ended after the block, when the workers are gone, so the recorded call spans the whole
        // round.
        if (recorder != nullptr) {
            recorder->endCall();
        }
    }
    c.expect(failure.empty(), "on " + std::to_string(factoryThreads) + " threads at once: " + failure);
}

}  // namespace

std::vector<CheckRow> threadChecks()
{
    return {
        {"factory.threads", "the factory's calls from several threads at once", Scope::Factory, factoryFromThreads,
         Explanation{
             std::string("The factory answers from threads other than the one that loaded the library, and from ") +
                 std::to_string(factoryThreads) +
                 " at once, as it does from one; each object made on a thread is "
                 "asked for its identity and released there.",
             std::string("The format lets a host call the factory from any thread, also at the same time: a host "
                         "that opens a patch on a worker thread while its GUI thread makes a module does so. A "
                         "factory whose registry or build text is not safe for that crashes or answers wrong."),
             std::string("Threads of mphost's own, released together ") + std::to_string(factoryRounds) +
                 " times, each call queryInterface of the factory, getBuildInformation and createModuleInstance "
                 "for each module (asking the object for its identity, then releasing it); every answer must be "
                 "what one thread alone gets.",
             std::string("Races that these few calls do not meet, and faults that corrupt memory without a wrong "
                         "answer (a sanitizer build of the library sees those)."),
             "\"on " + std::to_string(factoryThreads) +
                 " threads at once\": a registry of modules built on first use without a lock, or a shared buffer "
                 "for the build text; build them before the entry returns, or guard them. A crash \"on a worker "
                 "thread of the host's\" in these calls is the same fault."},
         "calls from several threads at once are not calls a script makes"},
    };
}

}  // namespace mphost
