// Several libraries validated at once: each library's supervision on a
// thread of its own, its units in the run's one pool, its results handed
// to the reporting thread, which takes the libraries in turn.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "CheckRunner.h"

namespace mphost {

struct SupervisedLibraries::Stream {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<CheckResult> results;
    bool ended = false;
    std::exception_ptr thrown;
    std::thread supervisor;
};

SupervisedLibraries::SupervisedLibraries(const ValidateOptions& options, const std::vector<LibraryUnderTest>& libraries,
                                         const std::vector<std::vector<PlannedCheck>>& plans)
    : options(options), libraries(libraries), plans(plans), pool(std::make_unique<CheckPool>(jobsOf(options))),
      streams(libraries.size())
{
    // As many libraries under way as there are workers: enough to keep them
    // busy while one library's last units end, and few enough that the
    // results waiting for their turn stay few.
    for (size_t index = 0; index < libraries.size() && index < pool->size(); ++index) {
        start(index);
    }
}

SupervisedLibraries::~SupervisedLibraries()
{
    for (const std::unique_ptr<Stream>& stream : streams) {
        if (stream && stream->supervisor.joinable()) {
            stream->supervisor.join();
        }
    }
}

void SupervisedLibraries::start(size_t index)
{
    streams[index] = std::make_unique<Stream>();
    Stream& stream = *streams[index];
    stream.supervisor = std::thread([this, index, &stream] {
        try {
            superviseChecks(options, libraries[index], plans[index], *pool, index, [&stream](CheckResult& result) {
                const std::lock_guard<std::mutex> one(stream.lock);
                stream.results.push_back(result);
                stream.arrived.notify_all();
            });
        } catch (...) {
            const std::lock_guard<std::mutex> one(stream.lock);
            stream.thrown = std::current_exception();
        }
        const std::lock_guard<std::mutex> one(stream.lock);
        stream.ended = true;
        stream.arrived.notify_all();
    });
}

void SupervisedLibraries::takeResults(size_t index, const ResultHandler& take)
{
    Stream& stream = *streams[index];
    std::unique_lock<std::mutex> one(stream.lock);
    for (;;) {
        stream.arrived.wait(one, [&] { return stream.ended || !stream.results.empty(); });
        if (stream.results.empty()) {
            break;
        }
        CheckResult result = std::move(stream.results.front());
        stream.results.pop_front();
        one.unlock();
        take(result);
        one.lock();
    }
    one.unlock();
    stream.supervisor.join();
    const std::exception_ptr thrown = stream.thrown;
    if (index + pool->size() < libraries.size()) {
        start(index + pool->size());
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
}

}  // namespace mphost
