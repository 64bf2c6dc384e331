// The connection's public face: the pipeline built around webrtcbin, its signals connected to
// the strand, the states named, remote candidates and local data channels handed to webrtcbin,
// and the agent's connection for a session. Methods run on any thread but webrtcbin's; the
// handlers run on the connection's strand.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "network/webrtc.hpp"
#include "network/webrtc/gate.hpp"
#include "network/webrtc/internal.hpp"
#include "network/webrtc/peer_core.hpp"

namespace vz {

using webrtc_impl::complete_later;
using webrtc_impl::write_stderr;

namespace {

// Builds a pipeline around one webrtcbin and carries traffic between it and the session. create
// configures the element, connects its signals and starts it last; from then on webrtcbin's
// callbacks copy what they get and post it to the strand, where Core's methods test closed and run
// the user's handlers. Calls in the other direction, for candidates and new channels, go straight
// to webrtcbin under teardown_mutex after testing torn_down, so a teardown cannot release the
// element while it is in use. create_peer_connection sits on top and sends local candidates to the
// outgoing queue.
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

}  // namespace

// Returns string literals, so the pointer stays valid for good. The return after the switch covers
// a value outside the enumerators.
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

void PeerConnection::Core::report(PeerState state) {
    // Repeats are dropped, and once the transport is lost webrtcbin's own view no longer counts:
    // lose_transport then reports by itself.
    if (closed || lost || state == reported) {
        return;
    }
    reported = state;
    run_handler(handlers.on_state, id, state);
}

// Reads the state as it is now, not as it was when the signal fired, so quick changes may merge
// into the last one. On the strand, closed is set before any teardown, so webrtc is still valid
// past the check.
void PeerConnection::Core::read_connection_state() {
    if (closed) {
        return;
    }
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    report(to_peer_state(state));
}

// Strand only. Both local and remote channels enter the connection's list here, which is what lets
// a close or a lost transport reach them.
void PeerConnection::Core::adopt_channel(std::shared_ptr<GstChannel> channel, bool remote) {
    if (closed) {
        channel->close();
        return;
    }
    // There is no return here: the channel, already closed, is still counted, listed and, when
    // remote, given to the handler.
    if (lost) {
        channel->close();
    }
    // The count covers channels ever opened and does not go down when one closes. With a limit of
    // 2, the third channel makes it 3 and ends the connection.
    if (remote && ++remote_channels > max_remote_channels) {
        // webrtcbin gives every channel streaming threads of its own, which closing the channel
        // does not let go: a peer that opens channels without end is ended, with all of them.
        channel->close();
        if (remote_channels == max_remote_channels + 1) {
            write_stderr("[webrtc] le pair ouvre trop de canaux (plus de " +
                         std::to_string(max_remote_channels) + ") : connexion fermée\n");
            // The state has to be reported before the close, which sets closed and empties the
            // handlers; after it, report would do nothing.
            report(PeerState::Failed);
            close_on_strand({});
        }
        return;
    }
    // Listed before the handler runs, so a close started from the handler finds the channel too.
    channels.push_back(channel);
    if (remote) {
        run_handler(handlers.on_data_channel, id, std::shared_ptr<DataChannel>(channel));
    }
}

void PeerConnection::Core::on_ice_candidate(GstElement*, guint mline, gchar* candidate,
                                            gpointer data) noexcept {
    // The caller is C code and the method is noexcept: an exception leaving it would end the
    // process, so a failure here costs just this candidate.
    try {
        if (candidate == nullptr || candidate[0] == '\0') {
            return;  // end of gathering
        }
        // The string belongs to the signal and must be copied before the callback returns. Both
        // spellings end up alike: "a=candidate:1 ..." loses its "a=", and a bare "1 ..." gains
        // "candidate:".
        std::string text(candidate);
        if (text.starts_with("a=")) {
            text.erase(0, 2);
        }
        if (!text.starts_with("candidate:")) {
            text.insert(0, "candidate:");
        }
        static_cast<Link<Core>*>(data)->post([text = std::move(text), mline](Core& c) {
            // Tested on the strand at delivery, since a close may have run between the post and
            // this moment.
            if (!c.closed) {
                run_handler(c.handlers.on_local_candidate, text, mline);
            }
        });
    } catch (...) {
    }
}

void PeerConnection::Core::on_data_channel(GstElement*, GstWebRTCDataChannel* channel,
                                           gpointer data) noexcept {
    try {
        auto* link = static_cast<Link<Core>*>(data);
        // Wrapped and connected here, before webrtcbin can deliver its first message.
        auto wrapped = std::make_shared<GstChannel>(channel, link->gate);
        wrapped->connect_signals();
        // The captured reference keeps the wrapper alive until the strand runs; true makes it
        // count against the peer's channel limit.
        link->post([wrapped](Core& c) { c.adopt_channel(wrapped, true); });
    } catch (...) {
    }
}

void PeerConnection::Core::on_connection_state(GstElement*, GParamSpec*, gpointer data) noexcept {
    try {
        static_cast<Link<Core>*>(data)->post([](Core& c) { c.read_connection_state(); });
    } catch (...) {
    }
}

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Does not wait. The posted task holds the Core, which therefore outlives this object until the
// close has finished on the strand; a close already under way is left to run.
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

// Each object is stored in the Core as soon as it exists, so an early return needs no cleanup of
// its own: dropping the Core runs teardown, which releases what was set.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(PeerConfig config) {
    webrtc_startup();
    // Ids start at 1, while a Core not yet numbered holds 0. The atomic gives concurrent calls
    // different ids.
    static std::atomic<PeerId> next_id{1};
    auto core = std::make_shared<Core>();
    core->id = next_id++;
    core->gate = std::make_shared<Gate>(config.executor, config.inbox_bytes);
    core->max_remote_channels = config.max_remote_channels;
    core->executor = config.executor;
    core->handlers = std::move(config.handlers);

