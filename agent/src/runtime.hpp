// The agent's own asynchronous runtime: an io_context run by one worker per processor, and a pool
// for blocking work (the machine-type probe). Owned by the thread "agent".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vz {

class Runtime {
  public:
    // Runs the given io_context (made beforehand, so that channels can be bound to it before the
    // runtime starts), or a new one.
    explicit Runtime(std::unique_ptr<boost::asio::io_context> io = {},
                     unsigned workers = std::thread::hardware_concurrency());
    explicit Runtime(unsigned workers) : Runtime(nullptr, workers) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the workers, waits for every blocking job already running, then drops the tasks still
    // queued.
    ~Runtime();

    boost::asio::io_context& io() { return *io_; }
    boost::asio::any_io_executor executor() { return io_->get_executor(); }
    boost::asio::thread_pool& blocking() { return blocking_; }

  private:
    // Destroyed in the reverse order: the blocking pool's queued work (the machine-type probe
    // holds a sender whose executor is on io_) goes while io_ is still there; io_ goes last.
    std::unique_ptr<boost::asio::io_context> io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    boost::asio::thread_pool blocking_{2};
    std::vector<std::thread> workers_;
};

}  // namespace vz
