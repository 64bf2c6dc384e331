// Where the page's asynchronous commands run, so that none waits behind an unrelated one.
//
// Network commands are coroutines on a small io_context, each on a strand of its own: a call
// that waits 75 s for a silent server holds no thread. Commands that block (starting and stopping
// the agent) run on a thread of their own each. Commands whose calls must keep their order (the
// clipboard's) run one after the other on one thread of their own. The runner owns every thread
// it starts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vz {

class CommandRunner {
  public:
    explicit CommandRunner(unsigned io_threads = 2);
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;
    // Stops the io_context (coroutines still waiting are dropped unanswered) and joins every
    // thread, blocking jobs included. Jobs still waiting for their turn are dropped.
    ~CommandRunner();

    // Starts the coroutine on a new strand. It must not throw.
    void spawn(std::function<boost::asio::awaitable<void>()> task);
    // Runs the job on a new thread; never on the caller's thread.
    void run_blocking(std::function<void()> job);
    // Runs the job on the runner's one ordered thread, after every job given before it; never on
    // the caller's thread.
    void run_in_turn(std::function<void()> job);

  private:
    struct Job {
        std::thread thread;
        bool done = false;
    };
    void reap_locked();
    void take_turns(std::stop_token stop);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> io_threads_;
    std::mutex mutex_;
    std::list<Job> jobs_;

    std::mutex turns_mutex_;
    std::condition_variable_any turn_given_;
    std::deque<std::function<void()>> turns_;  // behind turns_mutex_
    std::jthread turn_thread_;                 // started with the first job in turn
};

}  // namespace vz
