#include "HostWorkers.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "../child/ChildGuard.h"
#include "../child/HostThread.h"
#include "CallEngine.h"

namespace mphost {

void unloadAsAHostDoes(const std::function<mp::IMpFactory*()>& factory, const std::vector<const ModuleInfo*>& modules,
                       CallRecorder* recorder, const std::function<void()>& unload)
{
    if (unwatchedForBenchmark("host-threads")) {
        unload();
        return;
    }
    const auto factoryCalls = [&] {
        try {
            mp::IMpFactory* made = factory();
            for (const ModuleInfo* module : modules) {
                Driver driver(made, module, recorder);
                driver.run({Call::Verb::Create, Target::A});
                driver.run({Call::Verb::Release, Target::A});
            }
        } catch (const std::exception&) {
            // What the calls answer is the checks' to judge: here the
            // threads' ends are what is watched.
        }
    };
    HostWorker(factoryCalls).join();
    std::mutex lock;
    std::condition_variable changed;
    bool called = false;
    bool unloaded = false;
    HostWorker outlasting([&] {
        factoryCalls();
        std::unique_lock<std::mutex> held(lock);
        called = true;
        changed.notify_all();
        changed.wait(held, [&] { return unloaded; });
    });
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return called || !outlasting.started(); });
    }
    unload();
    {
        const std::lock_guard<std::mutex> held(lock);
        unloaded = true;
    }
    changed.notify_all();
    outlasting.join();
}

}  // namespace mphost
