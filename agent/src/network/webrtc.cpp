#define GST_USE_UNSTABLE_API
#include "network/webrtc.hpp"
#include "network/channel_inbox.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <tuple>

#include "json_util.hpp"
#include "network/sctp_backlog.hpp"

namespace vz {

namespace asio = boost::asio;

namespace {

void write_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---------------------------------------------------------------------------------------------
// GStreamer set-up

// The text with the user part of every "scheme://user:password@host" replaced by "***".
std::string redact_userinfo(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t scheme_end = text.find("://", i);
        if (scheme_end == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t start = scheme_end + 3;
        out.append(text.substr(i, start - i));
        std::size_t end = start;
        while (end < text.size() && text[end] != '@' && text[end] != '/' && text[end] != ' ' &&
               text[end] != '\'' && text[end] != '"' && text[end] != '\n') {
            ++end;
        }
        if (end < text.size() && text[end] == '@') {
            out.append("***@");
            i = end + 1;
        } else {
            i = start;
        }
    }
    return out;
}

// GStreamer's debug output (only when GST_DEBUG asks for it), with TURN credentials masked:
// webrtcbin and its ICE agent print the TURN URIs they are given.
void redacting_log(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                   const gchar* function, gint line, GObject*, GstDebugMessage* message,
                   gpointer) noexcept {
    try {
        if (level > gst_debug_category_get_threshold(category)) {
            return;
        }
        const gchar* text = gst_debug_message_get(message);
        if (text == nullptr) {
            return;
        }
        write_stderr(std::string(gst_debug_level_get_name(level)) + " " +
                     gst_debug_category_get_name(category) + " " + file + ":" +
                     std::to_string(line) + ":" + function + ": " + redact_userinfo(text) + "\n");
    } catch (...) {
    }
}

std::once_flag g_startup_once;

// ---------------------------------------------------------------------------------------------
// ICE servers

bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

struct IceUrl {
    std::string scheme;     // lower case
    std::string authority;  // host, then ":port" when given
    std::string query;      // "transport=udp" or "transport=tcp", TURN only
};

// scheme ":" host [":" port] ["?transport=" udp|tcp], the host a name made of unreserved
// characters, an IPv4 address or a bracketed IPv6 address.
Result<IceUrl> parse_ice_url(std::string_view url) {
    const Error invalid("adresse invalide");
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.find("//") != std::string_view::npos) {
        return invalid;
    }
    IceUrl out;
    for (char c : url.substr(0, colon)) {
        out.scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    bool turn = out.scheme == "turn" || out.scheme == "turns";
    if (!turn && out.scheme != "stun" && out.scheme != "stuns") {
        return Error("schéma non pris en charge");
    }
    std::string_view rest = url.substr(colon + 1);
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
        if (!turn || (out.query != "transport=udp" && out.query != "transport=tcp")) {
            return invalid;
        }
    }
    std::string_view host;
    std::string_view after;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) {
            return invalid;
        }
        for (char c : rest.substr(1, close - 1)) {
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') {
                return invalid;
            }
        }
        host = rest.substr(0, close + 1);
        after = rest.substr(close + 1);
    } else {
        std::size_t port_colon = rest.find(':');
        host = rest.substr(0, port_colon);
        after = port_colon == std::string_view::npos ? std::string_view() : rest.substr(port_colon);
        if (host.empty()) {
            return invalid;
        }
        for (char c : host) {
            if (!is_unreserved(c)) {
                return invalid;
            }
        }
    }
    if (!after.empty()) {
        std::string_view digits = after.substr(1);
        if (after.front() != ':' || digits.empty() || digits.size() > 5) {
            return invalid;
        }
        unsigned port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return invalid;
            }
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) {
            return invalid;
        }
    }
    out.authority = std::string(host) + std::string(after);
    return out;
}

}  // namespace

namespace webrtc_impl {

// ---------------------------------------------------------------------------------------------
// Delivery to the executor

// Where the GStreamer callbacks of one connection and its channels post their jobs: the
// connection's strand, until the connection is closed. After close() nothing is posted any more.
struct Gate {
    explicit Gate(asio::any_io_executor executor)
        : strand(asio::make_strand(std::move(executor))) {}

    template <class Job>
    void post(Job&& job) {
        std::lock_guard lock(mutex);
        if (open) {
            asio::post(strand, std::forward<Job>(job));
        }
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }

    std::mutex mutex;
    bool open = true;
    asio::strand<asio::any_io_executor> strand;
    // What the peer acknowledged of each channel, fed from the connection's SCTP packets.
    std::shared_ptr<SctpAckTracker> acks = std::make_shared<SctpAckTracker>();
};

// The user data of one GStreamer signal handler: where to post, and whom the job is for. The job
// holds only a weak reference, so that no GStreamer thread ever drops the last reference of an
// object whose destruction stops a pipeline.
template <class T>
struct Link {
    std::shared_ptr<Gate> gate;
    std::weak_ptr<T> target;

