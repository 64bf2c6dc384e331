/*
 * Gives tests the controlling side of a remote session over WebRTC and two ways to do its
 * signaling. A ControllerPeer wraps one peer connection with its data channels, and its callbacks
 * push candidates, states, opened labels and messages into a ControllerInbox that the wait methods
 * and tests read. DirectSignaling joins such a peer to an agent in the same process, with a pump
 * thread for the agent's outgoing messages and mutex-guarded shared state for candidates.
 * RestController goes through an HTTP server instead: open() creates the session and negotiates,
 * reconnect() negotiates again with a new peer, and close() ends both peer and session. A last
 * helper waits for GLib's idle pool threads to go away.
 */
#include "controller.hpp"

#include <glib.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "network/http_client.hpp"
#include "network/url.hpp"

namespace vz::test {

namespace asio = boost::asio;

// Sets the delivery rules for a label; one that matches neither branch keeps the
// DataChannelOptions defaults. The two branches use different limits because WebRTC allows a
// channel either a packet lifetime or a retransmit count, not both.
DataChannelOptions page_channel_options(std::string_view label) {
    DataChannelOptions options;
    if (label == "frames") {
        options.ordered = false;
        // A late packet is given up after 300 ms, so old data does not hold up newer data.
        options.max_packet_lifetime = 300;
    } else if (label == "pointer") {
        options.ordered = false;
        // Zero retransmits means a lost message is never sent again.
        options.max_retransmits = 0;
    }
    return options;
}

// A label other than frames or control ends up in the pointer queue without an error, so a new
// channel label needs its own branch here or its messages mix with the pointer ones.
WaitQueue<ChannelMessage>& ControllerInbox::messages(std::string_view label) {
    if (label == "frames") {
        return frames;
    }
    if (label == "control") {
        return control;
    }
    return pointer;
}

// ---------------------------------------------------------------------------------------------
// ControllerPeer

Result<std::shared_ptr<ControllerPeer>> ControllerPeer::create(
    asio::any_io_executor executor, const std::vector<IceServerConfig>& ice_servers,
    std::function<void(const std::string&)> on_candidate) {
    auto servers = map_ice_servers(ice_servers);
    if (!servers) {
        return servers.error();
    }
    auto inbox = std::make_shared<ControllerInbox>();
    PeerConfig config;
    config.executor = executor;
    config.ice_servers = std::move(servers).value();
    config.loopback = true;
    // The tests read what they received on their own time: nothing they are sent is dropped.
    config.inbox_bytes = 64 * 1024 * 1024;
    // The handlers capture the inbox and not the controller, so they can run before the controller
    // exists and do not keep it alive in a reference cycle.
    config.handlers.on_local_candidate = [inbox, on_candidate](std::string candidate,
                                                               unsigned mline) {
        IceCandidateInit init{std::move(candidate), std::nullopt, static_cast<std::uint16_t>(mline),
                              std::nullopt};
        std::string text = ice_candidate_json(init);
        // The candidate is recorded first, so tests can read it from the inbox even when no
        // on_candidate was given.
        inbox->local_candidates.push(text);
        if (on_candidate) {
            on_candidate(text);
        }
    };
    config.handlers.on_state = [inbox](PeerId, PeerState state) { inbox->states.push(state); };
    auto peer = PeerConnection::create(std::move(config));
    if (!peer) {
        return peer.error();
    }
    auto controller = std::shared_ptr<ControllerPeer>(new ControllerPeer());
    controller->inbox_ = inbox;
    controller->peer_ = std::move(peer).value();
    // The channels are made before the caller can ask for an offer, because an SDP offer describes
    // data channels only if one exists by then. One refused channel fails the whole creation.
    for (const char* label : kChannelLabels) {
        auto channel = controller->peer_->create_data_channel(label, page_channel_options(label));
        if (!channel) {
            return Error(std::string("canal refusé : ") + label);
        }
        std::string name = label;
        channel->on_open([inbox, name] { inbox->opened.push(name); });
        channel->on_message([inbox, name](ChannelMessage message) {
            inbox->messages(name).push(std::move(message));
        });
        controller->channels_.push_back(std::move(channel));
    }
    return controller;
}

// Throws std::out_of_range for an unknown label. The reference points to a channel held by this
// peer, so it must not be used after the peer is gone.
DataChannel& ControllerPeer::channel(std::string_view label) {
    for (auto& channel : channels_) {
        if (channel->label() == label) {
            return *channel;
        }
    }
    throw std::out_of_range("no channel " + std::string(label));
}

asio::awaitable<Result<std::string>> ControllerPeer::offer() {
    Result<std::string> sdp = co_await peer_->async_offer(asio::use_awaitable);
    co_return sdp;
}

asio::awaitable<Status> ControllerPeer::set_answer(std::string sdp) {
    Status status = co_await peer_->async_set_answer(std::move(sdp), asio::use_awaitable);
    co_return status;
}

// An error here means the text could not be parsed. ok() says that the candidate was handed to the
// connection, not that it led to a working path.
Status ControllerPeer::add_remote_candidate(const std::string& json_text) {
    auto init = parse_ice_candidate_init(json_text);
    if (!init) {
        return init.error().context("candidat ICE illisible");
    }
    peer_->add_remote_candidate(init.value());
    return ok();
}

asio::awaitable<void> ControllerPeer::close() {
    co_await peer_->async_close(asio::use_awaitable);
}

// Counts open events, one pushed by each channel's on_open handler, and succeeds once there are
// three. It does not look at which labels they carry.
bool ControllerPeer::wait_open(std::chrono::milliseconds limit) {
    return inbox_->opened.wait_for(limit, [](const auto& labels) { return labels.size() >= 3; });
}

// Searches the whole state history, so it also succeeds for a state that was reached and then
// left. If Connected was followed by another state, this still finds Connected, while
// is_connected() below returns false.
bool ControllerPeer::wait_state(PeerState state, std::chrono::milliseconds limit) {
    return inbox_->states.wait_for(limit, [state](const auto& states) {
        return std::find(states.begin(), states.end(), state) != states.end();
    });
}

// ---------------------------------------------------------------------------------------------
// DirectSignaling

DirectSignaling::DirectSignaling(Receiver<ClientMessage> agent_outgoing)
    : outgoing_(std::move(agent_outgoing)) {
    // The pump takes the agent's messages one at a time, hands ICE candidates to the controller
    // and keeps every message in agent_messages_. A candidate that arrives before connect() is
    // recorded but not passed on later, so connect() has to come before the agent starts to send.
    pump_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // The short wait lets the loop look at the stop request about every 20 ms even when
            // the agent is silent.
            auto message = outgoing_.receive_for(20ms);
            if (!message) {
                if (outgoing_.senders_gone()) {
                    return;
                }
                continue;
            }
            if (const auto* ice = std::get_if<cli::Ice>(&*message)) {
                std::lock_guard lock(shared_->mutex);
                if (shared_->controller) {
                    (void)shared_->controller->add_remote_candidate(ice->candidate);
                }
            }
            // The push comes last because it moves the message away, and the ice pointer above
            // refers into it.
            agent_messages_.push(std::move(*message));
        }
    });
}

