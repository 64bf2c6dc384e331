/*
 * Keeps session records in a map keyed by id and hands out copies, so a caller's SessionInfo is a
 * snapshot that later changes don't touch. Records enter through open and change in place through
 * update; both then notify, which makes each blocked wait test its condition again. Nothing here
 * erases a record.
 */
#include "sessions.hpp"

#include <sodium.h>

namespace vz::standin {

std::string Sessions::open(const std::string& device_id, std::vector<std::string> permissions) {
    SessionInfo session;
    session.device_id = device_id;
    session.permissions = std::move(permissions);
    session.state = "PENDING";
    std::string id;
    {
        std::lock_guard lock(mutex_);
        // The lock spans both the lookup and the insert, so two threads cannot claim the same id.
        do {
            unsigned char bytes[8];
            randombytes_buf(bytes, sizeof bytes);
            // Two digits per byte plus the terminating NUL: 8 bytes need 17 chars.
            char hex[sizeof bytes * 2 + 1];
            sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
            id = std::string("ses_") + hex;
        } while (sessions_.count(id) != 0);
        session.session_id = id;
        sessions_.emplace(id, std::move(session));
    }
    changed_.notify_all();
    return id;
}

std::optional<SessionInfo> Sessions::get(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(session_id);
    if (found == sessions_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<SessionInfo> Sessions::all() const {
    std::lock_guard lock(mutex_);
    std::vector<SessionInfo> out;
    // Map order is by id, and ids are random, so the result doesn't follow opening order.
    for (const auto& [id, session] : sessions_) {
        out.push_back(session);
    }
    return out;
}

std::optional<SessionInfo> Sessions::wait(const std::string& session_id,
                                          const std::function<bool(const SessionInfo&)>& ready,
                                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    std::optional<SessionInfo> found;
    // The predicate runs before the first sleep, so a condition that already holds returns at
    // once. An unknown id just keeps waiting, since it may still be opened.
    changed_.wait_for(lock, limit, [&] {
        auto session = sessions_.find(session_id);
        if (session != sessions_.end() && ready(session->second)) {
            found = session->second;
            return true;
        }
        return false;
    });
    return found;
}

bool Sessions::update(const std::string& session_id,
                      const std::function<void(SessionInfo&)>& change) {
    {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(session_id);
        if (found == sessions_.end()) {
            return false;
        }
        // `change` must not call back into this object: the mutex is not recursive.
        change(found->second);
    }
    changed_.notify_all();
    return true;
}

}  // namespace vz::standin
