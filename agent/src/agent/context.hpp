// The agent's run-time context: built on the thread "agent" and lent to agent_run for its whole
// run. Only the run loop touches it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/consent.hpp"
#include "agent/timers.hpp"
#include "agent_command.hpp"
#include "identity.hpp"
#include "network/connect.hpp"
#include "network/messages.hpp"
#include "network/webrtc.hpp"
#include "permission.hpp"
#include "platform/platform.hpp"
#include "ui/status.hpp"

namespace vz {

struct SessionContext;
struct SharedInput;

// A session request put to the local user.
struct PendingConsent {
    PermissionSet permissions;
    std::vector<IceServerConfig>
        ice_servers;  // of the request: every peer of the session uses them
    std::chrono::steady_clock::time_point requested_at;
    bool answered = false;
    bool accepted = false;
    std::uint64_t request = 0;  // this request's own number: an answer names the request it is for
};

// The one accepted session.
struct CurrentSession {
    std::string session_id;
    PendingConsent request;  // its permissions are the granted set
    // The session's peer connection and what runs over it; both absent after a reconnect until
    // the next offer is answered. The context is kept here so that every end of the session
    // closes it (its stream threads end) before it is let go.
    std::shared_ptr<PeerConnection> peer;
    std::shared_ptr<SessionContext> context;
    PeerState peer_state = PeerState::New;  // the last state the current peer reported
    // When the controller was last heard from (AgentTimers::now): its offer, a "reconnect" or
    // a candidate relayed by the server, or a message on the session's channels, which the
    // watch sees at its next tick. Past the controller grace the session ends, whatever the
    // peer's state says.
    std::chrono::steady_clock::time_point heard_at{};
    std::uint64_t channel_messages = 0;  // the context's count when the watch last looked
    // Since when the current peer has been closed by the controller, with no offer or
    // "reconnect" since. Past the closed grace the session ends.
    std::optional<std::chrono::steady_clock::time_point> closed_since = std::nullopt;
};

// A change of state of a session's peer connection, tagged with the connection it belongs to.
struct PeerEvent {
    PeerId peer = 0;
    PeerState state = PeerState::Unspecified;
};

struct AgentContext {
    std::string server;  // normalised; empty when no address is known
    std::string api_key;
    std::filesystem::path config_path;
    Config config;
    SigningKey signing_key;
    PermissionSet allowed;  // always holds view_screen
    std::string platform = "windows";
    bool auto_accept = false;
    UiRef ui;  // absent in console mode
    CommandReceiver commands;
    boost::asio::thread_pool* blocking = nullptr;  // the runtime's pool for blocking work
    AgentTimers timers;
    PlatformFunctions desktop;  // screens, capture, input and clipboard of this desktop
    int console_fd = -1;        // the console input; -1: no console
    NameLookup lookup;          // name look-ups of the link; empty: the system's
    std::map<std::string, PendingConsent> pending;  // by session id
    std::uint64_t requests = 0;                     // numbers the requests as they come
    ConsentDialogOpener consent_dialog;             // the program's Yes/No dialog; empty: none
    ConsentAsk asking;  // the request put to the local user right now, if any
    std::optional<CurrentSession> session;
    // The agent's one input backend: made for the first session, kept for all later ones.
    std::shared_ptr<SharedInput> input;
    // Where peer connections and session tasks run: the runtime's executor (not the loop's
    // strand). Empty: the run loop's own executor.
    boost::asio::any_io_executor executor;
    // Where peer connections report their state changes: the run loop serves them.
    Sender<PeerEvent> peer_events;
    // Until when the pairing code on show is valid.
    std::optional<std::chrono::steady_clock::time_point> pairing_deadline;
};

// Writes the context's configuration back; a failure becomes a log line.
void save_config_logged(AgentContext& ctx);

}  // namespace vz
