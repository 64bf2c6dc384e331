// One data channel of a connection on webrtcbin: sends from any thread but webrtcbin's, the
// backlog counted from the SCTP acknowledgements, received messages handed to the channel's inbox
// straight from webrtcbin's thread, the open and message handlers run on the connection's strand.
#include "network/webrtc/data_channel_gst.hpp"

#include "network/sctp_backlog.hpp"

namespace vz::webrtc_impl {

// Takes its own reference on the channel, so the pointer stays valid until the destructor. The
// inbox gets a copy of the gate rather than `this`: signal closures hold the inbox too, so it may
// outlive this object.
GstChannel::GstChannel(GstWebRTCDataChannel* channel, std::shared_ptr<Gate> gate)
    : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))), gate_(std::move(gate)) {
    gchar* label = nullptr;
    // g_object_get hands back an allocated copy of the string, to be freed here; a null label
    // leaves label_ empty.
    g_object_get(channel_, "label", &label, nullptr);
    if (label != nullptr) {
        label_ = label;
        g_free(label);
    }
    inbox_ = std::make_shared<ChannelInbox>(
        label_, [gate = gate_](std::function<void()> turn) { gate->post(std::move(turn)); },
        [](const std::string& line) { write_stderr(line); }, gate_->inbox_bytes);
}

GstChannel::~GstChannel() {
    // Handlers go first, while our reference still keeps the instance alive: another holder of the
    // channel could make it emit afterwards.
    disconnect();
    g_object_unref(channel_);
}

void GstChannel::connect_signals() {
    std::lock_guard lock(signals_mutex_);
    // weak_from_this() yields an empty pointer until a shared_ptr owns the object, which is why
    // this cannot be done in the constructor.
    auto weak = weak_from_this();
    signals_.push_back(
        connect_signal(channel_, "on-open", G_CALLBACK(&GstChannel::on_open_signal), gate_, weak));
    // The messages go to the inbox straight from webrtcbin's thread.
    auto connect_inbox = [this](const char* signal, GCallback callback) {
        // Each handler owns a heap-allocated shared_ptr to the inbox, deleted by GLib along with
        // the closure. A callback still running during disconnect() therefore keeps a valid inbox.
        return g_signal_connect_data(
            channel_, signal, callback, new std::shared_ptr<ChannelInbox>(inbox_),
            [](gpointer data, GClosure*) {
                delete static_cast<std::shared_ptr<ChannelInbox>*>(data);
            },
            GConnectFlags{});
    };
    signals_.push_back(
        connect_inbox("on-message-string", G_CALLBACK(&GstChannel::on_string_signal)));
    signals_.push_back(connect_inbox("on-message-data", G_CALLBACK(&GstChannel::on_data_signal)));
}

bool GstChannel::is_open() const {
    std::shared_lock lock(send_mutex_);
    return !closed_ && ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool GstChannel::send_text(std::string_view text) {
    // A text is sent up to its first NUL: refuse one rather than send it cut. An empty
    // message goes out as an empty SCTP message, which aborts the association.
    if (text.empty() || text.size() > kMaxChannelMessage ||
        text.find('\0') != std::string_view::npos) {
        return false;
    }
    // The C call needs a terminating NUL, which a string_view does not promise.
    std::string copy(text);
    // Held until the send returns: close() takes the same mutex exclusively, so it waits for sends
    // under way and none starts after it. Senders do not block one another.
    std::shared_lock lock(send_mutex_);
    if (closed_ || ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        return false;
    }
    // Counted before the call; refused() below takes the same number of bytes back when webrtcbin
    // turns the message down.
    handing(copy.size());
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &error);
    g_clear_error(&error);
    if (ok == FALSE) {
        backlog_.refused(copy.size());
    }
    return ok != FALSE;
}

// Shared path of both binary sends. make_bytes runs only once the size and state checks have
// passed, so a message refused by them allocates nothing.
template <class MakeBytes>
bool GstChannel::send_bytes(std::span<const std::uint8_t> bytes, MakeBytes&& make_bytes) {
    if (bytes.empty() || bytes.size() > kMaxChannelMessage) {
        return false;
    }
    std::shared_lock lock(send_mutex_);
    if (closed_ || ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        return false;
    }
    GBytes* data = make_bytes();
    handing(bytes.size());
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
    g_clear_error(&error);
    // Drops only our own reference; the bytes live on for as long as webrtcbin holds one.
    g_bytes_unref(data);
    if (ok == FALSE) {
        backlog_.refused(bytes.size());
    }
    return ok != FALSE;
}

bool GstChannel::send_binary(std::span<const std::uint8_t> bytes) {
    // g_bytes_new copies, so the caller's buffer may go as soon as this returns.
    return send_bytes(bytes, [&] { return g_bytes_new(bytes.data(), bytes.size()); });
}

bool GstChannel::send_binary_shared(std::shared_ptr<const void> owner,
                                    std::span<const std::uint8_t> bytes) {
    return send_bytes(bytes, [&] {
        // No copy here: a heap-held shared_ptr keeps the owner alive until the last GBytes
        // reference is dropped, on whichever thread that happens. The bytes must not change
        // meanwhile.
        return g_bytes_new_with_free_func(
            bytes.data(), bytes.size(),
            [](gpointer held) { delete static_cast<std::shared_ptr<const void>*>(held); },
            new std::shared_ptr<const void>(std::move(owner)));
    });
}

