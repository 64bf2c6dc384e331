/*
 * Carries typed messages over the WebSocket as JSON text, turns each read into a message, an error
 * or the link's end, and builds the link's address.
 */
#include "network/signaling.hpp"

#include "network/url.hpp"
#include "text.hpp"

namespace vz {

namespace asio = boost::asio;

asio::awaitable<Status> send_client_message(WsClient& ws, const ClientMessage& message) {
    co_return co_await ws.send_text(serialize_client_message(message));
}

asio::awaitable<ReceiveOutcome> recv_server_message(WsClient& ws) {
    WsRead read = co_await ws.read();
    if (auto* text = std::get_if<std::string>(&read)) {
        auto message = deserialize_server_message(*text);
        if (message) {
            co_return std::move(message).value();
        }
        // Masking comes before the cut, since a shortened text would no longer parse as JSON and
        // its credentials could not be found by member.
        co_return std::move(message).error().context(
            "message inconnu : " + shown_text(mask_credentials(*text), kShownBytes));
    }
    if (std::holds_alternative<WsClosed>(read)) {
        co_return LinkEnded{};
    }
    // std::get throws on any other alternative, so a new kind of WsRead needs its own branch
    // above.
    co_return std::get<Error>(std::move(read));
}

bool queue_client_message(const OutgoingSender& queue, ClientMessage message) {
    return queue.send(std::move(message));
}

std::string websocket_url(const std::string& server, const std::string& device_id) {
    std::string base = base_url(server);
    if (base.starts_with("https://")) {
        base = "wss://" + base.substr(8);
    } else if (base.starts_with("http://")) {
        base = "ws://" + base.substr(7);
    }
    return base + "/api/remote/agent/ws?device_id=" + device_id;
}

}  // namespace vz
