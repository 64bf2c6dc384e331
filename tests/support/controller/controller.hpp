// The test controller: a webrtcbin offerer that opens a session the way the controller page does
// (three channels, same order, options and labels; the offer comes from this side) and shows the
// tests what it receives. Two ways to signal:
// - DirectSignaling drives an agent-side PeerConnection in the same process;
// - RestController speaks the rendezvous server's REST API exactly as the page does.
// Candidates are gathered on 127.0.0.1 only: run the tests in a network namespace with only
// loopback up (support/with-netns).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "error.hpp"
#include "network/messages.hpp"
#include "network/webrtc.hpp"

namespace vz::test {

using namespace std::chrono_literals;

// A queue that tests wait on, with a limit.
template <class T>
class WaitQueue {
  public:
    void push(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    // The next item, or nullopt when none came within the limit.
    std::optional<T> pop_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Every item queued so far, left in the queue.
    std::vector<T> snapshot() const {
        std::lock_guard lock(mutex_);
        return {items_.begin(), items_.end()};
    }
    // True once `pred(items)` holds; false when the limit passed first.
    template <class Pred>
    bool wait_for(std::chrono::milliseconds limit, Pred pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(items_); });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
};

// The channel options of the page.
inline constexpr const char* kChannelLabels[] = {"frames", "control", "pointer"};
DataChannelOptions page_channel_options(std::string_view label);

// What one peer connection of the controller sees.
struct ControllerInbox {
    WaitQueue<std::string> local_candidates;  // RTCIceCandidateInit JSON texts, in order
    WaitQueue<PeerState> states;
    WaitQueue<std::string> opened;  // labels of the controller's channels as they open
    WaitQueue<ChannelMessage> frames, control, pointer;
    WaitQueue<ChannelMessage>& messages(std::string_view label);
};

class ControllerPeer {
  public:
    // A webrtcbin offerer with the page's three channels, gathering on 127.0.0.1 only. Each local
    // candidate is queued in the inbox and, when set, handed to `on_candidate` (on the peer's
    // strand).
    static Result<std::shared_ptr<ControllerPeer>> create(
        boost::asio::any_io_executor executor, const std::vector<IceServerConfig>& ice_servers,
        std::function<void(const std::string&)> on_candidate = {});

    ControllerInbox& inbox() { return *inbox_; }
    PeerConnection& peer() { return *peer_; }
    DataChannel& channel(std::string_view label);

    boost::asio::awaitable<Result<std::string>> offer();
    boost::asio::awaitable<Status> set_answer(std::string sdp);
    // Reads the JSON text of an agent candidate and adds it.
    Status add_remote_candidate(const std::string& json_text);
    boost::asio::awaitable<void> close();

    // True once every channel of this side is open, within the limit.
    bool wait_open(std::chrono::milliseconds limit);
    // True once `state` was reported (in order with the others), within the limit.
    bool wait_state(PeerState state, std::chrono::milliseconds limit);

  private:
    std::shared_ptr<ControllerInbox> inbox_;
    std::shared_ptr<PeerConnection> peer_;
    std::vector<std::shared_ptr<DataChannel>> channels_;
};

// In-process signalling between a controller and an agent-side connection: the controller's
// candidates go straight to the agent's connection; a thread of its own moves the agent's "ice"
// messages from its outgoing queue to the controller, and keeps every message it saw.
class DirectSignaling {
  public:
    DirectSignaling(Receiver<ClientMessage> agent_outgoing);
    ~DirectSignaling();  // stops and joins the thread

    // Hands each controller candidate to the agent connection: give it to ControllerPeer::create.
    std::function<void(const std::string&)> forward_to_agent();
    // The controller and the agent connection, before the negotiation.
    void connect(std::shared_ptr<ControllerPeer> controller, std::shared_ptr<PeerConnection> agent);
    // Controller offer, agent answer, controller takes the answer.
    boost::asio::awaitable<Status> negotiate();
    // Every message the agent queued, in order.
    WaitQueue<ClientMessage>& agent_messages() { return agent_messages_; }

  private:
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<ControllerPeer> controller;
        std::shared_ptr<PeerConnection> agent;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    WaitQueue<ClientMessage> agent_messages_;
    Receiver<ClientMessage> outgoing_;
    std::jthread pump_;
};

// The controller page's session protocol over the rendezvous server's REST API, with the
// controller key in "x-api-key". Every method runs on the executor given at construction.
struct RestOptions {
    std::string server;  // e.g. "http://127.0.0.1:4242"; calls go to server + "/api/remote"
    std::string api_key;
    std::chrono::milliseconds poll = 150ms;
    std::chrono::milliseconds connect_timeout = 30s;
    std::chrono::milliseconds request_limit = 75s;
};

inline constexpr const char* kNoAnswerText = "Connexion impossible : aucune réponse de l'appareil.";
inline constexpr const char* kSessionClosedText = "La session a été fermée.";

class RestController {
  public:
    RestController(boost::asio::any_io_executor executor, RestOptions options);
    ~RestController();

    // POST /sessions (waits for the remote user's consent), GET /ice-servers, then one
    // negotiation. On a failed negotiation the session is closed (DELETE) before the error is
    // returned. The error is the server's "detail" text when it gave one.
    boost::asio::awaitable<Status> open(std::string device_id,
                                        std::vector<std::string> permissions);
    // POST /sessions/ID/reconnect with an empty object, then a new negotiation on a new peer.
    boost::asio::awaitable<Status> reconnect();
    // Closes the peer, DELETE /sessions/ID (failures ignored). A second call does nothing.
    boost::asio::awaitable<void> close();

    const std::string& session_id() const { return session_id_; }
    const std::vector<IceServerConfig>& ice_servers() const { return ice_servers_; }
    std::shared_ptr<ControllerPeer> peer() const { return peer_; }
    // When the last negotiation began making its offer (for benchmarks).
    std::chrono::steady_clock::time_point offered_at() const { return offered_at_; }

    // One REST call: the JSON answer of a 2xx status, else the server's "detail" or the status.
    boost::asio::awaitable<Result<nlohmann::json>> call(std::string method, std::string path,
                                                        std::optional<nlohmann::json> body);

  private:
    boost::asio::awaitable<Status> negotiate();

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;  // where every HTTP exchange runs
    RestOptions options_;
    std::string session_id_;
    std::vector<IceServerConfig> ice_servers_;
    std::shared_ptr<ControllerPeer> peer_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point offered_at_;
};

// The entries of a directory: /proc/self/task counts the process's threads, /proc/self/fd its
// file descriptors.
std::size_t count_entries(const char* dir);

// GStreamer's task pool keeps idle threads for a while and ends them later. One that ends while
// the process exits can crash the sanitizer build's leak check: this ends them now and waits
// (at most 5 s) until the thread count holds still. For the end of a program that connects.
void end_idle_gstreamer_threads();

}  // namespace vz::test
