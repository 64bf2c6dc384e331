// The state of one peer connection, shared by its files: peer_connection.cpp (the pipeline, its
// states and channels), peer_transport.cpp (the DTLS and SCTP watches), peer_close.cpp (the close
// with the channels' handshake) and sdp_steps.cpp. Members marked "strand only" are used on the
// connection's strand; webrtcbin's callbacks (the static members) only post there.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/sctp_backlog.hpp"
#include "network/webrtc.hpp"
#include "network/webrtc/data_channel_gst.hpp"
#include "network/webrtc/gate.hpp"
#include "network/webrtc/internal.hpp"

namespace vz {

namespace asio = boost::asio;

using webrtc_impl::connect_signal;
using webrtc_impl::Gate;
using webrtc_impl::GstChannel;
using webrtc_impl::Link;
using webrtc_impl::run_handler;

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
    std::size_t remote_channels = 0;  // every channel the peer opened
    std::size_t max_remote_channels = 0;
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
    void teardown();
    // Under teardown_mutex: from now on no packet of the peer reaches the SCTP decoder.
    void shut_sctp_in();

    // On the strand. No handler runs from now on and every send is refused; the channels still
    // open are closed with the peer, so that it learns at once that this side ended, and the
    // pipeline stops once the peer has answered (at most kClosingLimit later). `done` runs then;
    // a close asked again meanwhile waits for the same end.
    void close_on_strand(std::function<void()> done);

    void wait_for_closing(std::shared_ptr<asio::steady_timer> timer,
                          std::vector<std::shared_ptr<GstChannel>> closing,
                          std::chrono::steady_clock::time_point deadline);

    void finish_close();

    void report(PeerState state);

    // The peer is gone although webrtcbin may still say "connected": Closed when it closed its
    // side itself, Disconnected when its transport broke. A closing that comes after the break
    // is still reported.
    void lose_transport(PeerState state);

    void read_connection_state();

    void adopt_channel(std::shared_ptr<GstChannel> channel, bool remote);

    // Watches the DTLS transport under the data channels, once it exists (after the local
    // description is set): its closing is the only prompt sign that the peer went away.
    void watch_dtls();

    // Shows the acknowledgement tracker every SCTP packet of the connection, once the SCTP
    // encoder and decoder exist (after the local description is set).
    void watch_sctp();

    struct PacketProbe {
        std::shared_ptr<SctpAckTracker> acks;
        bool outgoing;
    };
    void add_packet_probe(GstPad* pad, bool outgoing);
    static GstPadProbeReturn on_packet(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept;

    void hold_incoming(bool held);

    void read_dtls_state();
    void read_dtls_state_locked();

    // GStreamer callbacks: copy and post, nothing else.
    static void on_ice_candidate(GstElement*, guint mline, gchar* candidate,
                                 gpointer data) noexcept;
    static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) noexcept;
    static void on_connection_state(GstElement*, GParamSpec*, gpointer data) noexcept;
    static void on_dtls_state(GObject*, GParamSpec*, gpointer data) noexcept;
    // Every bus message is dropped here (nobody pops the bus); an SCTP error means the
    // association with the peer failed.
    static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) noexcept;
    static void destroy_bus_link(gpointer data) noexcept { delete static_cast<Link<Core>*>(data); }
};

}  // namespace vz