DirectSignaling::~DirectSignaling() {
    // Joining here makes sure the thread has ended before any member it uses is destroyed,
    // whatever their order of declaration.
    pump_.request_stop();
    pump_.join();
}

void DirectSignaling::connect(std::shared_ptr<ControllerPeer> controller,
                              std::shared_ptr<PeerConnection> agent) {
    std::lock_guard lock(shared_->mutex);
    shared_->controller = std::move(controller);
    shared_->agent = std::move(agent);
}

// The callback captures the shared state instead of this, so it does not depend on the lifetime of
// the DirectSignaling object. Text that does not parse, or that comes before connect() has set the
// agent, is dropped.
std::function<void(const std::string&)> DirectSignaling::forward_to_agent() {
    return [shared = shared_](const std::string& text) {
        auto init = parse_ice_candidate_init(text);
        std::lock_guard lock(shared->mutex);
        if (init && shared->agent) {
            shared->agent->add_remote_candidate(init.value());
        }
    };
}

// Runs offer, answer and set_answer in that order and stops at the first error. connect() must
// have been called with both peers, since neither pointer is checked.
asio::awaitable<Status> DirectSignaling::negotiate() {
    std::shared_ptr<ControllerPeer> controller;
    std::shared_ptr<PeerConnection> agent;
    {
        // The pointers are copied under the lock and the lock is released before the first
        // co_await. Held across a suspension, the mutex could block the candidate callbacks, or be
        // unlocked from a different thread.
        std::lock_guard lock(shared_->mutex);
        controller = shared_->controller;
        agent = shared_->agent;
    }
    Result<std::string> offer = co_await controller->offer();
    if (!offer) {
        co_return offer.error();
    }
    Result<std::string> answer = co_await agent->async_answer(offer.value(), asio::use_awaitable);
    if (!answer) {
        co_return answer.error();
    }
    Status set = co_await controller->set_answer(answer.value());
    co_return set;
}