    template <class Fn>
    void post(Fn&& fn) {
        gate->post([weak = target, fn = std::forward<Fn>(fn)]() mutable {
            if (auto t = weak.lock()) {
                fn(*t);
            }
        });
    }
    static void destroy(gpointer data, GClosure*) { delete static_cast<Link*>(data); }
};

template <class T>
gulong connect_signal(gpointer instance, const char* signal, GCallback callback,
                      std::shared_ptr<Gate> gate, std::weak_ptr<T> target) {
    auto* link = new Link<T>{std::move(gate), std::move(target)};
    return g_signal_connect_data(instance, signal, callback, link, &Link<T>::destroy,
                                 GConnectFlags{});
}

// Runs a user handler on the strand; an exception it lets out ends there, with a line.
template <class Fn, class... Args>
void run_handler(Fn& fn, Args&&... args) {
    if (!fn) {
        return;
    }
    try {
        fn(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        write_stderr(std::string("[webrtc] erreur d'un gestionnaire : ") + e.what() + "\n");
    } catch (...) {
        write_stderr("[webrtc] erreur d'un gestionnaire\n");
    }
}

// Completes an operation's handler on its own executor, never inside the caller: first a hop to
// the io_context, then a dispatch to the handler's associated executor (a coroutine's, say).
template <class Handler, class... Args>
void complete_later(const asio::any_io_executor& io, Handler handler, Args... args) {
    asio::post(io, [io, h = std::move(handler), a = std::make_tuple(std::move(args)...)]() mutable {
        auto ex = asio::get_associated_executor(h, io);
        asio::dispatch(ex, [h = std::move(h), a = std::move(a)]() mutable {
            std::apply(std::move(h), std::move(a));
        });
    });
}

// ---------------------------------------------------------------------------------------------
// Data channels

class GstChannel final : public DataChannel, public std::enable_shared_from_this<GstChannel> {
  public:
    // Takes a reference of its own to `channel`. Call connect_signals() right after.
    GstChannel(GstWebRTCDataChannel* channel, std::shared_ptr<Gate> gate)
        : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))),
          gate_(std::move(gate)) {
        gchar* label = nullptr;
        g_object_get(channel_, "label", &label, nullptr);
        if (label != nullptr) {
            label_ = label;
            g_free(label);
        }
        inbox_ = std::make_shared<ChannelInbox>(
            label_, [gate = gate_](std::function<void()> turn) { gate->post(std::move(turn)); },
            [](const std::string& line) { write_stderr(line); });
    }

    ~GstChannel() override {
        disconnect();
        g_object_unref(channel_);
    }

    void connect_signals() {
        std::lock_guard lock(signals_mutex_);
        auto weak = weak_from_this();
        signals_.push_back(connect_signal(channel_, "on-open",
                                          G_CALLBACK(&GstChannel::on_open_signal), gate_, weak));
        // The messages go to the inbox straight from webrtcbin's thread.
        auto connect_inbox = [this](const char* signal, GCallback callback) {
            return g_signal_connect_data(
                channel_, signal, callback, new std::shared_ptr<ChannelInbox>(inbox_),
                [](gpointer data, GClosure*) {
                    delete static_cast<std::shared_ptr<ChannelInbox>*>(data);
                },
                GConnectFlags{});
        };
        signals_.push_back(
            connect_inbox("on-message-string", G_CALLBACK(&GstChannel::on_string_signal)));
        signals_.push_back(
            connect_inbox("on-message-data", G_CALLBACK(&GstChannel::on_data_signal)));
    }

    const std::string& label() const override { return label_; }

    bool is_open() const override {
        std::shared_lock lock(send_mutex_);
        return !closed_ && ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }

    bool send_text(std::string_view text) override {
        // A text is sent up to its first NUL: refuse one rather than send it cut. An empty
        // message goes out as an empty SCTP message, which aborts the association.
        if (text.empty() || text.size() > kMaxChannelMessage ||
            text.find('\0') != std::string_view::npos) {
            return false;
        }
        std::string copy(text);
        std::shared_lock lock(send_mutex_);
        if (closed_ || ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
            return false;
        }
        GError* error = nullptr;
        gboolean ok = gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &error);
        g_clear_error(&error);
        if (ok != FALSE) {
            handed_.fetch_add(copy.size());
        }
        return ok != FALSE;
    }

    bool send_binary(std::span<const std::uint8_t> bytes) override {
        return send_bytes(bytes, [&] { return g_bytes_new(bytes.data(), bytes.size()); });
    }

    bool send_binary_shared(std::shared_ptr<const void> owner,
                            std::span<const std::uint8_t> bytes) override {
        return send_bytes(bytes, [&] {
            return g_bytes_new_with_free_func(
                bytes.data(), bytes.size(),
                [](gpointer held) { delete static_cast<std::shared_ptr<const void>*>(held); },
                new std::shared_ptr<const void>(std::move(owner)));
        });
    }

    template <class MakeBytes>
    bool send_bytes(std::span<const std::uint8_t> bytes, MakeBytes&& make_bytes) {
        if (bytes.empty() || bytes.size() > kMaxChannelMessage) {
            return false;
        }
        std::shared_lock lock(send_mutex_);
        if (closed_ || ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
            return false;
        }
        GBytes* data = make_bytes();
        GError* error = nullptr;
        gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
        g_clear_error(&error);
        g_bytes_unref(data);
        if (ok != FALSE) {
            handed_.fetch_add(bytes.size());
        }
        return ok != FALSE;
    }

    // Everything handed over and not yet acknowledged by the peer: webrtcbin's own queue, the
    // SCTP encoder's, and what the association sent or holds without an acknowledgement.
    std::uint64_t buffered_amount() const override {
        guint64 queued = 0;
        gint id = -1;
        g_object_get(channel_, "buffered-amount", &queued, "id", &id, nullptr);
        const SctpAckTracker& acks = *gate_->acks;
        if (id < 0 || id > 65535 || !acks.watching()) {
            return queued;  // no SCTP stream yet, or no packet seen: only webrtcbin's queue
        }
        const auto stream = static_cast<std::uint16_t>(id);
        std::lock_guard lock(backlog_mutex_);
        const std::uint64_t handed = handed_.load();
        const std::uint64_t done = acks.done(stream) + written_off_;
        std::uint64_t backlog = handed > done ? handed - done : 0;
        // The association drops a partly reliable message whose lifetime ran out before it was
        // ever sent, and nothing on the wire tells its size. Bytes that still show as waiting
        // while nothing is queued or in flight and no chunk left for a while are such bytes:
        // an association with nothing in flight sends what it holds at once.
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t chunks = acks.chunks_sent();
        const bool quiet = backlog != 0 && queued == 0 && acks.in_flight(stream) == 0 &&
                           chunks == idle_chunks_ && backlog == idle_backlog_;
        if (quiet && now - idle_since_ >= kSettleTime) {
            written_off_ += backlog;
            backlog = 0;
        }
        if (!quiet) {
            idle_since_ = now;
            idle_chunks_ = chunks;
            idle_backlog_ = backlog;
        }
        return std::max<std::uint64_t>(backlog, queued);
    }

    void on_open(std::function<void()> handler) override {
        gate_->post([weak = weak_from_this(), h = std::move(handler)]() mutable {
            if (auto self = weak.lock()) {
                self->set_open_handler(std::move(h));
            }
        });
    }

    void on_message(std::function<void(ChannelMessage)> handler) override {
        gate_->post([weak = weak_from_this(), h = std::move(handler)]() mutable {
            if (auto self = weak.lock(); self && !self->closed_) {
                self->inbox_->set_handler(
                    [h = std::move(h)](ChannelMessage m) mutable { run_handler(h, std::move(m)); });
            }
        });
    }

    void set_replaceable(std::function<bool(const ChannelMessage&)> replaceable) override {
        inbox_->set_replaceable(std::move(replaceable));
    }

    // On the strand: the connection closed or lost its transport. Sends are refused from now
    // on, and no handler runs any more.
    void close() {
        {
            std::unique_lock lock(send_mutex_);
            closed_ = true;
        }
        open_handler_ = nullptr;
        inbox_->close();
        disconnect();
    }

    // Starts the closing handshake when the channel is open, so that the peer sees it close;
    // false when there is nothing to close.
    bool start_closing() {
        if (ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
            return false;
        }
        gst_webrtc_data_channel_close(channel_);
        return true;
    }

    // True once the closing handshake is over: the peer answered it.
    bool closing_done() const { return ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED; }

  private:
    // How long unsent bytes may show no progress before they count as dropped by the association.
    static constexpr auto kSettleTime = std::chrono::milliseconds(200);

    GstWebRTCDataChannelState ready_state() const {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel_, "ready-state", &state, nullptr);
        return state;
    }

    void disconnect() {
        std::lock_guard lock(signals_mutex_);
        for (gulong id : signals_) {
            g_signal_handler_disconnect(channel_, id);
        }
        signals_.clear();
    }

    // The strand's side of the handlers.
    void set_open_handler(std::function<void()> handler) {
        if (closed_ || open_fired_) {
            return;
        }
        if (open_seen_ || ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
            open_fired_ = true;
            run_handler(handler);
        } else {
            open_handler_ = std::move(handler);
        }
    }
    void opened() {
        open_seen_ = true;
        if (open_handler_ && !open_fired_ && !closed_) {
            open_fired_ = true;
            auto handler = std::move(open_handler_);
            open_handler_ = nullptr;
            run_handler(handler);
        }
    }
    // GStreamer signal handlers: copy and post, nothing else.
    static void on_open_signal(GstWebRTCDataChannel*, gpointer data) noexcept {
        try {
            static_cast<Link<GstChannel>*>(data)->post([](GstChannel& c) { c.opened(); });
        } catch (...) {
        }
    }
    static void on_string_signal(GstWebRTCDataChannel*, gchar* text, gpointer data) noexcept {
        try {
            ChannelMessage message{false, text != nullptr ? std::string(text) : std::string()};
            (*static_cast<std::shared_ptr<ChannelInbox>*>(data))->push(std::move(message));
        } catch (...) {
        }
    }
    static void on_data_signal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) noexcept {
        try {
            ChannelMessage message{true, {}};
            if (bytes != nullptr) {
                gsize size = 0;
                const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                message.data.assign(p, size);
            }
            (*static_cast<std::shared_ptr<ChannelInbox>*>(data))->push(std::move(message));
        } catch (...) {
        }
    }

    GstWebRTCDataChannel* channel_;
    std::shared_ptr<Gate> gate_;
    std::string label_;

    mutable std::shared_mutex send_mutex_;  // held shared by every send, exclusive by close
    bool closed_ = false;                   // written under send_mutex_, on the strand

    std::atomic<std::uint64_t> handed_{0};  // bytes of every message accepted for sending
    mutable std::mutex backlog_mutex_;      // guards the four below
    mutable std::uint64_t written_off_ = 0;
    mutable std::chrono::steady_clock::time_point idle_since_{};
    mutable std::uint64_t idle_chunks_ = 0;
    mutable std::uint64_t idle_backlog_ = 0;

    std::mutex signals_mutex_;
    std::vector<gulong> signals_;

    // Strand only.
    std::function<void()> open_handler_;
    bool open_seen_ = false;
    bool open_fired_ = false;
    std::shared_ptr<ChannelInbox> inbox_;
};

}  // namespace webrtc_impl

