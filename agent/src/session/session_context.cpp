/*
 * Holds the shared state of one remote-control session and ties its data channels to capture,
 * input, clipboard and reports. make_session_context builds the context, queues a first clipboard
 * read and starts the silence watch; on_data_channel then attaches handlers that reach the context
 * through weak pointers. An opened "frames" channel goes through stream_to and a posted start to
 * the frame sender, an opened "control" channel through session_channel_task to the report tasks.
 * streams_mutex_ guards the stream, the waiting channel and the closed flag; control_mutex guards
 * the control channel and the two task flags.
 */
#include "session/session_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "session/control.hpp"
#include "session/frame_sender.hpp"
#include "session/messages.hpp"
#include "session/report_tasks.hpp"
#include "text.hpp"

namespace vz {

// The clock is kept as a reference, so setup.clock must not be null and must outlive the session.
// heard_at_ starts at the present time, so the silence of a controller that never speaks is
// counted from here. It reads clock, which is built before it because members follow their
// declaration order.
SessionContext::SessionContext(SessionSetup setup)
    : permissions(std::move(setup.permissions)),
      input(setup.input ? std::move(setup.input) : std::make_shared<SharedInput>()),
      list_screens(std::move(setup.list_screens)),
      open_capturer(std::move(setup.open_capturer)),
      clipboard_backend(setup.clipboard_factory ? setup.clipboard_factory() : nullptr),
      executor(std::move(setup.executor)),
      timers(setup.timers),
      clock(*setup.clock),
      heard_at_(clock.now().time_since_epoch().count()) {}

SessionContext::~SessionContext() {
    close();
}

std::shared_ptr<DataChannel> SessionContext::current_control_channel() {
    std::lock_guard lock(control_mutex);
    return control_channel;
}

void SessionContext::heard_from_controller() {
    // Relaxed order is enough: the time and the count are separate values and no other data is
    // published through them. The time is stored as a raw tick count, which an atomic can hold as
    // a plain number; last_heard turns it back into a time point.
    heard_at_.store(clock.now().time_since_epoch().count(), std::memory_order_relaxed);
    messages_heard_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t SessionContext::messages_heard() const {
    return messages_heard_.load(std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point SessionContext::last_heard() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(heard_at_.load(std::memory_order_relaxed)));
}

bool SessionContext::on_clipboard(std::function<void(SessionContext&)> job) {
    // A job of a closed session is of no use any more: it ends at once, so that a closing
    // program waits at most for the one running.
    return clipboard_worker.run([self = shared_from_this(), job = std::move(job)] {
        if (!self->closed()) {
            job(*self);
        }
    });
}

// Works in three steps: take the old stream out, stop it, then start and store the new one.
// streams_mutex_ is not held while the old stream's threads are joined or the new one starts, so
// closed() and display_lost() need not wait for that. start_mutex_ is locked first and kept
// throughout.
std::shared_ptr<FrameStream> SessionContext::start_stream() {
    std::lock_guard start_lock(start_mutex_);
    std::shared_ptr<FrameStream> old;
    {
        std::lock_guard lock(streams_mutex_);
        if (closed_) {
            return nullptr;
        }
        old = std::move(stream_);
    }
    // The old stream's display connection is closed before the new one opens its own.
    if (old) {
        old->stop();
        // The old stream has left stream_, where display_lost() would look for it, so its loss is
        // carried over into display_lost_.
        if (old->display_lost()) {
            std::lock_guard lock(streams_mutex_);
            display_lost_ = true;
        }
    }
    auto stream = std::make_shared<FrameStream>();
    if (!stream->start(settings, open_capturer, clock)) {
        return nullptr;
    }
    {
        // close() does not take start_mutex_, so it can run while the new stream starts. It then
        // finds stream_ empty and has nothing to stop, which leaves the new stream to be stopped
        // below.
        std::lock_guard lock(streams_mutex_);
        if (!closed_) {
            stream_ = stream;
            return stream;
        }
    }
    stream->stop();  // the session closed meanwhile
    return nullptr;
}

void SessionContext::stream_to(std::shared_ptr<DataChannel> frames) {
    std::lock_guard lock(streams_mutex_);
    if (closed_) {
        return;
    }
    // If channels A, B and C open before the posted start runs, A posts it, B and C only overwrite
    // pending_frames_, and C alone gets a stream.
    pending_frames_ = std::move(frames);
    if (start_posted_) {
        return;  // the start already on its way takes this channel
    }
    start_posted_ = true;
    // Held until the start has run, so that the session reads as busy until its stream has started
    // or failed.
    boost::asio::post(executor, [self = shared_from_this()] { self->start_pending_stream(); });
}

void SessionContext::start_pending_stream() {
    std::shared_ptr<DataChannel> frames;
    {
        std::lock_guard lock(streams_mutex_);
        // Cleared under the same lock that takes the channel: one that arrives later sees false
        // and posts its own start, so it is not left waiting.
        start_posted_ = false;
        frames = std::move(pending_frames_);
    }
    // Null when close() ran first; the channel may also have closed while it waited. The lock is
    // released by now, as start_stream and closed() take it themselves.
    if (frames && frames->is_open()) {
        start_frame_stream(frames, shared_from_this());
    }
}

bool SessionContext::take_report_task(Report kind) {
    std::lock_guard lock(control_mutex);
    bool& running = kind == Report::cursor ? cursor_task_ : clipboard_task_;
    if (running) {
        return false;
    }
    running = true;
    return true;
}

// Checks the channel and clears the flag under one lock, in step with session_channel_task, which
// stores its channel before it calls take_report_task. If the new channel is stored first, the
// running task sees it here and goes on; if the flag is cleared first, the new channel's handler
// finds it false and starts a task. After close() there is no control channel, so the task ends.
bool SessionContext::end_report_task(Report kind, const DataChannel* failed) {
    std::lock_guard lock(control_mutex);
    if (control_channel && control_channel.get() != failed && control_channel->is_open()) {
        return false;
    }
    (kind == Report::cursor ? cursor_task_ : clipboard_task_) = false;
    return true;
}

void SessionContext::close() {
    std::shared_ptr<FrameStream> stream;
    {
        // The flag is set under the same lock that empties stream_, so start_stream cannot store
        // another stream afterwards. stop() joins threads and therefore runs once the lock is
        // free.
        std::lock_guard lock(streams_mutex_);
        closed_ = true;
        stream = std::move(stream_);
        pending_frames_.reset();
    }
    if (stream) {
        stream->stop();
    }
    std::lock_guard lock(control_mutex);
    control_channel.reset();
}

bool SessionContext::closed() const {
    // This mutex is not recursive: code that already holds it must read closed_ directly, as
    // start_stream and stream_to do.
    std::lock_guard lock(streams_mutex_);
    return closed_;
}

bool SessionContext::display_lost() const {
    std::lock_guard lock(streams_mutex_);
    return display_lost_ || (stream_ && stream_->display_lost());
}

namespace {

// Looks every `period` whether the controller went silent while it holds input, until the session
// closes. Holds the session only while it looks.
boost::asio::awaitable<void> silence_watch(std::weak_ptr<SessionContext> weak,
                                           std::chrono::steady_clock::duration period) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        // as_tuple hands a wait error back as a value instead of throwing it. The value is
        // ignored, since the look below decides whether to go on.
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // This pointer is dropped at the end of each turn, before the next wait, so the watch does
        // not keep an abandoned session alive. After close() the coroutine ends at its next look,
        // by default within about 250 ms.
        std::shared_ptr<SessionContext> ctx = weak.lock();
        if (!ctx || ctx->closed()) {
            co_return;
        }
        release_if_controller_silent(*ctx);
    }
}

}  // namespace