void GstChannel::handing(std::size_t bytes) {
    if (!backlog_.begun()) {
        gint id = -1;
        g_object_get(channel_, "id", &id, nullptr);
        // An id of -1 means that no stream is assigned yet: the bytes are still counted below, and
        // the next message tries again to begin the stream.
        if (id >= 0 && id <= 65535) {
            backlog_.begin(*gate_->acks, static_cast<std::uint16_t>(id));
        }
    }
    backlog_.handing(bytes);
}

std::uint64_t GstChannel::buffered_amount() const {
    return amount(&ChannelBacklog::amount);
}

std::uint64_t GstChannel::unsent_amount() const {
    return amount(&ChannelBacklog::unsent);
}

// `reading` picks which backlog figure is computed; the rest is common. With 3000 bytes in
// webrtcbin's queue and no packet seen yet, buffered_amount() and unsent_amount() both return
// 3000.
std::uint64_t GstChannel::amount(Reading reading) const {
    guint64 queued = 0;
    gint id = -1;
    g_object_get(channel_, "buffered-amount", &queued, "id", &id, nullptr);
    const SctpAckTracker& acks = *gate_->acks;
    if (id < 0 || id > 65535 || !acks.watching()) {
        return queued;  // no SCTP stream yet, or no packet seen: only webrtcbin's queue
    }
    return (backlog_.*reading)(acks, static_cast<std::uint16_t>(id), queued,
                               std::chrono::steady_clock::now());
}

void GstChannel::on_open(std::function<void()> handler) {
    // The job holds a weak reference, so a waiting one neither keeps the channel alive nor runs
    // once it is gone.
    gate_->post([weak = weak_from_this(), h = std::move(handler)]() mutable {
        if (auto self = weak.lock()) {
            self->set_open_handler(std::move(h));
        }
    });
}

void GstChannel::on_message(std::function<void(ChannelMessage)> handler) {
    gate_->post([weak = weak_from_this(), h = std::move(handler)]() mutable {
        if (auto self = weak.lock(); self && !self->closed_) {
            self->inbox_->set_handler(
                [h = std::move(h)](ChannelMessage m) mutable { run_handler(h, std::move(m)); });
        }
    });
}

void GstChannel::set_replaceable(std::function<bool(const ChannelMessage&)> replaceable) {
    inbox_->set_replaceable(std::move(replaceable));
}

void GstChannel::on_dropped(std::function<void()> handler) {
    inbox_->set_dropped([h = std::move(handler)]() mutable { run_handler(h); });
}

void GstChannel::close() {
    {
        // The flag comes first: once the exclusive lock is obtained, no send is in progress and
        // later ones see closed_. Only then are the handlers and the inbox shut down.
        std::unique_lock lock(send_mutex_);
        closed_ = true;
    }
    open_handler_ = nullptr;
    inbox_->close();
    disconnect();
}

bool GstChannel::start_closing() {
    if (ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        return false;
    }
    gst_webrtc_data_channel_close(channel_);
    return true;
}

GstWebRTCDataChannelState GstChannel::ready_state() const {
    // Starts as closed, so a property read that yields nothing counts as a channel that cannot
    // send.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state;
}

void GstChannel::disconnect() {
    std::lock_guard lock(signals_mutex_);
    for (gulong id : signals_) {
        g_signal_handler_disconnect(channel_, id);
    }
    // Emptying the list makes a second call harmless: the destructor calls this again after
    // close().
    signals_.clear();
}

void GstChannel::set_open_handler(std::function<void()> handler) {
    if (closed_ || open_fired_) {
        return;
    }
    // The channel may open before its handler is set. If the state is already open while the
    // signal's job still waits, the handler runs here, and opened() then finds open_fired_ set and
    // does nothing.
    if (open_seen_ || ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        open_fired_ = true;
        run_handler(handler);
    } else {
        open_handler_ = std::move(handler);
    }
}

void GstChannel::opened() {
    open_seen_ = true;
    if (open_handler_ && !open_fired_ && !closed_) {
        open_fired_ = true;
        // Moved out before the call, so that a handler which closes the channel does not destroy
        // itself while running.
        auto handler = std::move(open_handler_);
        open_handler_ = nullptr;
        run_handler(handler);
    }
}

void GstChannel::on_open_signal(GstWebRTCDataChannel*, gpointer data) noexcept {
    try {
        static_cast<Link<GstChannel>*>(data)->post([](GstChannel& c) { c.opened(); });
    } catch (...) {
    }
}

void GstChannel::on_string_signal(GstWebRTCDataChannel*, gchar* text, gpointer data) noexcept {
    try {
        // Copied because the text belongs to the emission; a null one becomes an empty message.
        ChannelMessage message{false, text != nullptr ? std::string(text) : std::string()};
        (*static_cast<std::shared_ptr<ChannelInbox>*>(data))->push(std::move(message));
    } catch (...) {
    }
}

void GstChannel::on_data_signal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) noexcept {
    try {
        ChannelMessage message{true, {}};
        if (bytes != nullptr) {
            gsize size = 0;
            // The pointer belongs to the GBytes, hence the copy into the message before returning.
            const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            message.data.assign(p, size);
        }
        (*static_cast<std::shared_ptr<ChannelInbox>*>(data))->push(std::move(message));
    } catch (...) {
    }
}

}  // namespace vz::webrtc_impl