namespace {

using webrtc_impl::complete_later;
using webrtc_impl::connect_signal;
using webrtc_impl::Gate;
using webrtc_impl::GstChannel;
using webrtc_impl::Link;
using webrtc_impl::run_handler;

PeerState to_peer_state(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerState::Closed;
    }
    return PeerState::Unspecified;
}

const Error kClosedError("connexion WebRTC fermée");

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public helpers

void webrtc_startup() {
    std::call_once(g_startup_once, [] {
        gst_init(nullptr, nullptr);
        // Parenthesised names call the functions, not GStreamer's macros of the same names,
        // which compare a function pointer with a void pointer (not standard C++).
        (gst_debug_remove_log_function)(gst_debug_log_default);
        (gst_debug_add_log_function)(&redacting_log, nullptr, nullptr);
        // The first dtlsdec makes the process's DTLS certificate; every connection reuses it.
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
            gst_object_ref_sink(dtls);
            gst_object_unref(dtls);
        }
    });
}

bool webrtc_loopback_requested() {
    static const bool requested = [] {
        const char* value = std::getenv("VZ_WEBRTC_LOOPBACK");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return requested;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

Result<StackIceServers> map_ice_servers(const std::vector<IceServerConfig>& servers) {
    StackIceServers out;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const IceServerConfig& entry = servers[i];
        const std::string where = "serveur ICE n° " + std::to_string(i + 1);
        const std::string username = entry.username.value_or("");
        const std::string credential = entry.credential.value_or("");
        for (const std::string& text : entry.urls) {
            auto url = parse_ice_url(text);
            if (!url) {
                return url.error().context(where);
            }
            if (url->scheme == "turn" || url->scheme == "turns") {
                if (username.empty() || credential.empty()) {
                    return Error("un serveur TURN exige un nom d'utilisateur et un mot de passe")
                        .context(where);
                }
                std::string uri = url->scheme + "://" + percent_encode(username) + ":" +
                                  percent_encode(credential) + "@" + url->authority;
                if (!url->query.empty()) {
                    uri += "?" + url->query;
                }
                out.turn.push_back(std::move(uri));
            } else if (url->scheme == "stun" && !out.stun) {
                out.stun = "stun://" + url->authority;
            }
        }
    }
    return out;
}

std::string ice_candidate_json(const IceCandidateInit& init) {
    nlohmann::ordered_json j;
    j["candidate"] = init.candidate;
    j["sdpMid"] = init.sdp_mid ? nlohmann::ordered_json(*init.sdp_mid) : nullptr;
    j["sdpMLineIndex"] =
        init.sdp_mline_index ? nlohmann::ordered_json(*init.sdp_mline_index) : nullptr;
    j["usernameFragment"] =
        init.username_fragment ? nlohmann::ordered_json(*init.username_fragment) : nullptr;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<IceCandidateInit> parse_ice_candidate_init(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) {
        return parsed.error();
    }
    const nlohmann::json& j = parsed.value();
    if (!j.is_object()) {
        return Error("un objet JSON est attendu");
    }
    IceCandidateInit out;
    auto candidate = j.find("candidate");
    if (candidate == j.end()) {
        return Error("champ manquant : candidate");
    }
    if (!candidate->is_string()) {
        return Error("candidate : texte attendu");
    }
    out.candidate = candidate->get<std::string>();
    auto optional_text = [&](const char* name, std::optional<std::string>& field) -> Result<Ok> {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) {
            return Ok{};
        }
        if (!it->is_string()) {
            return Error(std::string(name) + " : texte attendu");
        }
        field = it->get<std::string>();
        return Ok{};
    };
    if (auto r = optional_text("sdpMid", out.sdp_mid); !r) {
        return r.error();
    }
    if (auto r = optional_text("usernameFragment", out.username_fragment); !r) {
        return r.error();
    }
    auto index = j.find("sdpMLineIndex");
    if (index != j.end() && !index->is_null()) {
        if (!index->is_number_unsigned() || index->get<std::uint64_t>() > 65535) {
            return Error("sdpMLineIndex : entier de 0 à 65535 attendu");
        }
        out.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
    }
    return out;
}