std::shared_ptr<SessionContext> make_session_context(SessionSetup setup) {
    StreamSettings initial;
    // Must come before setup is moved into the context, since that moves list_screens out of it.
    const std::vector<Screen> screens = setup.list_screens();
    for (const Screen& s : screens) {
        if (s.primary) {
            initial.screen = s.index;
            break;
        }
    }
    auto ctx = std::make_shared<SessionContext>(std::move(setup));
    ctx->settings.update([&](StreamSettings& s) { s = initial; });
    if (ctx->clipboard_backend) {
        ctx->on_clipboard([](SessionContext& c) {
            std::optional<std::string> text;
            {
                // The inner block frees clipboard_mutex before last_clip_mutex is taken. Code that
                // needs both takes last_clip_mutex first, so holding them together in this order
                // could deadlock.
                std::lock_guard lock(c.clipboard_mutex);
                text = c.clipboard_backend->read_text();
            }
            std::lock_guard lock(c.last_clip_mutex);
            c.last_clip_text = std::move(text);
        });
    }
    apply_screen_to_input(*ctx, initial.screen);
    if (ctx->executor) {
        boost::asio::co_spawn(ctx->executor, silence_watch(ctx, ctx->timers.silence_check),
                              boost::asio::detached);
    }
    return ctx;
}

