// The data channel of a connection on webrtcbin, as the connection's files see it (the code is in
// data_channel_gst.cpp). Sends run on any thread but webrtcbin's; the rest on the strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network/channel_inbox.hpp"
#include "network/sctp_backlog.hpp"
#include "network/webrtc.hpp"
#include "network/webrtc/gate.hpp"
#include "network/webrtc/internal.hpp"

namespace vz::webrtc_impl {

class GstChannel final : public DataChannel, public std::enable_shared_from_this<GstChannel> {
  public:
    // Takes a reference of its own to `channel`. Call connect_signals() right after.
    GstChannel(GstWebRTCDataChannel* channel, std::shared_ptr<Gate> gate);

    ~GstChannel() override;

    void connect_signals();

    const std::string& label() const override { return label_; }

    bool is_open() const override;

    bool send_text(std::string_view text) override;

    bool send_binary(std::span<const std::uint8_t> bytes) override;

    bool send_binary_shared(std::shared_ptr<const void> owner,
                            std::span<const std::uint8_t> bytes) override;

    template <class MakeBytes>
    bool send_bytes(std::span<const std::uint8_t> bytes, MakeBytes&& make_bytes);

    // Everything handed over and not yet acknowledged by the peer: webrtcbin's own queue, the
    // SCTP encoder's, and what the association sent or holds without an acknowledgement.
    std::uint64_t buffered_amount() const override;
    std::uint64_t unsent_amount() const override;

    void on_open(std::function<void()> handler) override;

    void on_message(std::function<void(ChannelMessage)> handler) override;

    void set_replaceable(std::function<bool(const ChannelMessage&)> replaceable) override;
    void on_dropped(std::function<void()> handler) override;

    // On the strand: the connection closed or lost its transport. Sends are refused from now
    // on, and no handler runs any more.
    void close();

    // Starts the closing handshake when the channel is open, so that the peer sees it close;
    // false when there is nothing to close.
    bool start_closing();

    // True once the closing handshake is over: the peer answered it.
    bool closing_done() const { return ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED; }

  private:
    GstWebRTCDataChannelState ready_state() const;

    // One of the backlog's readings, from webrtcbin's queue and the acknowledgement tracker.
    using Reading = std::uint64_t (ChannelBacklog::*)(const SctpAckTracker&, std::uint16_t,
                                                      std::uint64_t,
                                                      std::chrono::steady_clock::time_point);
    std::uint64_t amount(Reading reading) const;

    // Under send_mutex_, before a message goes to webrtcbin: counts it in the backlog, the
    // channel's first one starting its stream's counts anew.
    void handing(std::size_t bytes);

    void disconnect();

    // The strand's side of the handlers.
    void set_open_handler(std::function<void()> handler);
    void opened();
    // GStreamer signal handlers: copy and post, nothing else.
    static void on_open_signal(GstWebRTCDataChannel*, gpointer data) noexcept;
    static void on_string_signal(GstWebRTCDataChannel*, gchar* text, gpointer data) noexcept;
    static void on_data_signal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) noexcept;

    GstWebRTCDataChannel* channel_;
    std::shared_ptr<Gate> gate_;
    std::string label_;

    mutable std::shared_mutex send_mutex_;  // held shared by every send, exclusive by close
    bool closed_ = false;                   // written under send_mutex_, on the strand

    mutable ChannelBacklog backlog_;  // amount() changes what it knows of the stream

    std::mutex signals_mutex_;
    std::vector<gulong> signals_;

    // Strand only.
    std::function<void()> open_handler_;
    bool open_seen_ = false;
    bool open_fired_ = false;
    std::shared_ptr<ChannelInbox> inbox_;
};

}  // namespace vz::webrtc_impl