const char* peer_state_name(PeerState state) {
    switch (state) {
        case PeerState::Unspecified:
            return "Unspecified";
        case PeerState::New:
            return "new";
        case PeerState::Connecting:
            return "connecting";
        case PeerState::Connected:
            return "connected";
        case PeerState::Disconnected:
            return "disconnected";
        case PeerState::Failed:
            return "failed";
        case PeerState::Closed:
            return "closed";
    }
    return "Unspecified";
}

// ---------------------------------------------------------------------------------------------
// The connection

struct PeerConnection::Core : std::enable_shared_from_this<Core> {
    PeerId id = 0;
    std::shared_ptr<Gate> gate;
    asio::any_io_executor executor;
    GstElement* pipeline = nullptr;  // our reference
    GstElement* webrtc = nullptr;    // our reference
    std::vector<gulong> webrtc_signals;
    std::atomic<bool> closed{false};  // set on the strand

    std::mutex teardown_mutex;  // guards the pointers above against a concurrent teardown
    bool torn_down = false;

    // Strand only.
    PeerHandlers handlers;
    std::vector<std::shared_ptr<GstChannel>> channels;
    PeerState reported = PeerState::Unspecified;
    bool lost = false;
    GObject* dtls = nullptr;
    gulong dtls_signal = 0;
    bool dtls_connected = false;
    std::vector<std::function<void()>> close_waiters;
    bool torn_down_on_strand = false;

    // How long a close waits for the peer to answer the channels' closing, and how often it
    // looks.
    static constexpr auto kClosingLimit = std::chrono::milliseconds(1000);
    static constexpr auto kClosingPoll = std::chrono::milliseconds(10);
    GstPad* sctp_in = nullptr;  // our reference: where the peer's SCTP packets enter
    gulong hold_probe = 0;

    ~Core() { teardown(); }

