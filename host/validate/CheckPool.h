// The workers that run the units of every library of a run, so that the
// children alive at once, and the memory they take, are bounded by --jobs
// however many libraries the run has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mphost {

class CheckPool {
public:
    // At most `workers` tasks at once; each worker starts when a task
    // finds no idle one.
    explicit CheckPool(size_t workers);
    ~CheckPool();
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    size_t size() const { return limit; }

    // Runs `task` on a worker. Tasks of a lower `order` go first (a run's
    // libraries in their order, so the first to be reported finishes
    // first), then in the order they came. A task must not throw.
    void submit(size_t order, std::function<void()> task);

private:
    void work();

    const size_t limit;
    std::mutex lock;
    std::condition_variable queued;
    std::map<std::pair<size_t, size_t>, std::function<void()>> waiting;
    size_t submitted = 0;
    size_t idle = 0;
    bool closing = false;
    std::vector<std::thread> workers;
};

// Tasks a caller waits for together: `run` submits one, `wait` returns
// when all have ended and rethrows the first exception any of them threw.
class TaskGroup {
public:
    TaskGroup(CheckPool& pool, size_t order) : pool(pool), order(order) {}
    ~TaskGroup() { waitQuietly(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void run(std::function<void()> task);
    void wait();

private:
    void waitQuietly();

    CheckPool& pool;
    const size_t order;
    std::mutex lock;
    std::condition_variable ended;
    size_t running = 0;
    std::exception_ptr thrown;
};

}  // namespace mphost
