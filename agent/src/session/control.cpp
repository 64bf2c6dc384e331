#include "session/control.hpp"

#include <algorithm>
#include <chrono>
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

// The named keys by the `key` value a browser gives them, for a release that lost its code.
constexpr std::pair<std::string_view, NamedKey> kNamedValues[] = {
    {"Alt", NamedKey::alt},
    {"AltGraph", NamedKey::alt},
    {"Backspace", NamedKey::backspace},
    {"CapsLock", NamedKey::caps_lock},
    {"Control", NamedKey::control},
    {"Delete", NamedKey::delete_key},
    {"ArrowDown", NamedKey::down},
    {"End", NamedKey::end},
    {"Escape", NamedKey::escape},
    {"Home", NamedKey::home},
    {"Insert", NamedKey::insert},
    {"ArrowLeft", NamedKey::left},
    {"Meta", NamedKey::meta},
    {"OS", NamedKey::meta},
    {"PageDown", NamedKey::page_down},
    {"PageUp", NamedKey::page_up},
    {"Enter", NamedKey::enter},
    {"ArrowRight", NamedKey::right},
    {"Shift", NamedKey::shift},
    {" ", NamedKey::space},
    {"Tab", NamedKey::tab},
    {"ArrowUp", NamedKey::up},
};

// Every key a release may mean when its `code` matches no key held: the one its code or its
// character would press, the named key its `key` value names ("Shift", "AltGraph"), F1..F12 by
// value.
std::vector<KeyCode> keys_named_by(const Control::Key& e) {
    std::vector<KeyCode> keys;
    if (auto key = map_key(e.code, e.key)) {
        keys.push_back(*key);
    }
    for (const auto& [value, named] : kNamedValues) {
        if (e.key == value) {
            keys.emplace_back(named);
        }
    }
    if (auto f = function_key(e.key)) {
        keys.emplace_back(*f);
    }
    return keys;
}

// Whether a held key is one of these, a character in either case: Shift may have changed the
// case of the key's `key` between its press and its release.
bool is_among(const KeyCode& held, const std::vector<KeyCode>& keys) {
    return std::any_of(keys.begin(), keys.end(), [&](const KeyCode& k) {
        const auto* a = std::get_if<char32_t>(&held);
        const auto* b = std::get_if<char32_t>(&k);
        return a && b ? same_letter_any_case(*a, *b) : held == k;
    });
}

// Takes the held keys that `which` picks off the list, and releases each key that no other
// physical key still holds down. False when `which` picks none.
template <class Which>
bool let_go(std::vector<HeldKey>& held, InputBackend& input, Which which) {
    std::vector<KeyCode> keys;
    for (const HeldKey& h : held) {
        if (which(h) && std::find(keys.begin(), keys.end(), h.key) == keys.end()) {
            keys.push_back(h.key);
        }
    }
    if (keys.empty()) {
        return false;
    }
    std::erase_if(held, which);
    for (const KeyCode& key : keys) {
        const bool still_held =
            std::any_of(held.begin(), held.end(), [&](const HeldKey& h) { return h.key == key; });
        if (!still_held) {
            input.key(key, false);
        }
    }
    return true;
}

// A refused press, as its release will name it: by its code, or by its `key` without one.
std::pair<std::string, std::string> refused_as(const Control::Key& e) {
    constexpr std::size_t kLongestValue = 32;  // a `key` longer than any key name is cut
    if (!e.code.empty()) {
        return {e.code.substr(0, kKeyCodeMax + 1), {}};
    }
    return {{}, e.key.substr(0, kLongestValue)};
}

const char* refuse_press(SessionContext& ctx, const Control::Key& e) {
    auto& refused = ctx.keys_refused;
    auto entry = refused_as(e);
    if (std::find(refused.begin(), refused.end(), entry) == refused.end()) {
        if (refused.size() >= kKeysDownMax) {
            refused.erase(refused.begin());
        }
        refused.push_back(std::move(entry));
    }
    return denied::kUnknownKey;
}

// True when the release is that of a refused press (which is then forgotten).
bool was_refused(SessionContext& ctx, const Control::Key& e) {
    auto& refused = ctx.keys_refused;
    auto it = std::find(refused.begin(), refused.end(), refused_as(e));
    if (it == refused.end()) {
        return false;
    }
    refused.erase(it);
    return true;
}

