// The controller sessions that the stand-in relays, shared by the network thread and the test's
// threads: every method takes the one lock, and the waits sleep on its condition. What a change
// means (which state may follow which) is decided by the API (api.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rendezvous/stand_in.hpp"

namespace vz::standin {

class Sessions {
  public:
    // A new "PENDING" session; gives its id ("ses_" and 16 hex digits).
    std::string open(const std::string& device_id, std::vector<std::string> permissions);

    std::optional<SessionInfo> get(const std::string& session_id) const;
    std::vector<SessionInfo> all() const;
    std::optional<SessionInfo> wait(const std::string& session_id,
                                    const std::function<bool(const SessionInfo&)>& ready,
                                    std::chrono::milliseconds limit) const;

    // Runs `change` on the session under the lock and wakes the waiters; false when there is no
    // such session.
    bool update(const std::string& session_id, const std::function<void(SessionInfo&)>& change);

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, SessionInfo> sessions_;
};

}  // namespace vz::standin
