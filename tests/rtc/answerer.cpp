// The agent's peer connection driven over standard input and output, one JSON object per line, so
// that a browser test can put it in front of a real browser's RTCPeerConnection.
//   in:  {"offer": sdp} {"candidate": json-text} {"send": {"label": l, "text": t}} {"close": true}
//   out: {"answer": sdp} {"error": text} {"ice": json-text} {"state": name} {"open": label}
//        {"message": {"label": l, "text": t}} {"closed": true}
// Local candidates are the agent's own "ice" messages, as it would queue them for the server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "network/webrtc.hpp"
#include "runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace vz;
using json = nlohmann::json;

std::mutex g_out_mutex;

void emit(const json& line) {
    std::lock_guard lock(g_out_mutex);
    std::cout << line.dump() << '\n' << std::flush;
}

struct Channels {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<DataChannel>> by_label;
};

}  // namespace

int main() {
    webrtc_startup();
    Runtime runtime(2);
    auto channels = std::make_shared<Channels>();
    auto queue = make_channel<ClientMessage>();
    auto created = create_peer_connection(
        runtime.executor(), "browser", {}, std::move(queue.first),
        [channels](PeerId, std::shared_ptr<DataChannel> channel) {
            std::string label = channel->label();
            {
                std::lock_guard lock(channels->mutex);
                channels->by_label[label] = channel;
            }
            channel->on_open([label] { emit({{"open", label}}); });
            channel->on_message([label](ChannelMessage m) {
                emit({{"message", {{"label", label}, {"text", m.data}}}});
            });
        },
        [](PeerId, PeerState state) {
            emit({{"state", peer_state_name(state)}});
        });
    if (!created) {
        emit({{"error", created.error().text()}});
        return 1;
    }
    std::shared_ptr<PeerConnection> peer = created.value();

    // The agent's outgoing queue, as the run loop would read it.
    std::jthread pump([receiver = std::move(queue.second)](std::stop_token stop) mutable {
        while (!stop.stop_requested()) {
            auto message = receiver.receive_for(std::chrono::milliseconds(20));
            if (message) {
                if (const auto* ice = std::get_if<cli::Ice>(&*message)) {
                    emit({{"ice", ice->candidate}});
                }
            } else if (receiver.senders_gone()) {
                return;
            }
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        json in = json::parse(line, nullptr, false);
        if (in.contains("offer")) {
            auto answer = asio::co_spawn(runtime.executor(),
                                         peer->async_answer(in["offer"].get<std::string>(),
                                                            asio::use_awaitable),
                                         asio::use_future)
                              .get();
            if (answer) {
                emit({{"answer", answer.value()}});
            } else {
                emit({{"error", answer.error().text()}});
            }
        } else if (in.contains("candidate")) {
            auto init = parse_ice_candidate_init(in["candidate"].get<std::string>());
            if (init) {
                peer->add_remote_candidate(init.value());
            }
        } else if (in.contains("send")) {
            std::shared_ptr<DataChannel> channel;
            {
                std::lock_guard lock(channels->mutex);
                channel = channels->by_label[in["send"]["label"].get<std::string>()];
            }
            if (!channel || !channel->send_text(in["send"]["text"].get<std::string>())) {
                emit({{"error", "envoi refusé"}});
            }
        } else if (in.contains("close")) {
            break;
        }
    }
    asio::co_spawn(runtime.executor(), peer->async_close(asio::use_awaitable), asio::use_future)
        .get();
    {
        std::lock_guard lock(channels->mutex);
        channels->by_label.clear();
    }
    emit({{"closed", true}});
    return 0;
}
