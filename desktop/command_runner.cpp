/*
 * Runs jobs on a shared io_context pool, on one thread per blocking job, or on a single queue
 * thread. mutex_ guards the list of blocking threads, turns_mutex_ the queue and the start of its
 * thread; neither is held while a job runs. Finished blocking threads are joined when the next
 * blocking job arrives or at destruction.
 */
#include "command_runner.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>

namespace vz {

namespace {

// A job's exception ends the job, not its thread or the program.
void run_job(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "commande : %s\n", e.what());
    }
}

}  // namespace

// guard_ keeps run() from returning while no coroutine is pending; a count of 0 still starts one
// thread.
CommandRunner::CommandRunner(unsigned io_threads) : guard_(io_.get_executor()) {
    for (unsigned i = 0; i < std::max(io_threads, 1u); ++i) {
        io_threads_.emplace_back([this] { io_.run(); });
    }
}

CommandRunner::~CommandRunner() {
    if (turn_thread_.joinable()) {
        turn_thread_.request_stop();
        turn_thread_.join();
    }
    guard_.reset();
    io_.stop();
    for (auto& thread : io_threads_) {
        thread.join();
    }
    // Joined outside mutex_, which each job's thread takes at its end to set done: joining under
    // the lock would deadlock.
    std::list<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.splice(jobs.end(), jobs_);  // the nodes stay where the threads see them
    }
    for (auto& job : jobs) {
        job.thread.join();
    }
}

void CommandRunner::spawn(std::function<boost::asio::awaitable<void>()> task) {
    boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                          [](const std::exception_ptr& failure) {
                              if (failure) {
                                  std::fputs("commande : exception inattendue\n", stderr);
                              }
                          });
}

void CommandRunner::run_blocking(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    reap_locked();
    // The lock is held until the thread is stored in its node, so done cannot become true before
    // there is a thread to join. List iterators survive changes to other nodes, so the thread can
    // mark its own through it.
    auto it = jobs_.emplace(jobs_.end());
    it->thread = std::thread([this, it, job = std::move(job)] {
        run_job(job);
        std::lock_guard done_lock(mutex_);
        it->done = true;
    });
}

void CommandRunner::run_in_turn(std::function<void()> job) {
    std::lock_guard lock(turns_mutex_);
    turns_.push_back(std::move(job));
    if (!turn_thread_.joinable()) {
        turn_thread_ = std::jthread([this](std::stop_token stop) { take_turns(stop); });
    }
    turn_given_.notify_one();
}

void CommandRunner::take_turns(std::stop_token stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(turns_mutex_);
            if (!turn_given_.wait(lock, stop, [this] { return !turns_.empty(); })) {
                return;
            }
            // Moved out under the lock but run without it, so callers can queue more meanwhile.
            job = std::move(turns_.front());
            turns_.pop_front();
        }
        run_job(job);
    }
}

// Threads that marked themselves done have left the runner's code: joining them is short.
void CommandRunner::reap_locked() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->done) {
            it->thread.join();
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace vz
