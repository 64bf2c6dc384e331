#include "session/report_tasks.hpp"

#include <algorithm>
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

using Tick = std::function<std::optional<std::string>(SessionContext&)>;

// What one wake-up of a task found.
struct Look {
    bool end = false;  // the session or the channel is over
    std::optional<std::string> text;
};

Look look(const std::weak_ptr<SessionContext>& weak, const DataChannel& control, Tick& tick) {
    auto ctx = weak.lock();
    // A closed channel never takes a send again, and a closed session has nothing to say.
    if (!ctx || ctx->closed() || !control.is_open()) {
        return {true, std::nullopt};
    }
    return {false, tick(*ctx)};
}

// The loop both tasks share: wait, look, send. The session is held only while looking, so the
// task never keeps a finished session alive.
asio::awaitable<void> report_task(std::shared_ptr<DataChannel> control,
                                  std::weak_ptr<SessionContext> ctx,
                                  std::chrono::steady_clock::duration period, Tick tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const Look found = look(ctx, *control, tick);
        if (found.end || (found.text && !control->send_text(*found.text))) {
            co_return;
        }
    }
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

asio::awaitable<void> cursor_report_task(std::shared_ptr<DataChannel> control,
                                         std::shared_ptr<SessionContext> ctx) {
    const auto period = ctx->timers.cursor_period;
    return report_task(
        std::move(control), std::move(ctx), period,
        [reporter = CursorReporter()](SessionContext& c) mutable { return reporter.tick(c); });
}

asio::awaitable<void> clipboard_watch_task(std::shared_ptr<DataChannel> control,
                                           std::shared_ptr<SessionContext> ctx) {
    const auto period = ctx->timers.clipboard_period;
    return report_task(std::move(control), ctx, period, &clipboard_tick);
}

void start_cursor_reports(const std::shared_ptr<DataChannel>& control,
                          const std::shared_ptr<SessionContext>& ctx) {
    asio::co_spawn(ctx->executor, cursor_report_task(control, ctx), asio::detached);
}

void start_clipboard_watch(const std::shared_ptr<DataChannel>& control,
                           const std::shared_ptr<SessionContext>& ctx) {
    asio::co_spawn(ctx->executor, clipboard_watch_task(control, ctx), asio::detached);
}

}  // namespace vz
