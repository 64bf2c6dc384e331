// Waits for a condition that another thread makes true, polling; never a fixed sleep followed by
// a check.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vz::test {

// Polls the condition until it holds (true) or the limit passes (false).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vz::test
