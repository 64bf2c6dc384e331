// The agent's own asynchronous runtime: an io_context run by one worker per processor, and a pool
// for blocking work (machine-type probe, name look-ups). Owned by the thread "agent".
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace vz {

class Runtime {
  public:
    explicit Runtime(unsigned workers = std::thread::hardware_concurrency());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Drops the tasks still queued, then waits for the workers and for every blocking job that is
    // already running.
    ~Runtime();

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking() { return blocking_; }

  private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    boost::asio::thread_pool blocking_{2};
    std::vector<std::thread> workers_;
};

}  // namespace vz
