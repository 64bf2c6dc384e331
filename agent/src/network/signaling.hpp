// The agent's link to the rendezvous server: the message-level operations on the WebSocket, the
// outgoing queue, one connection attempt with its handshake, and the device registration.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "agent/context.hpp"
#include "channel.hpp"
#include "network/messages.hpp"
#include "network/ws_client.hpp"

namespace vz {

using OutgoingSender = Sender<ClientMessage>;
using OutgoingReceiver = Receiver<ClientMessage>;

inline constexpr const char* kIdentityRefused =
    "Korvash a refusé l'identité de cet appareil. Supprime-le de la liste des appareils et "
    "recommence l'appairage.";

// Writes one message as one text frame. The error is the connection's, without context.
boost::asio::awaitable<Status> send_client_message(WsClient& ws, const ClientMessage& message);

// The next server message, passing over binary data (pings are answered by the client). A text
// that is not a valid message gives "message inconnu : <text>" (credentials masked) and leaves
// the link usable; a close or the end of the stream gives LinkEnded.
boost::asio::awaitable<ReceiveOutcome> recv_server_message(WsClient& ws);

// Queues a message for the run loop; false (the message is dropped) once the queue is closed.
bool queue_client_message(const OutgoingSender& queue, ClientMessage message);

cli::Grant build_grant(const AgentContext& ctx);

std::string websocket_url(const std::string& server, const std::string& device_id);

// The link as the run loop keeps it while online.
struct OnlineLink {
    std::unique_ptr<WsClient> ws;
    OutgoingSender queue;
    OutgoingReceiver outgoing;
};
struct UnknownDevice {};
struct IdentityRefused {};
using AttemptResult = std::variant<OnlineLink, UnknownDevice, IdentityRefused, Error>;

// One attempt to open the link: connect, answer the challenge, wait for "ready", go online.
boost::asio::awaitable<AttemptResult> open_link(AgentContext& ctx);

// Registers the device and shows the pairing code. announce: the run loop's call (the outcome
// also sets the link state); false for the new-code command (the outcome only goes to the log).
boost::asio::awaitable<void> register_device(AgentContext& ctx, bool announce);

}  // namespace vz