std::string_view session_state_word(PeerState state) {
    // There is no default case, so a compiler that checks switches can point out a newly added
    // state.
    switch (state) {
        case PeerState::Connected:
            return "connected";
        case PeerState::Disconnected:
            return "disconnected";
        case PeerState::Failed:
            return "failed";
        case PeerState::Closed:
            return "closed";
        case PeerState::Unspecified:
        case PeerState::New:
        case PeerState::Connecting:
            break;
    }
    return "connecting";
}

void on_data_channel(const std::shared_ptr<SessionContext>& ctx,
                     const std::shared_ptr<DataChannel>& channel) {
    const std::string& label = channel->label();
    std::weak_ptr<SessionContext> weak_ctx = ctx;
    // The channel stores these handlers, so a strong pointer to that channel inside them would
    // form a cycle and keep it from being freed.
    std::weak_ptr<DataChannel> weak_channel = channel;
    if (label == "frames") {
        // Without view_screen the channel stays open and silent. Nothing is read on it.
        if (has_permission(ctx->permissions, Permission::ViewScreen)) {
            channel->on_open([weak_ctx, weak_channel] {
                auto c = weak_ctx.lock();
                auto ch = weak_channel.lock();
                if (c && ch) {
                    c->stream_to(ch);
                }
            });
        }
    } else if (label == "control") {
        channel->set_replaceable(&is_move_message);
        channel->on_dropped([weak_ctx] {
            if (auto c = weak_ctx.lock()) {
                release_held_input(*c);
            }
        });
        channel->on_open([weak_ctx, weak_channel] {
            auto c = weak_ctx.lock();
            auto ch = weak_channel.lock();
            if (c && ch) {
                session_channel_task(ch, c);
            }
        });
        channel->on_message([weak_ctx, weak_channel](ChannelMessage message) {
            auto c = weak_ctx.lock();
            auto ch = weak_channel.lock();
            if (c && ch) {
                on_control_message(*c, ch, message);
            }
        });
    } else if (label == "pointer") {
        channel->set_replaceable(&is_move_message);
        channel->on_message([weak_ctx](ChannelMessage message) {
            if (auto c = weak_ctx.lock()) {
                on_pointer_message(*c, message);
            }
        });
    } else {
        // The label is the controller's text: shown with its control characters replaced.
        print_line(stderr, "[session] canal inconnu ignoré : " + shown_text(label, kShownBytes));
    }
}

void session_channel_task(const std::shared_ptr<DataChannel>& channel,
                          const std::shared_ptr<SessionContext>& ctx) {
    if (!ctx->closed()) {
        // The lock has to end with this block: take_report_task below locks the same mutex.
        std::lock_guard lock(ctx->control_mutex);
        ctx->control_channel = channel;
    }
    channel->send_text(reply_text(build_info_message(*ctx)));
    if (ctx->take_report_task(SessionContext::Report::cursor)) {
        start_cursor_reports(ctx);
    }
    // The permission is tested first because take_report_task sets the flag. The other way round,
    // the flag could stand with no task running.
    if (has_permission(ctx->permissions, Permission::ControlKeyboard) &&
        ctx->take_report_task(SessionContext::Report::clipboard)) {
        start_clipboard_watch(ctx);
    }
}

}  // namespace vz
