// Coroutines with an owner: every task started here ends before its group lets go of what the
// tasks borrow.
//
// All tasks of a group run on the group's executor (the run loop's strand). stop() gives each a
// terminal cancellation and waits until the last one has ended; its owner calls it before it frees
// what the tasks use. Tasks must honour cancellation (timers, sockets, WebSockets and channels all
// do), so stop() ends promptly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <functional>
#include <list>

#include "channel.hpp"

namespace vz {

class TaskGroup {
  public:
    // Called on the group's executor with what escaped a task; a cancellation by stop() or
    // cancel() is not reported.
    using OnError = std::function<void(std::exception_ptr)>;

    explicit TaskGroup(boost::asio::any_io_executor executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // The owner has called stop() (or never started a task): nothing may still run.
    ~TaskGroup();

    // Starts the task now. Call on the group's executor.
    void spawn(boost::asio::awaitable<void> task, OnError on_error = {});

    // Gives every running task a terminal cancellation, without waiting.
    void cancel();

    // cancel(), then waits until every task has ended. Tasks spawned meanwhile are cancelled too.
    boost::asio::awaitable<void> stop();

    bool empty() const { return tasks_.empty(); }

  private:
    struct Task {
        boost::asio::cancellation_signal signal;
        bool cancelled = false;
    };

    void ended(std::list<Task>::iterator task);

    boost::asio::any_io_executor executor_;
    std::list<Task> tasks_;
    bool stopping_ = false;
    std::optional<Sender<bool>> all_ended_;  // while stop() waits
};

}  // namespace vz
