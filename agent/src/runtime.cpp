#include "runtime.hpp"

#include <exception>

#include "text.hpp"

namespace vz {

namespace {

// A worker's body: an exception that escapes a handler is reported and the worker goes on.
void work(boost::asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            print_line(stderr, std::string("[agent] erreur interne : ") + e.what());
        } catch (...) {
            print_line(stderr, "[agent] erreur interne");
        }
    }
}

}  // namespace

Runtime::Runtime(std::unique_ptr<boost::asio::io_context> io, unsigned workers)
    : io_(io ? std::move(io) : std::make_unique<boost::asio::io_context>()),
      guard_(boost::asio::make_work_guard(*io_)) {
    if (workers == 0) {
        workers = 1;
    }
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { work(*io_); });
    }
}

Runtime::~Runtime() {
    guard_.reset();
    io_->stop();
    for (auto& w : workers_) {
        w.join();
    }
    blocking_.stop();
    blocking_.join();
    // The members go next, in the order runtime.hpp gives: the blocking pool with its queued work,
    // then the io_context with its queued tasks, freed here on this thread.
}

}  // namespace vz