// ---------------------------------------------------------------------------------------------
// RestController

namespace {

// Reads the list strictly: a missing list or one malformed entry gives an empty result, even when
// earlier entries were good. Two valid servers followed by one without urls yield none.
std::vector<IceServerConfig> read_ice_servers(const nlohmann::json& answer) {
    std::vector<IceServerConfig> out;
    auto list = answer.find("ice_servers");
    if (list == answer.end() || !list->is_array()) {
        return {};
    }
    for (const auto& entry : *list) {
        // contains() has to come before the index, because operator[] on a const JSON object
        // requires the key to exist.
        if (!entry.is_object() || !entry.contains("urls") || !entry["urls"].is_array()) {
            return {};
        }
        IceServerConfig server;
        for (const auto& url : entry["urls"]) {
            if (!url.is_string()) {
                return {};
            }
            server.urls.push_back(url.get<std::string>());
        }
        // These two are optional, so a missing or non-string value leaves the field as it was
        // instead of rejecting the server.
        for (const char* name : {"username", "credential"}) {
            auto it = entry.find(name);
            if (it != entry.end() && it->is_string()) {
                (std::string_view(name) == "username" ? server.username : server.credential) =
                    it->get<std::string>();
            }
        }
        out.push_back(std::move(server));
    }
    return out;
}

// Looks at the latest state only, so a connection that was up and has since changed state does not
// count.
bool is_connected(ControllerPeer& peer) {
    auto states = peer.inbox().states.snapshot();
    return !states.empty() && states.back() == PeerState::Connected;
}

}  // namespace

RestController::RestController(asio::any_io_executor executor, RestOptions options)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      options_(std::move(options)) {
    options_.server = base_url(options_.server);
}

RestController::~RestController() = default;

// Sends one request and turns the outcome into JSON or an error. The path is appended to the
// server address and "/api/remote", so it must start with a slash.
asio::awaitable<Result<nlohmann::json>> RestController::call(std::string method, std::string path,
                                                             std::optional<nlohmann::json> body) {
    HttpRequest request;
    request.method = std::move(method);
    request.headers = {{"x-api-key", options_.api_key}};
    if (body) {
        request.body = body->dump();
    }
    request.limit = options_.request_limit;
    // The HTTP client's name look-up completes on the calling executor and must not race the
    // coroutine that waits for it: on the two threads of a plain io_context it could complete
    // before the wait began, and the wait then ran to the request limit (75 s). Every call goes
    // through this strand.
    Result<HttpResponse> response = co_await asio::co_spawn(
        strand_, http_request(options_.server + "/api/remote" + path, std::move(request)),
        asio::use_awaitable);
    if (!response) {
        co_return response.error();
    }
    const HttpResponse& r = response.value();
    // With exceptions switched off, a bad body gives a discarded value instead of a throw. The
    // status is tested first, so a 502 with an HTML page becomes "HTTP 502" and not a parse error.
    nlohmann::json parsed = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status < 200 || r.status > 299) {
        if (parsed.is_object() && parsed.contains("detail") && parsed["detail"].is_string()) {
            co_return Error(parsed["detail"].get<std::string>());
        }
        co_return Error("HTTP " + std::to_string(r.status));
    }
    // An empty body is not valid JSON either, so a successful reply without content also ends here
    // as an error. close() ignores the result of its DELETE, so this does not matter there.
    if (parsed.is_discarded()) {
        co_return Error("réponse illisible : " + r.body);
    }
    co_return parsed;
}

