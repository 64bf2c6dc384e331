// The session side of the run loop: the server's session messages (request, offer, candidates,
// reconnect, close, error), the state changes of the session's peer connection, and the local
// user's stop. Called only from the run loop's task; consent answers are in agent/consent.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "agent/consent.hpp"
#include "agent/context.hpp"
#include "network/signaling.hpp"

namespace vz {

inline constexpr const char* kInvalidPermissions = "Permissions demandées invalides.";
inline constexpr const char* kSessionBusy = "Une session est déjà en cours sur cet appareil.";
inline constexpr const char* kNotAllowed =
    "Cet appareil n'autorise pas toutes les permissions demandées.";

// Serves one server message; every failure ends in a log line. An offer is answered before this
// returns (the whole negotiation); the answer and the local candidates go out on `queue`.
boost::asio::awaitable<void> handle_server_message(ServerMessage message, AgentContext& ctx,
                                                   const OutgoingSender& queue,
                                                   const ConsentSender& answers);

// Ends the current session at the local user's request; queues "bye" when a queue is given.
boost::asio::awaitable<void> stop_current_session(AgentContext& ctx, const OutgoingSender* queue);

// Once per expiry tick, whatever the link does: a session whose display went away, whose
// controller has sent nothing for the controller grace, or whose peer the controller closed
// without an offer or a "reconnect" for the closed grace, ends as the local user's stop ends it:
// "bye" (when a queue is given), the status and the window restored, and a log line that says
// why.
boost::asio::awaitable<void> end_lost_session(AgentContext& ctx, const OutgoingSender* queue);

// Writes the peer connection's state word into whatever session the status holds now; nothing
// when there is no status or no session in it.
void on_peer_state(const UiRef& ui, PeerState state);

// A state change of a peer connection: only the current session's connection counts. Its state
// goes into the status; once the peer is lost (disconnected, failed, closed) every key and button
// the controller still held is released; a peer closed by the controller starts the closed grace
// (see end_lost_session).
void on_peer_event(AgentContext& ctx, const PeerEvent& event);

// Going online again: "resume" for a session whose peer is connected.
void announce_session(AgentContext& ctx, const OutgoingSender& queue);

// The agent is ending: the dialog is closed and the session, if any, ends without a word to the
// server.
boost::asio::awaitable<void> end_sessions_at_exit(AgentContext& ctx);

// The SDP text with "a=max-message-size:<bytes>" in its data channel's media section (replacing
// one that is there).
std::string declare_max_message_size(std::string_view sdp, std::size_t bytes);

}  // namespace vz