    // Stops the pipeline and lets it go. Never on webrtcbin's threads: stopping waits for them.
    void teardown() {
        std::lock_guard lock(teardown_mutex);
        if (torn_down) {
            return;
        }
        torn_down = true;
        if (sctp_in != nullptr) {
            if (hold_probe != 0) {
                gst_pad_remove_probe(sctp_in, hold_probe);
            }
            gst_object_unref(sctp_in);
            sctp_in = nullptr;
        }
        if (dtls != nullptr) {
            g_signal_handler_disconnect(dtls, dtls_signal);
            g_object_unref(dtls);
            dtls = nullptr;
        }
        if (webrtc != nullptr) {
            for (gulong signal : webrtc_signals) {
                g_signal_handler_disconnect(webrtc, signal);
            }
        }
        if (pipeline != nullptr) {
            GstBus* bus = gst_element_get_bus(pipeline);
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
            gst_element_set_state(pipeline, GST_STATE_NULL);
        }
        if (webrtc != nullptr) {
            gst_object_unref(webrtc);
            webrtc = nullptr;
        }
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
            pipeline = nullptr;
        }
    }

    // On the strand. No handler runs from now on and every send is refused; the channels still
    // open are closed with the peer, so that it learns at once that this side ended, and the
    // pipeline stops once the peer has answered (at most kClosingLimit later). `done` runs then;
    // a close asked again meanwhile waits for the same end.
    void close_on_strand(std::function<void()> done) {
        if (done) {
            close_waiters.push_back(std::move(done));
        }
        if (closed.exchange(true)) {
            if (torn_down_on_strand) {
                finish_close();
            }
            return;
        }
        gate->close();
        handlers = {};
        std::vector<std::shared_ptr<GstChannel>> closing;
        for (auto& channel : channels) {
            channel->close();
            // A lost transport carries no handshake.
            if (!lost && channel->start_closing()) {
                closing.push_back(channel);
            }
        }
        channels.clear();
        auto timer = std::make_shared<asio::steady_timer>(gate->strand);
        wait_for_closing(std::move(timer), std::move(closing),
                         std::chrono::steady_clock::now() + kClosingLimit);
    }

    void wait_for_closing(std::shared_ptr<asio::steady_timer> timer,
                          std::vector<std::shared_ptr<GstChannel>> closing,
                          std::chrono::steady_clock::time_point deadline) {
        const bool answered = std::all_of(closing.begin(), closing.end(), [](const auto& channel) {
            return channel->closing_done();
        });
        if (answered || std::chrono::steady_clock::now() >= deadline) {
            teardown();
            torn_down_on_strand = true;
            finish_close();
            return;
        }
        timer->expires_after(kClosingPoll);
        timer->async_wait([self = shared_from_this(), timer, closing = std::move(closing),
                           deadline](const boost::system::error_code&) mutable {
            self->wait_for_closing(std::move(timer), std::move(closing), deadline);
        });
    }

    void finish_close() {
        std::vector<std::function<void()>> waiters;
        waiters.swap(close_waiters);
        for (auto& waiter : waiters) {
            waiter();
        }
    }

    void report(PeerState state) {
        if (closed || lost || state == reported) {
            return;
        }
        reported = state;
        run_handler(handlers.on_state, id, state);
    }

    // The peer is gone although webrtcbin may still say "connected".
    void lose_transport() {
        if (closed || lost) {
            return;
        }
        for (auto& channel : channels) {
            channel->close();
        }
        if (reported != PeerState::Disconnected) {
            reported = PeerState::Disconnected;
            run_handler(handlers.on_state, id, PeerState::Disconnected);
        }
        lost = true;
    }

    void read_connection_state() {
        if (closed) {
            return;
        }
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        report(to_peer_state(state));
    }

    void adopt_channel(std::shared_ptr<GstChannel> channel, bool remote) {
        if (closed) {
            channel->close();
            return;
        }
        if (lost) {
            channel->close();
        }
        channels.push_back(channel);
        if (remote) {
            run_handler(handlers.on_data_channel, id, std::shared_ptr<DataChannel>(channel));
        }
    }

    // Watches the DTLS transport under the data channels, once it exists (after the local
    // description is set): its closing is the only prompt sign that the peer went away.
    void watch_dtls() {
        if (closed || dtls != nullptr) {
            return;
        }
        GObject* sctp = nullptr;
        g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
        if (sctp == nullptr) {
            return;
        }
        GObject* transport = nullptr;
        g_object_get(sctp, "transport", &transport, nullptr);
        g_object_unref(sctp);
        if (transport == nullptr) {
            return;
        }
        std::lock_guard lock(teardown_mutex);
        dtls = transport;
        dtls_signal = connect_signal(dtls, "notify::state", G_CALLBACK(&Core::on_dtls_state), gate,
                                     weak_from_this());
        read_dtls_state_locked();
    }

    // Shows the acknowledgement tracker every SCTP packet of the connection, once the SCTP
    // encoder and decoder exist (after the local description is set).
    void watch_sctp() {
        std::lock_guard lock(teardown_mutex);
        if (closed || torn_down || sctp_in != nullptr) {
            return;
        }
        GstElement* encoder = nullptr;
        GstElement* decoder = nullptr;
        GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            const gchar* name =
                factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
            if (encoder == nullptr && g_strcmp0(name, "sctpenc") == 0) {
                encoder = GST_ELEMENT(gst_object_ref(element));
            } else if (decoder == nullptr && g_strcmp0(name, "sctpdec") == 0) {
                decoder = GST_ELEMENT(gst_object_ref(element));
            }
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        if (encoder != nullptr && decoder != nullptr) {
            GstPad* out = gst_element_get_static_pad(encoder, "src");
            sctp_in = gst_element_get_static_pad(decoder, "sink");
            if (out != nullptr && sctp_in != nullptr) {
                add_packet_probe(out, true);
                add_packet_probe(sctp_in, false);
                gate->acks->watch();
            }
            if (out != nullptr) {
                gst_object_unref(out);
            }
        }
        if (encoder != nullptr) {
            gst_object_unref(encoder);
        }
        if (decoder != nullptr) {
            gst_object_unref(decoder);
        }
    }

    struct PacketProbe {
        std::shared_ptr<SctpAckTracker> acks;
        bool outgoing;
    };
    void add_packet_probe(GstPad* pad, bool outgoing) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Core::on_packet,
                          new PacketProbe{gate->acks, outgoing},
                          [](gpointer data) { delete static_cast<PacketProbe*>(data); });
    }
    static GstPadProbeReturn on_packet(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
        const auto* probe = static_cast<const PacketProbe*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            std::span<const std::uint8_t> packet(map.data, map.size);
            try {
                if (probe->outgoing) {
                    probe->acks->outgoing(packet);
                } else {
                    probe->acks->incoming(packet);
                }
            } catch (...) {
            }
            gst_buffer_unmap(buffer, &map);
        }
        return GST_PAD_PROBE_OK;
    }

    void hold_incoming(bool held) {
        std::lock_guard lock(teardown_mutex);
        if (torn_down || sctp_in == nullptr || held == (hold_probe != 0)) {
            return;
        }
        if (held) {
            hold_probe = gst_pad_add_probe(
                sctp_in, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr,
                nullptr);
        } else {
            gst_pad_remove_probe(sctp_in, hold_probe);
            hold_probe = 0;
        }
    }

    void read_dtls_state() {
        std::lock_guard lock(teardown_mutex);
        read_dtls_state_locked();
    }
    void read_dtls_state_locked() {
        if (dtls == nullptr || closed) {
            return;
        }
        GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
        g_object_get(dtls, "state", &state, nullptr);
        if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
            dtls_connected = true;
        } else if (dtls_connected && (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
                                      state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)) {
            // Leave the lock first: lose_transport runs user handlers.
            gate->post([weak = weak_from_this()] {
                if (auto core = weak.lock()) {
                    core->lose_transport();
                }
            });
        }
    }

    // GStreamer callbacks: copy and post, nothing else.
    static void on_ice_candidate(GstElement*, guint mline, gchar* candidate,
                                 gpointer data) noexcept {
        try {
            if (candidate == nullptr || candidate[0] == '\0') {
                return;  // end of gathering
            }
            std::string text(candidate);
            if (text.starts_with("a=")) {
                text.erase(0, 2);
            }
            if (!text.starts_with("candidate:")) {
                text.insert(0, "candidate:");
            }
            static_cast<Link<Core>*>(data)->post([text = std::move(text), mline](Core& c) {
                if (!c.closed) {
                    run_handler(c.handlers.on_local_candidate, text, mline);
                }
            });
        } catch (...) {
        }
    }
    static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel,
                                gpointer data) noexcept {
        try {
            auto* link = static_cast<Link<Core>*>(data);
            // Wrapped and connected here, before webrtcbin can deliver its first message.
            auto wrapped = std::make_shared<GstChannel>(channel, link->gate);
            wrapped->connect_signals();
            link->post([wrapped](Core& c) { c.adopt_channel(wrapped, true); });
        } catch (...) {
        }
    }
    static void on_connection_state(GstElement*, GParamSpec*, gpointer data) noexcept {
        try {
            static_cast<Link<Core>*>(data)->post([](Core& c) { c.read_connection_state(); });
        } catch (...) {
        }
    }
    static void on_dtls_state(GObject*, GParamSpec*, gpointer data) noexcept {
        try {
            static_cast<Link<Core>*>(data)->post([](Core& c) { c.read_dtls_state(); });
        } catch (...) {
        }
    }
    // Every bus message is dropped here (nobody pops the bus); an SCTP error means the
    // association with the peer failed.
    static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) noexcept {
        try {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR &&
                GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
                GstElementFactory* factory =
                    gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)));
                const gchar* name = factory != nullptr
                                        ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))
                                        : nullptr;
                if (name != nullptr && std::string_view(name).starts_with("sctp")) {
                    static_cast<Link<Core>*>(data)->post([](Core& c) { c.lose_transport(); });
                }
            }
        } catch (...) {
        }
        gst_message_unref(message);  // a handler that drops a message owns it
        return GST_BUS_DROP;
    }
    static void destroy_bus_link(gpointer data) noexcept { delete static_cast<Link<Core>*>(data); }
};

