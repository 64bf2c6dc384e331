// The watch on a connection's transport: the DTLS state and the SCTP errors on the bus that tell
// the peer went away, the SCTP packets shown to the acknowledgement tracker (probes on
// webrtcbin's streaming threads), and the hold on incoming packets for tests. The callbacks only
// post to the strand; the watches are set up there.
#include <mutex>
#include <span>
#include <string_view>

#include "network/sctp_backlog.hpp"
#include "network/webrtc/peer_core.hpp"

namespace vz {

// Notices that the peer has gone and watches the SCTP traffic by hooking into objects inside
// webrtcbin. DTLS state changes and SCTP bus errors are posted to the strand and end in
// lose_transport, which closes the channels and reports the loss; the packet probes instead feed
// the acknowledgement tracker directly on the streaming threads. watch_dtls and watch_sctp return
// quietly when their objects do not exist yet and do nothing once set up, so they can be called
// again. The kept pointers, dtls and sctp_in, are changed under teardown_mutex because teardown
// releases them.
void PeerConnection::Core::lose_transport(PeerState state) {
    // After a loss only one change still passes, from Disconnected to Closed. A repeat, or
    // Disconnected after Closed, is dropped.
    if (closed || (lost && (reported == state || state != PeerState::Closed))) {
        return;
    }
    if (!lost) {
        for (auto& channel : channels) {
            channel->close();
        }
    }
    // Set before the handler runs. From here report refuses every state, which is why the new one
    // is stored and handed over directly below.
    lost = true;
    if (reported != state) {
        reported = state;
        run_handler(handlers.on_state, id, state);
    }
}

void PeerConnection::Core::watch_dtls() {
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
    // The transport came with a reference of its own, so the SCTP object can go first.
    g_object_unref(sctp);
    if (transport == nullptr) {
        return;
    }
    std::lock_guard lock(teardown_mutex);
    // The reference moves into the member, and teardown releases it.
    dtls = transport;
    dtls_signal = connect_signal(dtls, "notify::state", G_CALLBACK(&Core::on_dtls_state), gate,
                                 weak_from_this());
    // Read after connecting: a change that came before the signal was connected is seen here, a
    // later one by the callback. The locked variant is needed because the mutex is already held
    // and is not recursive.
    read_dtls_state_locked();
}

void PeerConnection::Core::watch_sctp() {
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
        // The elements are recognised by the factory that made them, whatever their instance names
        // are.
        if (encoder == nullptr && g_strcmp0(name, "sctpenc") == 0) {
            // The iterator's value drops its reference at the reset below, so one of our own is
            // taken.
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
        // This reference outlives the method: hold_incoming and shut_sctp_in work on the pad until
        // teardown releases it.
        sctp_in = gst_element_get_static_pad(decoder, "sink");
        if (out != nullptr && sctp_in != nullptr) {
            add_packet_probe(out, true);
            add_packet_probe(sctp_in, false);
            // The tracker starts watching only when both directions have their probe.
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

// The probe owns its PacketProbe and deletes it when it is removed or the pad goes away. The
// shared tracker inside stays alive even if the Core is released first.
void PeerConnection::Core::add_packet_probe(GstPad* pad, bool outgoing) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Core::on_packet,
                      new PacketProbe{gate->acks, outgoing},
                      [](gpointer data) { delete static_cast<PacketProbe*>(data); });
}

GstPadProbeReturn PeerConnection::Core::on_packet(GstPad*, GstPadProbeInfo* info,
                                                  gpointer data) noexcept {
    const auto* probe = static_cast<const PacketProbe*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    // Mapped for reading only, and the span is valid just until the unmap. A packet that cannot be
    // mapped goes on its way without being shown to the tracker.
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        std::span<const std::uint8_t> packet(map.data, map.size);
        // Caught here, so that an exception from the tracker neither skips the unmap nor leaves a
        // noexcept callback.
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

void PeerConnection::Core::hold_incoming(bool held) {
    std::lock_guard lock(teardown_mutex);
    // A non-zero hold_probe means packets are held, so asking for the present state again changes
    // nothing. Before watch_sctp has found the pad, the request is dropped and not remembered.
    if (torn_down || sctp_in == nullptr || held == (hold_probe != 0)) {
        return;
    }
    if (held) {
        // Returning OK from a blocking probe keeps the pad blocked: the streaming thread waits
        // there with its packet until the probe is removed.
        hold_probe = gst_pad_add_probe(
            sctp_in, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    } else {
        gst_pad_remove_probe(sctp_in, hold_probe);
        hold_probe = 0;
    }
}

void PeerConnection::Core::read_dtls_state() {
    std::lock_guard lock(teardown_mutex);
    read_dtls_state_locked();
}

// The caller must hold teardown_mutex, which keeps dtls from being released during the read.
void PeerConnection::Core::read_dtls_state_locked() {
    if (dtls == nullptr || closed) {
        return;
    }
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(dtls, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
        // Remembered because only a transport that once worked can be lost: a closed or failed
        // state before the first connection is not treated as a loss here.
        dtls_connected = true;
    } else if (dtls_connected && (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
                                  state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)) {
        // The peer's close_notify closes the transport: it ended the connection itself.
        const PeerState lost_as = state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED
                                      ? PeerState::Closed
                                      : PeerState::Disconnected;
        // Leave the lock first: lose_transport runs user handlers.
        gate->post([weak = weak_from_this(), lost_as] {
            // If the Core is gone by the time the strand runs this, there is nobody left to tell.
            if (auto core = weak.lock()) {
                core->lose_transport(lost_as);
            }
        });
    }
}

void PeerConnection::Core::on_dtls_state(GObject*, GParamSpec*, gpointer data) noexcept {
    try {
        static_cast<Link<Core>*>(data)->post([](Core& c) { c.read_dtls_state(); });
    } catch (...) {
    }
}

GstBusSyncReply PeerConnection::Core::on_bus_message(GstBus*, GstMessage* message,
                                                     gpointer data) noexcept {
    try {
        // The source is checked before the cast, since a message may also come from an object that
        // is not an element.
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR &&
            GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
            GstElementFactory* factory =
                gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)));
            const gchar* name = factory != nullptr
                                    ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))
                                    : nullptr;
            // The prefix matches both "sctpenc" and "sctpdec". Errors from other elements are
            // dropped without changing the state here.
            if (name != nullptr && std::string_view(name).starts_with("sctp")) {
                static_cast<Link<Core>*>(data)->post(
                    [](Core& c) { c.lose_transport(PeerState::Disconnected); });
            }
        }
    } catch (...) {
    }
    gst_message_unref(message);  // a handler that drops a message owns it
    return GST_BUS_DROP;
}

}  // namespace vz
