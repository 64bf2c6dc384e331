// The message-level operations on the agent's WebSocket to the rendezvous server, and the outgoing
// queue that carries what the agent's parts have to tell the server while the link is online.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "channel.hpp"
#include "network/messages.hpp"
#include "network/ws_client.hpp"

namespace vz {

using OutgoingSender = Sender<ClientMessage>;
using OutgoingReceiver = Receiver<ClientMessage>;

// Writes one message as one text frame. The error is the connection's, without context.
boost::asio::awaitable<Status> send_client_message(WsClient& ws, const ClientMessage& message);

// The next server message, passing over binary data (pings are answered by the client). A text
// that is not a valid message gives "message inconnu : <text>" (credentials masked, control
// characters replaced, cut to kShownBytes) and leaves the link usable; a close or the end of the
// stream gives LinkEnded.
boost::asio::awaitable<ReceiveOutcome> recv_server_message(WsClient& ws);

// Queues a message for the run loop; false (the message is dropped) once the queue is closed.
bool queue_client_message(const OutgoingSender& queue, ClientMessage message);

// "ws(s)://host[:port][/path]/api/remote/agent/ws?device_id=<id>" for a normalised address.
std::string websocket_url(const std::string& server, const std::string& device_id);

}  // namespace vz
