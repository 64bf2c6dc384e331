#include "session/report_tasks.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

using Tick = std::function<std::optional<std::string>(SessionContext&)>;

// What one look gives: the text to send, on the session's executor. The cursor's look is quick and
// runs there; the clipboard's may wait for a slow clipboard owner and runs on the clipboard
// worker, while the task waits for its answer.
using Look =
    std::function<asio::awaitable<std::optional<std::string>>(std::shared_ptr<SessionContext>)>;

// The loop both tasks share: wait, look, send on the session's newest control channel. A new
// channel gets a fresh look (the cursor is reported again at once). The session is held only
// while looking and sending, so the task never keeps a finished session alive. It ends with the
// session, or when a send fails, or when the channel is closed, unless a newer control channel
// took that one's place.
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
        if (!channel || !channel->is_open()) {
            if (ctx->end_report_task(kind, channel.get())) {
                co_return;
            }
            continue;
        }
        std::optional<std::string> text = co_await look(ctx);
        if (text && !channel->send_text(*text) && ctx->end_report_task(kind, channel.get())) {
            co_return;
        }
    }
}

// A look done on the session's executor.
Look quick_look(Tick tick) {
    return [tick = std::move(tick)](std::shared_ptr<SessionContext> ctx) mutable
           -> asio::awaitable<std::optional<std::string>> { co_return tick(*ctx); };
}

// clipboard_tick on the clipboard worker; nothing when the worker has too much to do already.
asio::awaitable<std::optional<std::string>> clipboard_look(std::shared_ptr<SessionContext> ctx) {
    using Signature = void(std::optional<std::string>);
    return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [](auto handler, std::shared_ptr<SessionContext> c) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            const asio::any_io_executor fallback = c->executor;
            auto complete = [shared, fallback](std::optional<std::string> text) {
                asio::post(asio::get_associated_executor(*shared, fallback),
                           [shared, text = std::move(text)]() mutable {
                               std::move (*shared)(std::move(text));
                           });
            };
            const bool queued = c->on_clipboard([complete](SessionContext& s) {
                return std::function<void()>(
                    [complete, text = clipboard_tick(s)] { complete(text); });
            });
            if (!queued) {
                complete(std::nullopt);
            }
        },
        asio::use_awaitable, std::move(ctx));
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
    auto make_look = [] {
        return quick_look(
            [reporter = CursorReporter()](SessionContext& c) mutable { return reporter.tick(c); });
    };
    asio::co_spawn(
        ctx->executor,
        report_task(ctx, SessionContext::Report::cursor, ctx->timers.cursor_period, make_look),
        asio::detached);
}

void start_clipboard_watch(const std::shared_ptr<SessionContext>& ctx) {
    auto make_look = [] { return Look(&clipboard_look); };
    asio::co_spawn(ctx->executor,
                   report_task(ctx, SessionContext::Report::clipboard, ctx->timers.clipboard_period,
                               make_look),
                   asio::detached);
}

}  // namespace vz