    core->pipeline = gst_pipeline_new(nullptr);
    // New elements carry a floating reference; sinking it makes it ours, to be released by
    // teardown.
    gst_object_ref_sink(core->pipeline);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (webrtc == nullptr) {
        return Error("élément webrtcbin introuvable (paquet gstreamer1.0-plugins-bad)");
    }
    core->webrtc = static_cast<GstElement*>(gst_object_ref_sink(webrtc));
    // Puts all media and data on a single transport.
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    if (config.ice_servers.stun) {
        g_object_set(webrtc, "stun-server", config.ice_servers.stun->c_str(), nullptr);
    }
    for (const std::string& uri : config.ice_servers.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added) {
            // The message does not repeat the URI, which carries the username and password.
            return Error("serveur TURN refusé par la pile WebRTC");
        }
    }
    GstObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
        GObject* agent = nullptr;
        // The properties of the ICE object and its agent are looked up before use, because GLib
        // logs a warning when an unknown one is read or set. g_object_get returns new references,
        // hence the two unrefs below.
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
        // Done before the pipeline starts, so the loopback address is known before candidates are
        // gathered.
        if (config.loopback) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        }
        gst_object_unref(ice);
    }
    // The floating reference was already sunk, so the bin takes one of its own and ours stays
    // valid after the bin lets go.
    gst_bin_add(GST_BIN(core->pipeline), webrtc);

    // The links are weak because the Core owns the pipeline, which owns the links: a strong
    // reference would form a cycle and the Core would never be destroyed.
    std::weak_ptr<Core> weak = core;
    GstBus* bus = gst_element_get_bus(core->pipeline);
    // The bus frees the Link through destroy_bus_link when the handler is replaced, which teardown
    // does before it stops the pipeline.
    gst_bus_set_sync_handler(bus, &Core::on_bus_message, new Link<Core>{core->gate, weak},
                             &Core::destroy_bus_link);
    gst_object_unref(bus);
    // The ids are kept so that teardown can disconnect the signals before it stops the pipeline.
    core->webrtc_signals = {
        connect_signal(webrtc, "on-ice-candidate", G_CALLBACK(&Core::on_ice_candidate), core->gate,
                       weak),
        connect_signal(webrtc, "on-data-channel", G_CALLBACK(&Core::on_data_channel), core->gate,
                       weak),
        connect_signal(webrtc, "notify::connection-state", G_CALLBACK(&Core::on_connection_state),
                       core->gate, weak),
    };
    // Comes last, once the handlers are connected, so no early signal or bus error is missed. Only
    // an outright failure is an error; a start that completes later is accepted.
    if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return Error("la pile WebRTC n'a pas démarré");
    }
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

