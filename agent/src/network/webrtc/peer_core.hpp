// The state of one peer connection and what runs on its strand: the states it reports, the
// channels it adopts, the DTLS and SCTP watches, and the close with the channels' handshake.
// webrtcbin's callbacks (the static members) only post to the strand; teardown runs off
// webrtcbin's threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network/sctp_backlog.hpp"
#include "network/webrtc.hpp"
#include "network/webrtc/data_channel_gst.hpp"
#include "network/webrtc/gate.hpp"
#include "network/webrtc/internal.hpp"

namespace vz {

namespace webrtc_impl {

inline PeerState to_peer_state(GstWebRTCPeerConnectionState state) {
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

}  // namespace webrtc_impl

namespace asio = boost::asio;

using webrtc_impl::connect_signal;
using webrtc_impl::Gate;
using webrtc_impl::GstChannel;
using webrtc_impl::Link;
using webrtc_impl::run_handler;
using webrtc_impl::to_peer_state;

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

}  // namespace vz