namespace {

// One chain of webrtcbin promises: set remote description, create the answer or offer, set it
// as local description, read the local description back. Each promise callback starts the next
// step from webrtcbin's thread without waiting; the result goes to the caller's executor. The
// caller's handler is completed exactly once: when the chain breaks off (the connection closed),
// the last reference to the operation completes it with an error.
struct SdpOp {
    enum class Step { SetRemote, Create, SetLocal, ReadLocal };

    std::weak_ptr<PeerConnection::Core> core;
    std::shared_ptr<Gate> gate;
    GstElement* webrtc = nullptr;  // own reference
    bool answering = false;        // create an answer, else an offer
    bool only_remote = false;      // stop once the remote description is set
    asio::any_io_executor work;    // keeps the caller's executor busy until completion
    PeerConnection::SdpHandler sdp_done;
    PeerConnection::StatusHandler status_done;
    std::atomic<bool> finished{false};

    ~SdpOp() {
        try {
            finish(kClosedError);
        } catch (...) {
        }
        if (webrtc != nullptr) {
            gst_object_unref(webrtc);
        }
    }

    void finish(Result<std::string> result) {
        if (finished.exchange(true)) {
            return;
        }
        if (sdp_done) {
            complete_later(work, std::move(sdp_done), std::move(result));
        } else if (status_done) {
            Status status = result ? Status(Ok{}) : Status(result.error());
            complete_later(work, std::move(status_done), std::move(status));
        }
        work = {};
    }
};

using SdpOpPtr = std::shared_ptr<SdpOp>;

void run_step(const SdpOpPtr& op, SdpOp::Step step, GstWebRTCSessionDescription* description);

// The promise's reply: null on success of a set, the description for a create, or "error".
Result<GstWebRTCSessionDescription*> read_reply(GstPromise* promise, const char* field) {
    // Returns at once: the promise has changed, which is why this callback runs.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        return Error("opération WebRTC interrompue");
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply == nullptr) {
        return static_cast<GstWebRTCSessionDescription*>(nullptr);
    }
    if (gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text = error != nullptr ? error->message : "erreur WebRTC";
        g_clear_error(&error);
        return Error(text);
    }
    GstWebRTCSessionDescription* description = nullptr;
    if (field != nullptr && gst_structure_has_field(reply, field)) {
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    }
    return description;
}

struct StepData {
    SdpOpPtr op;
    SdpOp::Step next;
};

