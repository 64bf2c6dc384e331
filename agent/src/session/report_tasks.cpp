#include "session/report_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <functional>
#include <mutex>

#include "platform/clipboard.hpp"
#include "session/messages.hpp"
#include "session/session_context.hpp"

namespace vz {

namespace {

namespace asio = boost::asio;

// Reports are quantised to this many steps across the target rectangle.
constexpr double kCursorSteps = 10000;

// The position's fraction of an extent starting at `origin`, clamped to 0..1; an empty extent
// counts as one pixel.
double fraction(std::int32_t position, std::int32_t origin, std::uint32_t extent) {
    const double size = extent == 0 ? 1.0 : static_cast<double>(extent);
    return std::clamp((static_cast<double>(position) - static_cast<double>(origin)) / size, 0.0,
                      1.0);
}

// One look and what it has to send, on `channel`; false when a send failed.
using Look = std::function<bool(SessionContext&, const std::shared_ptr<DataChannel>& channel)>;

// The loop both tasks share: wait, look and send on the session's newest control channel. A new
// channel gets a fresh look (the cursor is reported again at once). The session is held only
// while looking, so the task never keeps a finished session alive. It ends with the session, or
// when a send failed or the channel is closed, unless a newer control channel took that one's
// place.
asio::awaitable<void> report_task(std::weak_ptr<SessionContext> weak, SessionContext::Report kind,
                                  std::chrono::steady_clock::duration period,
                                  std::function<Look()> make_look) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::shared_ptr<DataChannel> channel;
    Look look;
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::shared_ptr<SessionContext> ctx = weak.lock();
        if (!ctx || ctx->closed()) {
            co_return;
        }
        std::shared_ptr<DataChannel> newest = ctx->current_control_channel();
        if (newest != channel) {
            channel = std::move(newest);
            look = make_look();
        }
        const bool sent = channel && channel->is_open() && look(*ctx, channel);
        if (!sent && ctx->end_report_task(kind, channel.get())) {
            co_return;
        }
    }
}

Look cursor_look() {
    return [reporter = CursorReporter()](SessionContext& ctx,
                                         const std::shared_ptr<DataChannel>& channel) mutable {
        std::optional<std::string> text = reporter.tick(ctx);
        return !text || channel->send_text(*text);
    };
}

// The clipboard may make a look wait for its owner: clipboard_tick and its send run on the
// clipboard worker, one at a time, and a failed send is seen at the next look.
Look clipboard_look() {
    struct Watch {
        std::atomic<bool> busy{false};
        std::atomic<bool> failed{false};
    };
    return [watch = std::make_shared<Watch>()](SessionContext& ctx,
                                               const std::shared_ptr<DataChannel>& channel) {
        if (watch->failed.load()) {
            return false;
        }
        if (watch->busy.exchange(true)) {
            return true;
        }
        const bool queued = ctx.on_clipboard([watch, channel](SessionContext& c) {
            // A look that waited while a newer control channel came leaves the clipboard's
            // change to that channel's look: taken here, it would be sent where nobody reads.
            if (c.current_control_channel() != channel) {
                watch->busy.store(false);
                return;
            }
            std::optional<std::string> text = clipboard_tick(c);
            if (text && !channel->send_text(*text)) {
                watch->failed.store(true);
            }
            watch->busy.store(false);
        });
        if (!queued) {
            watch->busy.store(false);
        }
        return true;
    };
}

}  // namespace

std::optional<std::string> CursorReporter::tick(SessionContext& ctx) {
    std::optional<Point> cursor;
    Rect rect;
    {
        std::lock_guard lock(ctx.input->mutex);
        if (!ctx.input->backend) {
            return std::nullopt;
        }
        cursor = ctx.input->backend->cursor_position();
        if (!cursor) {
            return std::nullopt;
        }
        rect = ctx.input->backend->target_rect();
    }
    const double x = fraction(cursor->x, rect.x, rect.width);
    const double y = fraction(cursor->y, rect.y, rect.height);
    const std::pair<std::int64_t, std::int64_t> steps(static_cast<std::int64_t>(x * kCursorSteps),
                                                      static_cast<std::int64_t>(y * kCursorSteps));
    if (last_ == steps) {
        return std::nullopt;
    }
    last_ = steps;
    return reply_text(nlohmann::json{{"t", "cursor"}, {"x", x}, {"y", y}});
}

std::optional<std::string> clipboard_tick(SessionContext& ctx) {
    if (!has_permission(ctx.permissions, Permission::ControlKeyboard)) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    {
        std::lock_guard lock(ctx.clipboard_mutex);
        if (ctx.clipboard_backend) {
            text = ctx.clipboard_backend->read_text();
        }
    }
    if (!text) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(ctx.last_clip_mutex);
        if (ctx.last_clip_text == text) {
            return std::nullopt;
        }
        ctx.last_clip_text = *text;
    }
    if (text->empty() || text->size() > kClipboardTextMax) {
        return std::nullopt;
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["t"] = "clip";
    reply["text"] = std::move(*text);
    std::string message = reply_text(reply);
    if (message.size() > kMaxChannelMessage) {
        std::fprintf(stderr,
                     "[session] presse-papiers non envoyé : %zu octets, plus qu'un message n'en "
                     "porte (%zu)\n",
                     message.size(), kMaxChannelMessage);
        return std::nullopt;
    }
    return message;
}

void start_cursor_reports(const std::shared_ptr<SessionContext>& ctx) {
    asio::co_spawn(
        ctx->executor,
        report_task(ctx, SessionContext::Report::cursor, ctx->timers.cursor_period, &cursor_look),
        asio::detached);
}

void start_clipboard_watch(const std::shared_ptr<SessionContext>& ctx) {
    asio::co_spawn(ctx->executor,
                   report_task(ctx, SessionContext::Report::clipboard, ctx->timers.clipboard_period,
                               &clipboard_look),
                   asio::detached);
}

}  // namespace vz
