/*
 * Runs queued tasks on threads started as the work needs them, and lets a caller wait for its own
 * group of tasks. A group wraps each task so that an exception is kept for the waiter instead of
 * reaching the worker. One mutex guards the pool's queue and counts; each group has its own for
 * its count and first exception.
 */
#include "CheckPool.h"

#include <exception>

namespace mphost {

CheckPool::CheckPool(size_t workers) : limit(workers > 0 ? workers : 1)
{}

CheckPool::~CheckPool()
{
    {
        const std::lock_guard<std::mutex> one(lock);
        closing = true;
    }
    queued.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void CheckPool::submit(size_t order, std::function<void()> task)
{
    {
        const std::lock_guard<std::mutex> one(lock);
        waiting.emplace(std::make_pair(order, submitted++), std::move(task));
        // A notified worker still counts as idle until it wakes, so the idle are weighed against
        // the whole queue: with one idle and two tasks waiting, another thread starts.
        if (idle >= waiting.size() || workers.size() >= limit) {
            queued.notify_one();
            return;
        }
        workers.emplace_back([this] { work(); });
    }
}

void CheckPool::work()
{
    std::unique_lock<std::mutex> one(lock);
    for (;;) {
        ++idle;
        queued.wait(one, [this] { return closing || !waiting.empty(); });
        --idle;
        // Closing alone ends no worker: what is still queued runs first.
        if (waiting.empty()) {
            return;
        }
        std::function<void()> task = std::move(waiting.begin()->second);
        waiting.erase(waiting.begin());
        one.unlock();
        task();
        one.lock();
    }
}

void TaskGroup::run(std::function<void()> task)
{
    {
        const std::lock_guard<std::mutex> one(lock);
        ++running;
    }
    pool.submit(order, [this, task = std::move(task)] {
        std::exception_ptr caught;
        try {
            task();
        } catch (...) {
            caught = std::current_exception();
        }
        const std::lock_guard<std::mutex> one(lock);
        if (caught && !thrown) {
            thrown = caught;
        }
        --running;
        // Notified under the lock, since the waiter may destroy the group once it sees zero.
        ended.notify_all();
    });
}

void TaskGroup::waitQuietly()
{
    std::unique_lock<std::mutex> one(lock);
    ended.wait(one, [this] { return running == 0; });
}

void TaskGroup::wait()
{
    waitQuietly();
    const std::lock_guard<std::mutex> one(lock);
    if (thrown) {
        std::rethrow_exception(thrown);
    }
}

}  // namespace mphost