void on_step_reply(GstPromise* promise, gpointer data) noexcept {
    try {
        auto* step = static_cast<StepData*>(data);
        const SdpOpPtr& op = step->op;
        const char* field = nullptr;
        if (step->next == SdpOp::Step::SetLocal) {
            field = op->answering ? "answer" : "offer";
        }
        auto reply = read_reply(promise, field);
        if (!reply) {
            op->finish(std::move(reply).error());
            return;
        }
        GstWebRTCSessionDescription* description = reply.value();
        if (step->next == SdpOp::Step::SetLocal && description == nullptr) {
            op->finish(Error("pas de description créée"));
            return;
        }
        run_step(op, step->next, description);
        if (description != nullptr) {
            gst_webrtc_session_description_free(description);
        }
    } catch (...) {
    }
}

void free_step(gpointer data) noexcept {
    delete static_cast<StepData*>(data);
}

GstPromise* promise_for(const SdpOpPtr& op, SdpOp::Step next) {
    return gst_promise_new_with_change_func(&on_step_reply, new StepData{op, next}, &free_step);
}

// Starts one step. `description` is the remote description for SetRemote, the created one for
// SetLocal (borrowed).
void run_step(const SdpOpPtr& op, SdpOp::Step step, GstWebRTCSessionDescription* description) {
    auto core = op->core.lock();
    if (!core || core->closed) {
        op->finish(kClosedError);
        return;
    }
    core.reset();  // never hold the connection on webrtcbin's thread
    switch (step) {
        case SdpOp::Step::SetRemote: {
            auto next = op->only_remote ? SdpOp::Step::ReadLocal : SdpOp::Step::Create;
            GstPromise* promise = promise_for(op, next);
            g_signal_emit_by_name(op->webrtc, "set-remote-description", description, promise);
            gst_promise_unref(promise);
            return;
        }
        case SdpOp::Step::Create: {
            if (op->only_remote) {
                op->finish(std::string());
                return;
            }
            GstPromise* promise = promise_for(op, SdpOp::Step::SetLocal);
            g_signal_emit_by_name(op->webrtc, op->answering ? "create-answer" : "create-offer",
                                  nullptr, promise);
            gst_promise_unref(promise);
            return;
        }
        case SdpOp::Step::SetLocal: {
            GstPromise* promise = promise_for(op, SdpOp::Step::ReadLocal);
            g_signal_emit_by_name(op->webrtc, "set-local-description", description, promise);
            gst_promise_unref(promise);
            return;
        }
        case SdpOp::Step::ReadLocal: {
            if (op->only_remote) {
                op->finish(std::string());
                return;
            }
            // webrtcbin's properties are read on the strand, never on its own thread.
            op->gate->post([op] {
                auto c = op->core.lock();
                if (!c || c->closed) {
                    op->finish(kClosedError);
                    return;
                }
                GstWebRTCSessionDescription* local = nullptr;
                g_object_get(c->webrtc, "local-description", &local, nullptr);
                if (local == nullptr) {
                    op->finish(Error("pas de description locale"));
                    return;
                }
                gchar* text = gst_sdp_message_as_text(local->sdp);
                std::string sdp = text != nullptr ? text : "";
                g_free(text);
                gst_webrtc_session_description_free(local);
                c->watch_dtls();
                c->watch_sctp();
                op->finish(std::move(sdp));
            });
            return;
        }
    }
}

SdpOpPtr make_op(const std::shared_ptr<PeerConnection::Core>& core) {
    auto op = std::make_shared<SdpOp>();
    op->core = core;
    op->gate = core->gate;
    std::lock_guard lock(core->teardown_mutex);
    if (!core->torn_down) {
        op->webrtc = static_cast<GstElement*>(gst_object_ref(core->webrtc));
    }
    return op;
}

void start_op(const SdpOpPtr& op, std::optional<std::string> remote_sdp, GstWebRTCSDPType type) {
    if (op->webrtc == nullptr) {
        op->finish(kClosedError);
        return;
    }
    if (!remote_sdp) {
        run_step(op, SdpOp::Step::Create, nullptr);
        return;
    }
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(remote_sdp->c_str(), &sdp) != GST_SDP_OK || sdp == nullptr ||
        gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp != nullptr) {
            gst_sdp_message_free(sdp);
        }
        op->finish(Error(type == GST_WEBRTC_SDP_TYPE_OFFER ? "offre SDP illisible"
                                                           : "réponse SDP illisible"));
        return;
    }
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, sdp);
    run_step(op, SdpOp::Step::SetRemote, description);
    gst_webrtc_session_description_free(description);
}

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
    if (core_ && !core_->closed) {
        asio::post(core_->gate->strand, [core = core_] { core->close_on_strand(nullptr); });
    }
}

PeerId PeerConnection::id() const {
    return core_->id;
}

