#include "session/control.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "session/session_context.hpp"
#include "text.hpp"

namespace vz {

namespace {

// Stream settings a controller may ask for.
constexpr std::uint32_t kFpsMin = 2;
constexpr std::uint32_t kFpsMax = 30;
constexpr std::uint8_t kQualityMin = 20;
constexpr std::uint8_t kQualityMax = 90;
constexpr std::uint32_t kWidthMin = 640;
constexpr std::uint32_t kWidthMax = 3840;

// The named keys by their `code`, left and right alike.
constexpr std::pair<std::string_view, NamedKey> kNamedCodes[] = {
    {"AltLeft", NamedKey::alt},
    {"AltRight", NamedKey::alt},
    {"Backspace", NamedKey::backspace},
    {"CapsLock", NamedKey::caps_lock},
    {"ControlLeft", NamedKey::control},
    {"ControlRight", NamedKey::control},
    {"Delete", NamedKey::delete_key},
    {"ArrowDown", NamedKey::down},
    {"End", NamedKey::end},
    {"Escape", NamedKey::escape},
    {"Home", NamedKey::home},
    {"Insert", NamedKey::insert},
    {"ArrowLeft", NamedKey::left},
    {"MetaLeft", NamedKey::meta},
    {"MetaRight", NamedKey::meta},
    {"PageDown", NamedKey::page_down},
    {"PageUp", NamedKey::page_up},
    {"Enter", NamedKey::enter},
    {"NumpadEnter", NamedKey::enter},
    {"ArrowRight", NamedKey::right},
    {"ShiftLeft", NamedKey::shift},
    {"ShiftRight", NamedKey::shift},
    {"Space", NamedKey::space},
    {"Tab", NamedKey::tab},
    {"ArrowUp", NamedKey::up},
};

// "F" and a decimal number from 1 to 12, leading zeros allowed.
std::optional<FunctionKey> function_key(std::string_view code) {
    if (code.size() < 2 || code[0] != 'F') {
        return std::nullopt;
    }
    unsigned number = 0;
    for (char c : code.substr(1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = std::min(number * 10 + static_cast<unsigned>(c - '0'), 100u);
    }
    if (number < 1 || number > 12) {
        return std::nullopt;
    }
    return FunctionKey{static_cast<std::uint8_t>(number)};
}

bool is_control_character(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::int32_t saturate(double v) {
    return static_cast<std::int32_t>(std::clamp<double>(v, std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    return saturate(static_cast<double>(a) + static_cast<double>(b));
}

// A physical key's name as browsers give it ("KeyA", "Digit2", "IntlBackslash").
bool is_key_code_name(std::string_view code) {
    return !code.empty() && code.size() <= kKeyCodeMax &&
           std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// Applies a "key" message. A character pressed under a physical key is remembered with it, and
// the key's release lets go of every character it pressed, whatever the message's `key` says now.
// A press that cannot be remembered (an odd `code`, too many keys down) is refused, so that no
// character stays down for want of its release.
const char* apply_key(SessionContext& ctx, InputBackend& input, const Control::Key& e) {
    auto& held = ctx.keys_down;
    if (!e.down) {
        std::vector<KeyCode> pressed;
        for (const auto& [code, key] : held) {
            if (code == e.code) {
                pressed.push_back(key);
            }
        }
        if (!pressed.empty()) {
            std::erase_if(held, [&](const auto& entry) { return entry.first == e.code; });
            for (const KeyCode& key : pressed) {
                input.key(key, false);
            }
            return nullptr;
        }
    }
    const auto key = map_key(e.code, e.key);
    if (!key) {
        return denied::kUnknownKey;
    }
    if (e.down && !e.code.empty() && std::holds_alternative<char32_t>(*key)) {
        const bool known = std::any_of(held.begin(), held.end(), [&](const auto& entry) {
            return entry.first == e.code && entry.second == *key;
        });
        if (!known) {
            if (!is_key_code_name(e.code) || held.size() >= kKeysDownMax) {
                return denied::kUnknownKey;
            }
            held.emplace_back(e.code, *key);
        }
    }
    input.key(*key, e.down);
    return nullptr;
}

// One input event, with the input lock held. Gives the refusal's reason, or nothing.
const char* inject(SessionContext& ctx, InputBackend& input, const Control& control) {
    const Rect rect = input.target_rect();
    return std::visit(
        [&](const auto& e) -> const char* {
            using Kind = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Kind, Control::Move>) {
                const Point p = to_screen_pixel(rect, e.x, e.y);
                input.move_to(p.x, p.y);
            } else if constexpr (std::is_same_v<Kind, Control::Down> ||
                                 std::is_same_v<Kind, Control::Up>) {
                // The pointer goes there first, whether or not the button is known.
                const Point p = to_screen_pixel(rect, e.x, e.y);
                input.move_to(p.x, p.y);
                if (e.button > kButtonForward) {
                    return denied::kUnknownButton;
                }
                input.button(e.button, std::is_same_v<Kind, Control::Down>);
            } else if constexpr (std::is_same_v<Kind, Control::Wheel>) {
                const std::int32_t h = wheel_steps(e.dx);
                const std::int32_t v = wheel_steps(e.dy);
                if (h != 0 || v != 0) {
                    input.wheel(h, v);
                }
            } else {
                return apply_key(ctx, input, e);
            }
            return nullptr;
        },
        control.kind);
}

// Mouse and keyboard input, within the session's permissions.
Replies apply_control(SessionContext& ctx, const Control& control) {
    std::lock_guard lock(ctx.input->mutex);
    // No backend is this desktop's "input unusable": it is answered before the permissions.
    if (!ctx.input->backend) {
        return denied_reply(denied::kNoInput);
    }
    const Permission needed = std::holds_alternative<Control::Key>(control.kind)
                                  ? Permission::ControlKeyboard
                                  : Permission::ControlMouse;
    if (!has_permission(ctx.permissions, needed)) {
        return denied_reply(denied::kPermission);
    }
    if (const char* reason = inject(ctx, *ctx.input->backend, control)) {
        return denied_reply(reason);
    }
    return {};
}

// Why the controller's clipboard text is refused before any clipboard call; null when it is not.
const char* clip_refusal(SessionContext& ctx, const Message::Clip& clip) {
    if (!has_permission(ctx.permissions, Permission::ControlKeyboard)) {
        return denied::kPermission;
    }
    if (!ctx.clipboard_backend) {
        return denied::kNoClipboard;
    }
    if (clip.text.size() > kClipboardTextMax) {
        return denied::kClipTooBig;
    }
    return nullptr;
}

// The controller's clipboard text, written to the host clipboard and remembered as the text last
// seen there, so that the clipboard watch does not send it back.
Replies write_clip(SessionContext& ctx, Message::Clip& clip) {
    std::lock_guard last_lock(ctx.last_clip_mutex);
    std::lock_guard clipboard_lock(ctx.clipboard_mutex);
    if (!ctx.clipboard_backend->write_text(clip.text)) {
        return denied_reply(denied::kNoClipboard);
    }
    ctx.last_clip_text = std::move(clip.text);
    return {};
}

Replies apply_clip(SessionContext& ctx, Message::Clip& clip) {
    if (const char* reason = clip_refusal(ctx, clip)) {
        return denied_reply(reason);
    }
    return write_clip(ctx, clip);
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

Replies apply_message(SessionContext& ctx, Message& message) {
    if (auto* clip = std::get_if<Message::Clip>(&message.kind)) {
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

namespace {

// Reads one payload and acts on it; a "clip" goes to `clip`.
template <class OnClip>
Replies handle(SessionContext& ctx, std::string_view payload, OnClip&& clip) {
    auto incoming = parse_incoming(payload);
    if (!incoming) {
        return denied_reply(denied::kUnreadable);
    }
    if (const auto* control = std::get_if<Control>(&*incoming)) {
        return apply_control(ctx, *control);
    }
    auto& message = std::get<Message>(*incoming);
    if (auto* m = std::get_if<Message::Clip>(&message.kind)) {
        return clip(*m);
    }
    return apply_message(ctx, message);
}

void send_replies(DataChannel& control, const Replies& replies) {
    for (const auto& reply : replies) {
        if (reply.value("t", "") == "denied") {
            std::fprintf(stderr, "[session] commande refusée : %s\n",
                         reply_text(reply["reason"]).c_str());
        }
        control.send_text(reply_text(reply));
    }
}

}  // namespace

Replies handle_channel_message(SessionContext& ctx, std::string_view payload) {
    return handle(ctx, payload, [&](Message::Clip& clip) { return apply_clip(ctx, clip); });
}

void on_control_message(SessionContext& ctx, const std::shared_ptr<DataChannel>& control,
                        const ChannelMessage& message) {
    if (too_large(message)) {
        return;
    }
    // The clipboard write may wait for a slow clipboard: it runs on the clipboard worker, and its
    // answer comes from there, after the answers of the messages that follow.
    auto write_later = [&](Message::Clip& clip) -> Replies {
        if (const char* reason = clip_refusal(ctx, clip)) {
            return denied_reply(reason);
        }
        const bool queued = ctx.on_clipboard(
            [clip = std::move(clip), channel = control](SessionContext& c) mutable {
                send_replies(*channel, write_clip(c, clip));
            });
        return queued ? Replies{} : denied_reply(denied::kNoClipboard);
    };
    send_replies(*control, handle(ctx, message.data, write_later));
}

bool is_move_message(const ChannelMessage& message) {
    constexpr std::size_t kLongestMove = 256;
    if (message.binary || message.data.size() > kLongestMove) {
        return false;
    }
    auto control = parse_control(message.data);
    return control && std::holds_alternative<Control::Move>(control->kind);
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

std::int32_t scale_unit(double fraction, std::uint32_t extent) {
    const double c = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const double last = extent == 0 ? 0.0 : static_cast<double>(extent - 1);
    return saturate(std::round(c * last));
}

Point to_screen_pixel(const Rect& rect, double x, double y) {
    return {saturating_add(rect.x, scale_unit(x, rect.width)),
            saturating_add(rect.y, scale_unit(y, rect.height))};
}

std::int32_t wheel_steps(double delta) {
    if (!std::isfinite(delta)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::round(std::clamp(delta, -400.0, 400.0) / 100.0));
}

std::optional<KeyCode> map_key(std::string_view code, std::string_view key) {
    for (const auto& [name, named] : kNamedCodes) {
        if (code == name) {
            return named;
        }
    }
    if (auto f = function_key(code)) {
        return *f;
    }
    if (key.empty() || !is_valid_utf8(key)) {
        return std::nullopt;
    }
    std::size_t end = 0;
    const char32_t c = next_code_point(key, end);
    if (end != key.size() || is_control_character(c)) {
        return std::nullopt;
    }
    return c;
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
