// The agent's status record and the bundle it lives in.
//
// The agent's run loop and its tasks write AgentStatus, each change under the record's lock; the
// desktop shell (agent_state, tray thread) and the local page read it as UiState snapshots and send
// commands through the sending end kept beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_command.hpp"

namespace vz {

inline constexpr const char* kUiStateVersion = "1.10.0";
inline constexpr std::size_t kMaxEvents = 12;

// Wall-clock milliseconds since 1970; 0 for a clock that reads earlier.
std::uint64_t now_ms();
std::uint64_t to_unix_ms(std::chrono::system_clock::time_point t);

struct ConsentInfo {
    std::string session_id;
    std::vector<std::string> permissions;  // wire names, sorted
    std::uint64_t since_ms = 0;
    bool operator==(const ConsentInfo&) const = default;
};

struct SessionInfo {
    std::string session_id;
    std::vector<std::string> permissions;  // granted wire names, sorted
    std::uint64_t since_ms = 0;
    std::string state;  // connecting, connected, disconnected, failed, closed
    bool operator==(const SessionInfo&) const = default;
};

struct AgentStatus {
    std::string device_name;
    std::string device_id;
    std::string fingerprint;
    std::string server;
    std::string link;  // setup, connecting, unpaired, online, error
    std::string link_detail;
    std::optional<std::string> pairing_code;
    std::optional<std::uint64_t> pairing_expires_ms;
    bool allow_mouse = false;
    bool allow_keyboard = false;
    std::optional<ConsentInfo> consent;
    std::optional<SessionInfo> session;
    std::vector<std::pair<std::uint64_t, std::string>> events;  // oldest first, at most 12
};

// A copy of the status for readers outside the agent.
struct UiState : AgentStatus {
    std::string version;
};

// The initial status: link "connecting" when a server is known, else "setup".
AgentStatus new_agent_status(const std::string& device_id, const std::string& device_name,
                             const std::string& fingerprint, const std::string& server);

// Shared by the agent loop, the shell's AgentHandle, the local page and each session's peer
// connection state callback. Token and port never change after creation.
struct UiShared {
    std::string token;  // 48 lower-case hex digits
    CommandSender commands;
    std::uint16_t port = 0;

    mutable std::mutex status_mutex;
    AgentStatus agent_status;

    mutable std::mutex poll_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_visible_poll;

    // Runs f(AgentStatus&) under the status lock. Keep f to copying or replacing values.
    template <class F>
    decltype(auto) with_status(F&& f) {
        std::lock_guard lock(status_mutex);
        return std::forward<F>(f)(agent_status);
    }
};

using UiRef = std::shared_ptr<UiShared>;

// Makes the bundle with a fresh random token. Throws when the system's random source fails.
UiRef ui_shared_new(CommandSender commands, std::uint16_t port, AgentStatus status);

void push_event(UiShared& ui, std::string text);

// "[agent] " + text on standard output, then the text joins the event list (when ui is present).
void agent_log(const UiRef& ui, std::string text);

// Replaces link and detail together. The state "error" also writes "[agent] " + detail on
// standard error, with or without ui. Adds no event.
void set_link(const UiRef& ui, std::string_view state, std::string detail);
void set_link_error(const UiRef& ui, std::string detail);

UiState ui_state_snapshot(const UiShared& ui);

// The snapshot as JSON: in the listed key order (the local page) or with keys sorted at every
// level (the desktop shell). Absent values are null; no key is ever left out.
nlohmann::ordered_json ui_state_json_ordered(const UiState& state);
nlohmann::json ui_state_json_sorted(const UiState& state);

// Queues a command for the run loop without blocking; false once the loop no longer receives.
bool push_agent_command(const CommandSender& sender, AgentCommand command);
bool push_agent_command(const UiShared& ui, AgentCommand command);

}  // namespace vz
