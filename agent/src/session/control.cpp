#include "session/control.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "session/session_context.hpp"

namespace vz {

namespace {

// Stream settings a controller may ask for.
constexpr std::uint32_t kFpsMin = 2;
constexpr std::uint32_t kFpsMax = 30;
constexpr std::uint8_t kQualityMin = 20;
constexpr std::uint8_t kQualityMax = 90;
constexpr std::uint32_t kWidthMin = 640;
constexpr std::uint32_t kWidthMax = 3840;

// Mouse and keyboard input. Until it is injected, every input event is refused as a kind the
// session may not use.
Replies apply_control(SessionContext&, const Control&) {
    return denied_reply(denied::kPermission);
}

// The controller's clipboard text. Until it is written to the host clipboard it is refused as a
// kind the session may not use.
Replies apply_clip(SessionContext&, const Message::Clip&) {
    return denied_reply(denied::kPermission);
}

Replies apply_stream(SessionContext& ctx, const Message::Stream& m) {
    if (!has_permission(ctx.permissions, Permission::ViewScreen)) {
        return denied_reply(denied::kPermission);
    }
    ctx.settings.update([&](StreamSettings& s) {
        if (m.fps) {
            s.fps = std::clamp(*m.fps, kFpsMin, kFpsMax);
        }
        if (m.quality) {
            s.quality = std::clamp(*m.quality, kQualityMin, kQualityMax);
        }
        if (m.width) {
            s.max_width = std::clamp(*m.width, kWidthMin, kWidthMax);
        }
    });
    return {};
}

Replies apply_screen(SessionContext& ctx, const Message::Screen& m) {
    if (!has_permission(ctx.permissions, Permission::ViewScreen)) {
        return denied_reply(denied::kPermission);
    }
    if (m.index >= ctx.list_screens().size()) {
        return denied_reply(denied::kUnknownScreen);
    }
    ctx.settings.update([&](StreamSettings& s) { s.screen = m.index; });
    apply_screen_to_input(ctx, m.index);
    return {build_info_message(ctx)};
}

Replies apply_message(SessionContext& ctx, const Message& message) {
    if (const auto* clip = std::get_if<Message::Clip>(&message.kind)) {
        return apply_clip(ctx, *clip);
    }
    // The controller shows that it listens: "stats" may flow from now on, whatever the answer.
    ctx.stats_enabled.store(true);
    if (const auto* ping = std::get_if<Message::Ping>(&message.kind)) {
        return {pong_reply(ping->id)};
    }
    if (const auto* stream = std::get_if<Message::Stream>(&message.kind)) {
        return apply_stream(ctx, *stream);
    }
    return apply_screen(ctx, std::get<Message::Screen>(message.kind));
}

bool too_large(const ChannelMessage& message) {
    if (message.data.size() <= kMaxIncomingMessage) {
        return false;
    }
    std::fprintf(stderr, "[session] message trop gros ignoré : %zu octets\n", message.data.size());
    return true;
}

}  // namespace

Replies handle_channel_message(SessionContext& ctx, std::string_view payload) {
    if (auto control = parse_control(payload)) {
        return apply_control(ctx, *control);
    }
    if (auto message = parse_message(payload)) {
        return apply_message(ctx, *message);
    }
    return denied_reply(denied::kUnreadable);
}

void on_control_message(SessionContext& ctx, DataChannel& control, const ChannelMessage& message) {
    if (too_large(message)) {
        return;
    }
    for (const auto& reply : handle_channel_message(ctx, message.data)) {
        if (reply.value("t", "") == "denied") {
            std::fprintf(stderr, "[session] commande refusée : %s\n",
                         reply_text(reply["reason"]).c_str());
        }
        control.send_text(reply_text(reply));
    }
}

void on_pointer_message(SessionContext& ctx, const ChannelMessage& message) {
    if (too_large(message)) {
        return;
    }
    // Only moves travel here; whatever they answer is dropped.
    auto control = parse_control(message.data);
    if (control && std::holds_alternative<Control::Move>(control->kind)) {
        apply_control(ctx, *control);
    }
}

void apply_screen_to_input(SessionContext& ctx, std::size_t index) {
    const std::vector<Screen> screens = ctx.list_screens();
    if (index >= screens.size()) {
        return;
    }
    const Screen& s = screens[index];
    std::lock_guard lock(ctx.input->mutex);
    if (ctx.input->backend) {
        ctx.input->backend->set_target_rect(Rect{s.x, s.y, s.width, s.height});
    }
}

}  // namespace vz