asio::awaitable<Status> RestController::open(std::string device_id,
                                             std::vector<std::string> permissions) {
    nlohmann::json request = {{"device_id", std::move(device_id)},
                              {"permissions", std::move(permissions)}};
    Result<nlohmann::json> created = co_await call("POST", "/sessions", std::move(request));
    if (!created) {
        co_return created.error();
    }
    const nlohmann::json& answer = created.value();
    if (!answer.is_object() || !answer.contains("session_id") ||
        !answer["session_id"].is_string()) {
        co_return Error("réponse sans session_id");
    }
    // Stored before the next steps, so that close() can delete the session if negotiation fails.
    session_id_ = answer["session_id"].get<std::string>();

    std::string servers_path = "/ice-servers?session_id=" + percent_encode(session_id_);
    Result<nlohmann::json> servers = co_await call("GET", servers_path, std::nullopt);
    // Failing to get the servers does not stop the opening; the peer is then created with an empty
    // list.
    ice_servers_ = servers ? read_ice_servers(servers.value()) : std::vector<IceServerConfig>{};

    Status negotiated = co_await negotiate();
    if (!negotiated) {
        // Releases the peer and the server's session, while the caller still gets the negotiation
        // error.
        co_await close();
    }
    co_return negotiated;
}

// Keeps the session and the ICE servers fetched by open() and builds a new peer through
// negotiate(). Unlike open(), it does not close the session on failure, so the caller may try
// again.
asio::awaitable<Status> RestController::reconnect() {
    if (closed_) {
        co_return ok();
    }
    std::string path = "/sessions/" + session_id_ + "/reconnect";
    nlohmann::json empty = nlohmann::json::object();
    Result<nlohmann::json> posted = co_await call("POST", path, std::move(empty));
    if (!posted) {
        co_return posted.error();
    }
    Status negotiated = co_await negotiate();
    co_return negotiated;
}

asio::awaitable<void> RestController::close() {
    if (closed_) {
        co_return;
    }
    // Set before the first suspension, so that a second close() returns at once and a running poll
    // loop stops at its next check.
    closed_ = true;
    if (peer_) {
        // Moving the pointer out empties peer_ right away, while the local copy keeps the peer
        // alive until its close has finished.
        std::shared_ptr<ControllerPeer> peer = std::move(peer_);
        co_await peer->close();
    }
    if (!session_id_.empty()) {
        std::string path = "/sessions/" + session_id_;
        Result<nlohmann::json> deleted = co_await call("DELETE", path, std::nullopt);
        (void)deleted;  // the server may have ended the session already
    }
}