void PeerConnection::hold_incoming(bool held) {
    core_->hold_incoming(held);
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(PeerConfig config) {
    webrtc_startup();
    static std::atomic<PeerId> next_id{1};
    auto core = std::make_shared<Core>();
    core->id = next_id++;
    core->gate = std::make_shared<Gate>(config.executor);
    core->executor = config.executor;
    core->handlers = std::move(config.handlers);

    core->pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(core->pipeline);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (webrtc == nullptr) {
        return Error("élément webrtcbin introuvable (paquet gstreamer1.0-plugins-bad)");
    }
    core->webrtc = static_cast<GstElement*>(gst_object_ref_sink(webrtc));
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    if (config.ice_servers.stun) {
        g_object_set(webrtc, "stun-server", config.ice_servers.stun->c_str(), nullptr);
    }
    for (const std::string& uri : config.ice_servers.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added) {
            return Error("serveur TURN refusé par la pile WebRTC");
        }
    }
    GstObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
            g_object_get(ice, "agent", &agent, nullptr);
        }
        if (agent != nullptr) {
            // No UPnP discovery: it sends multicasts on every network.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
                g_object_set(agent, "upnp", FALSE, nullptr);
            }
            // Keepalives that need an answer: a peer that vanished without closing (browser
            // killed, network gone) then fails the ICE transport instead of staying connected.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck") !=
                nullptr) {
                g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            }
            g_object_unref(agent);
        }
        if (config.loopback) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        }
        gst_object_unref(ice);
    }
    gst_bin_add(GST_BIN(core->pipeline), webrtc);

    std::weak_ptr<Core> weak = core;
    GstBus* bus = gst_element_get_bus(core->pipeline);
    gst_bus_set_sync_handler(bus, &Core::on_bus_message, new Link<Core>{core->gate, weak},
                             &Core::destroy_bus_link);
    gst_object_unref(bus);
    core->webrtc_signals = {
        connect_signal(webrtc, "on-ice-candidate", G_CALLBACK(&Core::on_ice_candidate), core->gate,
                       weak),
        connect_signal(webrtc, "on-data-channel", G_CALLBACK(&Core::on_data_channel), core->gate,
                       weak),
        connect_signal(webrtc, "notify::connection-state", G_CALLBACK(&Core::on_connection_state),
                       core->gate, weak),
    };
    if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return Error("la pile WebRTC n'a pas démarré");
    }
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

void PeerConnection::start_answer(std::string sdp, SdpHandler handler) {
    auto op = make_op(core_);
    op->answering = true;
    op->work = asio::prefer(core_->executor, asio::execution::outstanding_work.tracked);
    handler.swap(op->sdp_done);  // not `=`: Boost 1.81's move assignment recurses
    start_op(op, std::move(sdp), GST_WEBRTC_SDP_TYPE_OFFER);
}

void PeerConnection::start_offer(SdpHandler handler) {
    auto op = make_op(core_);
    op->work = asio::prefer(core_->executor, asio::execution::outstanding_work.tracked);
    handler.swap(op->sdp_done);  // not `=`: Boost 1.81's move assignment recurses
    start_op(op, std::nullopt, GST_WEBRTC_SDP_TYPE_OFFER);
}

void PeerConnection::start_set_answer(std::string sdp, StatusHandler handler) {
    auto op = make_op(core_);
    op->only_remote = true;
    op->work = asio::prefer(core_->executor, asio::execution::outstanding_work.tracked);
    handler.swap(op->status_done);
    start_op(op, std::move(sdp), GST_WEBRTC_SDP_TYPE_ANSWER);
}

void PeerConnection::start_close(CloseHandler handler) {
    auto work = asio::prefer(core_->executor, asio::execution::outstanding_work.tracked);
    // The handler is move-only; the waiter list takes copyable functions.
    auto shared = std::make_shared<CloseHandler>(std::move(handler));
    asio::post(core_->gate->strand, [core = core_, shared, work]() mutable {
        core->close_on_strand([shared, work] { complete_later(work, std::move(*shared)); });
    });
}

void PeerConnection::add_remote_candidate(const IceCandidateInit& init) {
    std::lock_guard lock(core_->teardown_mutex);
    if (core_->torn_down) {
        return;
    }
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate",
                          static_cast<guint>(init.sdp_mline_index.value_or(0)),
                          init.candidate.c_str());
}

std::shared_ptr<DataChannel> PeerConnection::create_data_channel(
    const std::string& label, const DataChannelOptions& options) {
    GstStructure* settings = gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN,
                                               options.ordered ? TRUE : FALSE, nullptr);
    if (options.max_retransmits >= 0) {
        gst_structure_set(settings, "max-retransmits", G_TYPE_INT, options.max_retransmits,
                          nullptr);
    }
    if (options.max_packet_lifetime >= 0) {
        gst_structure_set(settings, "max-packet-lifetime", G_TYPE_INT, options.max_packet_lifetime,
                          nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(core_->teardown_mutex);
        if (!core_->torn_down) {
            g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), settings,
                                  &channel);
        }
    }
    gst_structure_free(settings);
    if (channel == nullptr) {
        return nullptr;
    }
    auto wrapped = std::make_shared<GstChannel>(channel, core_->gate);
    g_object_unref(channel);
    wrapped->connect_signals();
    core_->gate->post([weak = std::weak_ptr<Core>(core_), wrapped] {
        if (auto core = weak.lock()) {
            core->adopt_channel(wrapped, false);
        }
    });
    return wrapped;
}

// ---------------------------------------------------------------------------------------------
// The agent's connection for a session

Result<std::shared_ptr<PeerConnection>> create_peer_connection(
    asio::any_io_executor executor, const std::string& session_id,
    const std::vector<IceServerConfig>& ice_servers, Sender<ClientMessage> outgoing,
    PeerDataChannelCallback on_data_channel, PeerStateCallback on_state) {
    auto servers = map_ice_servers(ice_servers);
    if (!servers) {
        return servers.error();
    }
    PeerConfig config;
    config.executor = std::move(executor);
    config.ice_servers = std::move(servers).value();
    config.loopback = webrtc_loopback_requested();
    config.handlers.on_local_candidate = [session_id, outgoing](std::string candidate, unsigned) {
        IceCandidateInit init{std::move(candidate), std::string(), 0, std::nullopt};
        // A closed queue means the run loop has ended: the candidate is of no use any more.
        outgoing.send(cli::Ice{session_id, ice_candidate_json(init)});
    };
    config.handlers.on_data_channel = std::move(on_data_channel);
    config.handlers.on_state = [callback = std::move(on_state)](PeerId id, PeerState state) {
        write_stderr(std::string("[webrtc] état : ") + peer_state_name(state) + "\n");
        if (callback) {
            callback(id, state);
        }
    };
    return PeerConnection::create(std::move(config));
}

}  // namespace vz
