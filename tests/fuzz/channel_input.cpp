// The "control" and "pointer" data channels' messages, applied to a fake desktop of two screens
// with every permission: whatever arrives, the input that reaches the desktop stays within what a
// controller may do.
#include <charconv>
#include <cstdlib>
#include <string>

#include "../session/session_rig.hpp"
#include "fuzz_check.hpp"
#include "session/control.hpp"
#include "text.hpp"

namespace {

using namespace vz;

// The right and bottom edges lie outside: with x 0 and width 1920, 1919 is inside and 1920 is not.
// The casts keep the sums signed, which a screen at a negative x or y needs.
bool inside(const Rect& r, long x, long y) {
    return x >= r.x && y >= r.y && x < r.x + static_cast<long>(r.width) &&
           y < r.y + static_cast<long>(r.height);
}

// The numbers of a call after its name: "move 3 4" gives 3 and 4.
std::vector<long> numbers(std::string_view rest) {
    std::vector<long> out;
    while (!rest.empty()) {
        long n = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        // from_chars does not move past text it cannot read, so without this check the loop would
        // never end. It skips no spaces either: two in a row fail here.
        fuzz::check(ec == std::errc(), "not a number in a call", rest);
        out.push_back(n);
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        if (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
    }
    return out;
}

bool is_control_character(char32_t c) {
    // 0x00 to 0x1f, then 0x7f to 0x9f; the space (0x20) and 0xa0 are not counted.
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

// A key the backend may receive: a named key, F1..F12, or one character that is not a control
// character.
bool allowed_key(std::string_view name) {
    static constexpr std::string_view kNamed[] = {
        "Alt",    "Backspace",  "CapsLock", "Control",   "Delete", "ArrowDown", "End",
        "Escape", "Home",       "Insert",   "ArrowLeft", "Meta",   "PageDown",  "PageUp",
        "Enter",  "ArrowRight", "Shift",    "Space",     "Tab",    "ArrowUp"};
    for (auto named : kNamed) {
        if (name == named) {
            return true;
        }
    }
    for (int f = 1; f <= 12; ++f) {
        if (name == "F" + std::to_string(f)) {
            return true;
        }
    }
    // One character may take several bytes, so the test is that the first code point ends where
    // the name does. "F13" matches no name above and fails here, as its first code point is only
    // the "F".
    std::size_t i = 0;
    char32_t c = next_code_point(name, i);
    return i == name.size() && is_valid_utf8(name) && !is_control_character(c);
}

// Works on the text the fake desktop records for each call. A form with no branch here ends the
// run, so a new kind of desktop call needs its own branch.
void check_call(const std::string& call, const FakeDesktop& desktop) {
    std::string_view c = call;
    if (c.starts_with("move ")) {
        auto xy = numbers(c.substr(5));
        fuzz::check(xy.size() == 2, "move without x and y", c);
        bool on_a_screen = false;
        for (const Screen& s : desktop.screens) {
            on_a_screen = on_a_screen || inside({s.x, s.y, s.width, s.height}, xy[0], xy[1]);
        }
        // One screen has to hold the point; a gap between the two screens fails, even within the
        // rectangle around both.
        fuzz::check(on_a_screen, "move outside every screen", c);
    } else if (c.starts_with("button ")) {
        fuzz::check(c.ends_with(" down") || c.ends_with(" up"), "button neither down nor up", c);
        // The number lies between "button " and the last space: in "button 2 down" that space is
        // at 8, so one character is taken from 7, "2".
        auto b = numbers(c.substr(7, c.rfind(' ') - 7));
        fuzz::check(b.size() == 1 && b[0] >= 0 && b[0] <= 4, "button outside 0..4", c);
    } else if (c.starts_with("wheel ")) {
        auto hv = numbers(c.substr(6));
        // Each direction has its own limit of 4 steps, and a call that turns neither way fails
        // too: "wheel 0 -4" passes, "wheel 0 0" does not.
        fuzz::check(hv.size() == 2 && std::abs(hv[0]) <= 4 && std::abs(hv[1]) <= 4 &&
                        (hv[0] != 0 || hv[1] != 0),
                    "wheel steps out of bounds", c);
    } else if (c.starts_with("key ")) {
        fuzz::check(c.ends_with(" down") || c.ends_with(" up"), "key neither down nor up", c);
        fuzz::check(allowed_key(c.substr(4, c.rfind(' ') - 4)), "key not allowed", c);
    } else {
        fuzz::check(c == "release_all", "unknown call", c);
    }
}

}  // namespace

// The rig and its session context are built once and serve every input, so state left by one
// message can affect the next. The same payload goes through the control handler, then the pointer
// handler.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static test::SessionRig rig;
    static std::shared_ptr<SessionContext> ctx = rig.make(test::all_permissions());
    const std::string payload(fuzz::as_text(data, size));
    const bool has_nul = payload.find('\0') != std::string::npos;

    auto check_calls = [&](const char* channel) {
        std::vector<std::string> calls;
        {
            std::lock_guard lock(rig.desktop->mutex);
            // The swap leaves the list empty, so that the pointer check does not see the control
            // channel's calls, and the lock is released before the checks run.
            calls.swap(rig.desktop->input_calls);
        }
        fuzz::check(!has_nul || calls.empty(), "input from a message with a NUL byte", channel);
        for (const auto& call : calls) {
            check_call(call, *rig.desktop);
        }
    };
    // The replies are turned into text only to run that code on them; their content is not
    // checked.
    for (const auto& reply : handle_channel_message(*ctx, payload)) {
        (void)reply_text(reply);
    }
    check_calls("control");
    on_pointer_message(*ctx, ChannelMessage{false, payload});
    check_calls("pointer");
    return 0;
}
