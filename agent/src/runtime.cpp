#include "runtime.hpp"

namespace vz {

Runtime::Runtime(unsigned workers) : guard_(boost::asio::make_work_guard(io_)) {
    if (workers == 0) {
        workers = 1;
    }
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& w : workers_) {
        w.join();
    }
    blocking_.stop();
    blocking_.join();
}

}  // namespace vz
