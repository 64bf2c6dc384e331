/*
 * Runs queued jobs on one detached thread per worker, with a process-wide count of unfinished jobs
 * beside the queues. A job is counted when queued and discounted once it has run and been
 * destroyed, or when the worker's destructor drops it; wait_until_idle sleeps on that count. Where
 * both locks are held, the state's is taken first and the count's second, and that order must
 * stay.
 */
#include "session/serial_worker.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace vz {
namespace {

// The jobs waiting or running in every worker of the process. Never destroyed: a worker's thread
// may still end after the program's static objects are gone.
struct JobCount {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t jobs = 0;

    void add() {
        std::lock_guard lock(mutex);
        ++jobs;
    }
    void done(std::size_t n) {
        if (n == 0) {
            return;
        }
        std::lock_guard lock(mutex);
        jobs -= n;
        // Only zero is worth a wake-up: with three jobs, done(2) leaves one and wakes nobody.
        if (jobs == 0) {
            idle.notify_all();
        }
    }
};

JobCount& job_count() {
    static auto* count = new JobCount;
    return *count;
}

}  // namespace

// Shared by the worker and its thread; `mutex` guards the queue and both flags.
struct SerialWorker::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    std::size_t capacity = 0;
    bool started = false;
    bool stopping = false;

    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                // The condition is tested before sleeping, so a job queued before the thread got
                // here is not missed.
                changed.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (stopping) {
                    return;
                }
                // Taken out under the lock but run without it, so run() can queue meanwhile. The
                // running job no longer counts towards the capacity.
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                // An exception leaving the thread would end the program; logged here, it costs
                // only this job.
                std::fprintf(stderr, "[session] presse-papiers : %s\n", e.what());
            }
            job = nullptr;  // what the job held goes before it counts as done
            job_count().done(1);
        }
    }
};

SerialWorker::SerialWorker(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
}

SerialWorker::~SerialWorker() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Swapped out so that the jobs, and whatever they hold, are destroyed outside the lock.
        dropped.swap(state_->jobs);
    }
    state_->changed.notify_all();
    const std::size_t n = dropped.size();
    dropped.clear();
    job_count().done(n);
}

bool SerialWorker::run(std::function<void()> job) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping || state_->jobs.size() >= state_->capacity) {
        return false;
    }
    if (!state_->started) {
        try {
            // The thread holds the state, not the worker, so it may outlive the worker.
            std::thread([state = state_] { state->loop(); }).detach();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "[session] presse-papiers : %s\n", e.what());
            return false;
        }
        // Set only after success, so a failed start is tried again at the next job.
        state_->started = true;
    }
    state_->jobs.push_back(std::move(job));
    // Counted before the lock is released; otherwise the thread could finish the job first and
    // take the count below zero.
    job_count().add();
    lock.unlock();
    state_->changed.notify_one();
    return true;
}

bool SerialWorker::wait_until_idle(std::chrono::milliseconds limit) {
    JobCount& count = job_count();
    std::unique_lock lock(count.mutex);
    // Returns at once when nothing is pending, and gives false if jobs remain at the limit.
    return count.idle.wait_for(lock, limit, [&] { return count.jobs == 0; });
}

}  // namespace vz