// A key press. Every key pressed is remembered with the physical key (`code`) it came from, so
// that its release finds it whatever the release's `key` says. A press that cannot be
// remembered (an odd `code`, too many keys down) is refused, so that no key stays down for want
// of its release.
const char* press_key(SessionContext& ctx, InputBackend& input, const Control::Key& e) {
    const auto key = map_key(e.code, e.key);
    if (!key) {
        return refuse_press(ctx, e);
    }
    auto& held = ctx.keys_down;
    const bool known = std::any_of(held.begin(), held.end(), [&](const HeldKey& h) {
        return h.code == e.code && h.key == *key;
    });
    if (!known) {
        if ((!e.code.empty() && !is_key_code_name(e.code)) || held.size() >= kKeysDownMax) {
            return refuse_press(ctx, e);
        }
        held.push_back(HeldKey{e.code, *key});
    }
    input.key(*key, true);
    return nullptr;
}

// A key release lets go of what the press of the same physical key put down: the keys pressed
// under its `code`; else the keys its `key` names, in either case. A release without a code also
// lets go of every key pressed without one: such presses (key remappers, input methods) cannot be
// told apart. The release of a press that was refused lets go of nothing. A release that still
// finds nothing lets nothing stay down behind it: without a code ("Unidentified", U+0000) it may
// stand for any key held, and all go up; with a code that no press had, it may stand for a press
// that came without one.
const char* release_key(SessionContext& ctx, InputBackend& input, const Control::Key& e) {
    auto& held = ctx.keys_down;
    if (!e.code.empty() &&
        let_go(held, input, [&](const HeldKey& h) { return h.code == e.code; })) {
        return nullptr;
    }
    if (was_refused(ctx, e)) {
        return nullptr;
    }
    const std::vector<KeyCode> named = keys_named_by(e);
    const bool codeless = e.code.empty();
    if (let_go(held, input, [&](const HeldKey& h) {
            return is_among(h.key, named) || (codeless && h.code.empty());
        })) {
        return nullptr;
    }
    if (let_go(held, input, [&](const HeldKey& h) { return codeless || h.code.empty(); })) {
        return nullptr;
    }
    // Nothing this session pressed: a key pressed before, or elsewhere, goes up if it can.
    if (named.empty()) {
        return denied::kUnknownKey;
    }
    input.key(named.front(), false);
    return nullptr;
}

const char* apply_key(SessionContext& ctx, InputBackend& input, const Control::Key& e) {
    return e.down ? press_key(ctx, input, e) : release_key(ctx, input, e);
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
                const bool down = std::is_same_v<Kind, Control::Down>;
                input.button(e.button, down);
                const auto bit = static_cast<std::uint8_t>(1u << e.button);
                ctx.buttons_down = down ? ctx.buttons_down | bit : ctx.buttons_down & ~bit;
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
    ctx.heard_from_controller();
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

namespace {

void release_held_input_locked(SessionContext& ctx) {
    if (!ctx.input->backend) {
        return;
    }
    ctx.keys_down.clear();
    ctx.keys_refused.clear();
    ctx.buttons_down = 0;
    ctx.input->backend->release_all();
}

}  // namespace

void release_held_input(SessionContext& ctx) {
    std::lock_guard lock(ctx.input->mutex);
    release_held_input_locked(ctx);
}

bool release_if_controller_silent(SessionContext& ctx) {
    std::lock_guard lock(ctx.input->mutex);
    if (ctx.keys_down.empty() && ctx.buttons_down == 0) {
        return false;
    }
    const auto silent = ctx.clock.now() - ctx.last_heard();
    if (silent < ctx.timers.controller_silence) {
        return false;
    }
    release_held_input_locked(ctx);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
    std::fprintf(stderr,
                 "[session] aucune nouvelle du contrôleur depuis %lld s : touches et boutons "
                 "relâchés\n",
                 static_cast<long long>(seconds));
    return true;
}

void on_pointer_message(SessionContext& ctx, const ChannelMessage& message) {
    ctx.heard_from_controller();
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
