// The close of a connection, on its strand: handlers silenced, the open channels closed with the
// peer and waited for (up to a limit), then the pipeline stopped and released off webrtcbin's
// threads, and whoever asked for the close told.
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "network/webrtc/peer_core.hpp"

namespace vz {

void PeerConnection::Core::teardown() {
    std::lock_guard lock(teardown_mutex);
    if (torn_down) {
        return;
    }
    torn_down = true;
    if (sctp_in != nullptr) {
        shut_sctp_in();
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

// While the SCTP decoder stops, a packet of a stream it has no pad for (data, or the peer's
// reset of a stream already closed) makes it add a pad and start that pad's task; the stop may
// remove the pad first, and the task then runs on without its element and crashes the process
// (GStreamer 1.22). So no packet reaches the decoder once the connection is being stopped: every
// later one is dropped, and the one it may be reading is waited for (its streaming thread holds
// the pad's stream lock while it reads).
void PeerConnection::Core::shut_sctp_in() {
    gst_pad_add_probe(
        sctp_in,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    if (hold_probe != 0) {
        gst_pad_remove_probe(sctp_in, hold_probe);
        hold_probe = 0;
    }
    GST_PAD_STREAM_LOCK(sctp_in);
    GST_PAD_STREAM_UNLOCK(sctp_in);
}

void PeerConnection::Core::close_on_strand(std::function<void()> done) {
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

void PeerConnection::Core::wait_for_closing(std::shared_ptr<asio::steady_timer> timer,
                                            std::vector<std::shared_ptr<GstChannel>> closing,
                                            std::chrono::steady_clock::time_point deadline) {
    const bool answered = std::all_of(closing.begin(), closing.end(),
                                      [](const auto& channel) { return channel->closing_done(); });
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

void PeerConnection::Core::finish_close() {
    std::vector<std::function<void()>> waiters;
    waiters.swap(close_waiters);
    for (auto& waiter : waiters) {
        waiter();
    }
}

}  // namespace vz