void PeerConnection::start_close(CloseHandler handler) {
    // Tracked work keeps the executor's context from running out of work before the handler has
    // been delivered.
    auto work = asio::prefer(core_->executor, asio::execution::outstanding_work.tracked);
    // The handler is move-only; the waiter list takes copyable functions.
    auto shared = std::make_shared<CloseHandler>(std::move(handler));
    asio::post(core_->gate->strand, [core = core_, shared, work]() mutable {
        // Moving the handler out is sound because finish_close takes the waiters off the list and
        // calls each one once. A connection already torn down gets its answer through the same
        // path.
        core->close_on_strand([shared, work] { complete_later(work, std::move(*shared)); });
    });
}

// The lock is held through the whole call, so a teardown waits for it. The test is on torn_down,
// not closed: candidates still go through while a close waits for the peer, and are dropped
// silently afterwards. A missing m-line index counts as 0.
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
    // A negative value leaves the limit out, and with neither limit the channel is fully reliable.
    // 0 is a real limit: a lost message is not sent again.
    if (options.max_retransmits >= 0) {
        gst_structure_set(settings, "max-retransmits", G_TYPE_INT, options.max_retransmits,
                          nullptr);
    }
    if (options.max_packet_lifetime >= 0) {
        gst_structure_set(settings, "max-packet-lifetime", G_TYPE_INT, options.max_packet_lifetime,
                          nullptr);
    }
    // Stays null when the connection is torn down or webrtcbin makes no channel; the caller gets
    // nullptr in both cases.
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(core_->teardown_mutex);
        if (!core_->torn_down) {
            g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), settings,
                                  &channel);
        }
    }
    // The signal does not take the structure over, so it is freed on both paths.
    gst_structure_free(settings);
    if (channel == nullptr) {
        return nullptr;
    }
    auto wrapped = std::make_shared<GstChannel>(channel, core_->gate);
    // Drops the reference the signal returned; the wrapper has to hold its own by now, just as
    // when on_data_channel wraps a pointer it only borrows.
    g_object_unref(channel);
    wrapped->connect_signals();
    // The caller has the channel at once, while it joins the connection's list later on the
    // strand. If a close gets there first, adopt_channel closes it. The weak pointer keeps a
    // waiting task from prolonging the connection.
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
    // Captures copies, because the handler outlives this call; the close empties the handlers and
    // so lets this copy of the queue's sender go.
    config.handlers.on_local_candidate = [session_id, outgoing](std::string candidate, unsigned) {
        IceCandidateInit init{std::move(candidate), std::string(), 0, std::nullopt};
        // A closed queue means the run loop has ended: the candidate is of no use any more.
        outgoing.send(cli::Ice{session_id, ice_candidate_json(init)});
    };
    config.handlers.on_data_channel = std::move(on_data_channel);
    // Logs even without a callback. Repeated states are filtered out before they get here, so each
    // line marks a change.
    config.handlers.on_state = [callback = std::move(on_state)](PeerId id, PeerState state) {
        write_stderr(std::string("[webrtc] état : ") + peer_state_name(state) + "\n");
        if (callback) {
            callback(id, state);
        }
    };
    return PeerConnection::create(std::move(config));
}

}  // namespace vz
