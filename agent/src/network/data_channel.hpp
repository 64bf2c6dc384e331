// A WebRTC data channel as the session code sees it.
//
// The peer connection (network/webrtc) makes one for each channel the controller opens and hands
// it to the session's dispatch; the frame sender, the control messages and the cursor and
// clipboard tasks use it. Tests use a fake. Every method is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vz {

// The largest message the agent sends or takes on a data channel, in bytes; its answer declares it
// as a=max-message-size. Measured here (GStreamer 1.22, Chromium 156): webrtcbin sends at most
// 65536 bytes unless its own description declares more, and its SCTP receiver hands a message
// over about 66 KB to the data channel in several pieces, with nothing to tell where a message
// ends, so nothing larger can be taken whole. (Chromium itself caps messages at 262144 bytes.)
inline constexpr std::size_t kMaxChannelMessage = 65536;

// One message received on a data channel: UTF-8 text or bytes.
struct ChannelMessage {
    bool binary = false;
    std::string data;
};

class DataChannel {
  public:
    virtual ~DataChannel() = default;

    virtual const std::string& label() const = 0;

    // True while the channel can send; false for good once it closed.
    virtual bool is_open() const = 0;

    // Queue one message. False when the channel is not open or refuses the message (larger than
    // kMaxChannelMessage); the message is then dropped.
    virtual bool send_text(std::string_view text) = 0;
    virtual bool send_binary(std::span<const std::uint8_t> bytes) = 0;
    // The same for bytes that `owner` keeps alive and unchanged: the stack may hold on to them
    // instead of copying them.
    virtual bool send_binary_shared(std::shared_ptr<const void> owner,
                                    std::span<const std::uint8_t> bytes) {
        (void)owner;
        return send_binary(bytes);
    }

    // Bytes handed over and not yet acknowledged by the peer.
    virtual std::uint64_t buffered_amount() const = 0;
    // Of those, the bytes not yet sent once: what a message handed over now waits behind before
    // any of it goes out. A channel that cannot tell them apart gives its buffered amount.
    virtual std::uint64_t unsent_amount() const { return buffered_amount(); }

    // The handlers run on the agent's executor, never on the WebRTC stack's own thread, and
    // never after the peer connection that made the channel was closed. on_open runs once, also
    // when the channel was already open when it was set; on_message runs for every incoming
    // message, in order. Each is set at most once, by the session's dispatch.
    virtual void on_open(std::function<void()> handler) = 0;
    virtual void on_message(std::function<void(ChannelMessage)> handler) = 0;

    // Messages wait for the handler in a bounded queue (what does not fit is dropped and
    // logged). A message for which `replaceable` holds takes the place of one waiting last for
    // which it held too, so that while the handler is behind only the newest of a run of such
    // messages is handled. Called from webrtcbin's thread for each message: it must be quick and
    // must not block. Set before on_message; a channel may ignore it.
    virtual void set_replaceable(std::function<bool(const ChannelMessage&)> replaceable) {
        (void)replaceable;
    }

    // Runs on the agent's executor where messages were dropped for want of room in that queue:
    // once for each run of them, after the messages that came before it and before those that
    // came after. Set before on_message; a channel that never drops may ignore it.
    virtual void on_dropped(std::function<void()> handler) { (void)handler; }
};

}  // namespace vz