// Replaces any earlier peer, posts a new offer, then polls for the answer and candidates until
// connected. A controller that is closed before or during the polling yields ok(), so ok() alone
// does not prove a connection.
asio::awaitable<Status> RestController::negotiate() {
    if (closed_) {
        co_return ok();
    }
    if (peer_) {
        std::shared_ptr<ControllerPeer> old = std::move(peer_);
        co_await old->close();
    }
    // Candidates wait in this queue until the offer is posted, then go out one by one alongside
    // the polls; an empty text ends the sending.
    auto queue = make_channel<std::string>();
    Sender<std::string> candidates = std::move(queue.first);
    Receiver<std::string> queued = std::move(queue.second);
    auto created = ControllerPeer::create(
        executor_, ice_servers_, [candidates](const std::string& c) { candidates.send(c); });
    if (!created) {
        co_return created.error();
    }
    peer_ = created.value();
    // The local copy keeps the peer alive through the polling even if close() empties peer_ in the
    // meantime.
    std::shared_ptr<ControllerPeer> peer = peer_;

    // Taken before the offer is created, so a duration measured from here includes making and
    // posting it.
    offered_at_ = std::chrono::steady_clock::now();
    Result<std::string> offer = co_await peer->offer();
    if (!offer) {
        co_return offer.error();
    }
    nlohmann::json offer_body = {{"session_id", session_id_}, {"sdp", offer.value()}};
    Result<nlohmann::json> posted =
        co_await call("POST", "/signaling/offer", std::move(offer_body));
    if (!posted) {
        co_return posted.error();
    }

    auto send_candidates = [this](Receiver<std::string> rx) -> asio::awaitable<void> {
        for (;;) {
            // as_tuple delivers a receive error as a value, so a closed queue ends the loop
            // instead of throwing.
            auto received = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
            std::optional<std::string> item = std::move(std::get<1>(received));
            if (std::get<0>(received) || !item || item->empty()) {
                co_return;
            }
            nlohmann::json body = {{"session_id", session_id_}, {"candidate", *item}};
            Result<nlohmann::json> sent = co_await call("POST", "/signaling/ice", std::move(body));
            (void)sent;  // a lost candidate is not a failure
        }
    };
    auto poll = [this, peer, candidates]() -> asio::awaitable<Status> {
        Status result = ok();
        // The deadline is checked between polls and does not interrupt a call, so the total wait
        // can exceed connect_timeout by the length of a request and a pause.
        const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
        nlohmann::json next = 0;
        bool answered = false;
        // Holds remote candidates until the answer is applied, since they cannot be used without a
        // remote description. If the first poll brings two candidates and no answer, both stay
        // here; when the second brings the answer, it is set first and then both are added.
        std::vector<std::string> pending;
        asio::steady_timer timer(executor_);
        while (!closed_ && !is_connected(*peer)) {
            if (std::chrono::steady_clock::now() > deadline) {
                result = Error(kNoAnswerText);
                break;
            }
            std::string path = "/sessions/" + session_id_ + "/signaling?after=" +
                               (next.is_string() ? next.get<std::string>() : next.dump());
            // The cursor goes out as the server gave it: 7 becomes after=7, and a string is used
            // without the quotes dump() would add. A reply without next leaves the old cursor in
            // place.
            Result<nlohmann::json> view = co_await call("GET", path, std::nullopt);
            if (!view) {
                result = view.error();
                break;
            }
            const nlohmann::json& v = view.value();
            if (v.value("state", std::string()) == "DISCONNECTED") {
                result = Error(kSessionClosedText);
                break;
            }
            if (v.contains("next")) {
                next = v["next"];
            }
            if (v.contains("ice") && v["ice"].is_array()) {
                for (const auto& text : v["ice"]) {
                    pending.push_back(text.is_string() ? text.get<std::string>() : text.dump());
                }
            }
            // The answered flag keeps a repeated answer in later polls from being applied twice.
            if (v.contains("answer") && v["answer"].is_string() &&
                !v["answer"].get<std::string>().empty() && !answered) {
                std::string sdp = v["answer"].get<std::string>();
                Status set = co_await peer->set_answer(std::move(sdp));
                if (!set) {
                    result = set.error();
                    break;
                }
                answered = true;
            }
            if (answered) {
                Status added = ok();
                for (const std::string& text : pending) {
                    // Parsed here first so that the error can quote the faulty text; that is why
                    // the result of the add below can be ignored.
                    if (!parse_ice_candidate_init(text)) {
                        added = Error("candidat ICE illisible : " + text);
                        break;
                    }
                    (void)peer->add_remote_candidate(text);
                }
                pending.clear();
                if (!added) {
                    result = added;
                    break;
                }
            }
            // Checked again because the connection may have come up during the awaits above, and
            // the pause would then only delay the return.
            if (!is_connected(*peer)) {
                timer.expires_after(options_.poll);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        // Needed after a failed poll as well: the && below waits for both coroutines, and an error
        // returned as a Status does not cancel the other, so the sender would wait on without this
        // text.
        candidates.send(std::string());
        co_return result;
    };
    // Both run on one strand: the awaitable operators are not safe across threads.
    auto both = [&]() -> asio::awaitable<Status> {
        using namespace asio::experimental::awaitable_operators;
        Status result = co_await (poll() && send_candidates(std::move(queued)));
        co_return result;
    };
    auto strand = asio::make_strand(executor_);
    // The lambdas and their captures live in this coroutine's frame, which stays suspended here
    // until both have finished. Starting them without waiting would leave them with dangling
    // references.
    Status result = co_await asio::co_spawn(strand, both(), asio::use_awaitable);
    co_return result;
}

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

// Tells GLib to keep no unused pool threads, then waits for them to exit, as they do so on their
// own time. The limit of zero stays in force for the process afterwards.
void end_idle_gstreamer_threads() {
    using namespace std::chrono_literals;
    g_thread_pool_set_max_unused_threads(0);
    g_thread_pool_stop_unused_threads();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto still_since = std::chrono::steady_clock::now();
    // On Linux this directory has one entry per thread of the process, so its size is the thread
    // count.
    std::size_t last = count_entries("/proc/self/task");
    // Ends once the count has been unchanged for 300 ms, or after 5 s at the latest. If it drops
    // from 12 to 9 after 100 ms, the quiet period starts over and the wait ends at about 400 ms.
    while (std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - still_since < 300ms) {
        std::this_thread::sleep_for(20ms);
        const std::size_t now = count_entries("/proc/self/task");
        if (now != last) {
            last = now;
            still_since = std::chrono::steady_clock::now();
        }
    }
}

}  // namespace vz::test
