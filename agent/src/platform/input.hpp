// The agent's hands on this PC: mouse and keyboard injection, and where the pointer is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "error.hpp"

namespace vz {

// A rectangle in desktop pixels (on X11 the root window's coordinates).
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Rect&) const = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;

    bool operator==(const Point&) const = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Size&) const = default;
};

// The keys a controller can press by name. Left and right modifiers are one key each.
enum class NamedKey {
    alt,
    backspace,
    caps_lock,
    control,
    delete_key,
    down,
    end,
    escape,
    home,
    insert,
    left,
    meta,
    page_down,
    page_up,
    enter,
    right,
    shift,
    space,
    tab,
    up,
};

struct FunctionKey {
    std::uint8_t number = 1;  // 1..12

    bool operator==(const FunctionKey&) const = default;
};

// The key one "key" message presses or releases: a named key, F1..F12, or one Unicode character
// (never a control character).
using KeyCode = std::variant<NamedKey, FunctionKey, char32_t>;

// Mouse buttons as the controller numbers them.
inline constexpr std::uint8_t kButtonLeft = 0;
inline constexpr std::uint8_t kButtonMiddle = 1;
inline constexpr std::uint8_t kButtonRight = 2;
inline constexpr std::uint8_t kButtonBack = 3;
inline constexpr std::uint8_t kButtonForward = 4;

// Injects input and reads the pointer. One per agent, shared by its sessions behind the session's
// input lock: never used by two threads at once. No operation reports a failure: input the system
// refuses simply has no effect.
class InputBackend {
  public:
    // Releases everything still held (see release_all).
    virtual ~InputBackend() = default;

    // The primary monitor's size, each side at least 1; 1920x1080 when it cannot be read.
    virtual Size display_size() = 0;

    // The rectangle that the controller's normalised coordinates map into and that cursor
    // reports are relative to: the one last set, else the primary monitor's.
    virtual Rect target_rect() = 0;
    virtual void set_target_rect(Rect r) = 0;

    // The pointer in desktop pixels; nothing when it cannot be read (for instance when it is on
    // another X screen).
    virtual std::optional<Point> cursor_position() = 0;

    // Moves the pointer to a desktop pixel; positions outside every monitor end at the nearest
    // edge of the desktop.
    virtual void move_to(std::int32_t x, std::int32_t y) = 0;

    // Presses or releases a button (0 left, 1 middle, 2 right, 3 back, 4 forward) where the
    // pointer is. Other numbers do nothing.
    virtual void button(std::uint8_t button, bool pressed) = 0;

    // Scrolls by whole notches: vertical first (positive: down), then horizontal (positive:
    // right).
    virtual void wheel(std::int32_t horizontal, std::int32_t vertical) = 0;

    // Presses or releases a key. A press is remembered until a release of the same KeyCode (a key
    // pressed twice needs one release).
    virtual void key(const KeyCode& key, bool pressed) = 0;

    // Releases every key and button pressed through this backend and not released since, keys
    // in press order. Called when a session ends, so nothing stays down on this PC after the
    // controller leaves.
    virtual void release_all() = 0;

    // True once the display is gone for good (its server closed the connection): the backend
    // does nothing any more, and a new one is needed for the display there is now.
    virtual bool display_lost() { return false; }
};

// The backend of this desktop (XTest). Fails without a display or without XTest. Before anything
// else it lets go of what agents that died on this display left down (see below).
Result<std::unique_ptr<InputBackend>> input_backend_new();

// Lets go of what agents that died on this display (killed, crashed) left down: the keys and
// buttons they held, the server's auto-repeat they had turned off, the spare keycodes they had
// mapped. Never what an agent still running holds. For an agent's start: its backend opens only
// with its first session. Does nothing without a display or XTest.
void release_input_of_dead_agents();

}  // namespace vz
