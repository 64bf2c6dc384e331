#include "session/session_context.hpp"

#include <cstdio>

#include "session/control.hpp"
#include "session/frame_sender.hpp"
#include "session/messages.hpp"
#include "session/report_tasks.hpp"
#include "text.hpp"

namespace vz {

SessionContext::SessionContext(SessionSetup setup)
    : permissions(std::move(setup.permissions)),
      input(setup.input ? std::move(setup.input) : std::make_shared<SharedInput>()),
      list_screens(std::move(setup.list_screens)),
      open_capturer(std::move(setup.open_capturer)),
      clipboard_backend(setup.clipboard_factory ? setup.clipboard_factory() : nullptr),
      executor(std::move(setup.executor)),
      timers(setup.timers),
      clock(*setup.clock) {}

SessionContext::~SessionContext() {
    close();
}

std::shared_ptr<DataChannel> SessionContext::current_control_channel() {
    std::lock_guard lock(control_mutex);
    return control_channel;
}

std::shared_ptr<FrameStream> SessionContext::start_stream() {
    std::lock_guard lock(streams_mutex_);
    if (closed_) {
        return nullptr;
    }
    // Streams whose sender has ended are done with: drop them (their threads have ended too).
    std::erase_if(streams_, [](const auto& s) { return s->finished(); });
    auto stream = std::make_shared<FrameStream>();
    if (!stream->start(settings, open_capturer, clock)) {
        return nullptr;
    }
    streams_.push_back(stream);
    return stream;
}

void SessionContext::close() {
    std::vector<std::shared_ptr<FrameStream>> streams;
    {
        std::lock_guard lock(streams_mutex_);
        closed_ = true;
        streams.swap(streams_);
    }
    for (auto& stream : streams) {
        stream->close();
    }
    for (auto& stream : streams) {
        stream->stop();
    }
    std::lock_guard lock(control_mutex);
    control_channel.reset();
}

bool SessionContext::closed() const {
    std::lock_guard lock(streams_mutex_);
    return closed_;
}

std::shared_ptr<SessionContext> make_session_context(SessionSetup setup) {
    StreamSettings initial;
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
        std::lock_guard lock(ctx->clipboard_mutex);
        ctx->last_clip_text = ctx->clipboard_backend->read_text();
    }
    apply_screen_to_input(*ctx, initial.screen);
    return ctx;
}

std::string_view session_state_word(PeerState state) {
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
    std::weak_ptr<DataChannel> weak_channel = channel;
    if (label == "frames") {
        // Without view_screen the channel stays open and silent. Nothing is read on it.
        if (has_permission(ctx->permissions, Permission::ViewScreen)) {
            channel->on_open([weak_ctx, weak_channel] {
                auto c = weak_ctx.lock();
                auto ch = weak_channel.lock();
                if (c && ch) {
                    start_frame_stream(ch, c);
                }
            });
        }
    } else if (label == "control") {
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
                on_control_message(*c, *ch, message);
            }
        });
    } else if (label == "pointer") {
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
        std::lock_guard lock(ctx->control_mutex);
        ctx->control_channel = channel;
    }
    channel->send_text(reply_text(build_info_message(*ctx)));
    start_cursor_reports(channel, ctx);
    if (has_permission(ctx->permissions, Permission::ControlKeyboard)) {
        start_clipboard_watch(channel, ctx);
    }
}

}  // namespace vz
