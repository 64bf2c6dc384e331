// A scripted desktop for tests of the session code: the test sets the screens, the frame every
// capture gives, the pointer and the clipboard; the input backend and the clipboard record what
// they are asked. Everything lives in one FakeDesktop behind one mutex, so a test can read the
// record while the code under test runs on other threads.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "text.hpp"

namespace vz {

struct FakeDesktop {
    std::mutex mutex;
    // Set by the test.
    std::vector<Screen> screens;
    Frame frame;                               // what every capture gives
    std::optional<std::string> capture_error;  // when set, every capture fails with it
    // The display's server: gone (every capture fails, what was made on it is lost), and how many
    // servers came after the first, each on the same display. What was made on an earlier one
    // is lost for good.
    bool display_gone = false;
    std::size_t display_generation = 0;
    std::size_t inputs_made = 0;             // input backends made
    std::optional<std::string> input_error;  // when set, the input factory fails with it
    Size display{1920, 1080};
    std::optional<Point> cursor;
    std::optional<std::string> clipboard;  // the host clipboard's text
    bool clipboard_refuses = false;        // write_text gives false
    // Recorded: "move X Y", "button B down|up", "wheel H V", "key K down|up", "release_all",
    // where K is a named key's name ("Shift"), "F1".."F12" or the character in UTF-8.
    std::vector<std::string> input_calls;
    // What is down now, as the desktop sees it: "key K" and "button B", in press order. A press
    // of what is down already changes nothing; release_all lets go of everything.
    std::vector<std::string> held;
    std::size_t captures = 0;
    std::vector<bool> window_minimised;  // each call to minimise (true) or restore (false)

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return input_calls;
    }
    std::vector<std::string> held_now() {
        std::lock_guard lock(mutex);
        return held;
    }
};

inline std::string fake_key_name(const KeyCode& key) {
    if (const auto* named = std::get_if<NamedKey>(&key)) {
        static constexpr const char* kNames[] = {
            "Alt",    "Backspace",  "CapsLock", "Control",   "Delete", "ArrowDown", "End",
            "Escape", "Home",       "Insert",   "ArrowLeft", "Meta",   "PageDown",  "PageUp",
            "Enter",  "ArrowRight", "Shift",    "Space",     "Tab",    "ArrowUp"};
        return kNames[static_cast<int>(*named)];
    }
    if (const auto* f = std::get_if<FunctionKey>(&key)) {
        return "F" + std::to_string(f->number);
    }
    std::string out;
    append_utf8(out, std::get<char32_t>(key));
    return out;
}

// Whether what was made on the display's server of `generation` is lost. Under the mutex.
inline bool fake_display_lost(const FakeDesktop& desktop, std::size_t generation) {
    return desktop.display_gone || desktop.display_generation != generation;
}

// The display's server that something made now is made on.
inline std::size_t fake_display_generation(FakeDesktop& desktop) {
    std::lock_guard lock(desktop.mutex);
    return desktop.display_generation;
}

class FakeCapturer final : public Capturer {
  public:
    explicit FakeCapturer(std::shared_ptr<FakeDesktop> desktop)
        : desktop_(std::move(desktop)), generation_(fake_display_generation(*desktop_)) {}

    Result<Frame> capture() override {
        std::lock_guard lock(desktop_->mutex);
        if (fake_display_lost(*desktop_, generation_)) {
            return Error("connexion au serveur X perdue");
        }
        if (desktop_->capture_error) {
            return Error(*desktop_->capture_error);
        }
        ++desktop_->captures;
        return desktop_->frame;
    }

    bool display_lost() const override {
        std::lock_guard lock(desktop_->mutex);
        return fake_display_lost(*desktop_, generation_);
    }

  private:
    std::shared_ptr<FakeDesktop> desktop_;
    std::size_t generation_;
};

class FakeInputBackend final : public InputBackend {
  public:
    explicit FakeInputBackend(std::shared_ptr<FakeDesktop> desktop)
        : desktop_(std::move(desktop)), generation_(fake_display_generation(*desktop_)) {}

    Size display_size() override {
        std::lock_guard lock(desktop_->mutex);
        return desktop_->display;
    }
    Rect target_rect() override {
        if (target_) {
            return *target_;
        }
        Size s = display_size();
        return {0, 0, s.width, s.height};
    }
    void set_target_rect(Rect r) override { target_ = r; }
    std::optional<Point> cursor_position() override {
        std::lock_guard lock(desktop_->mutex);
        return desktop_->cursor;
    }
    void move_to(std::int32_t x, std::int32_t y) override {
        record("move " + std::to_string(x) + " " + std::to_string(y));
    }
    void button(std::uint8_t b, bool pressed) override {
        record("button " + std::to_string(b) + (pressed ? " down" : " up"));
        hold("button " + std::to_string(b), pressed);
    }
    void wheel(std::int32_t h, std::int32_t v) override {
        record("wheel " + std::to_string(h) + " " + std::to_string(v));
    }
    void key(const KeyCode& k, bool pressed) override {
        record("key " + fake_key_name(k) + (pressed ? " down" : " up"));
        hold("key " + fake_key_name(k), pressed);
    }
    void release_all() override {
        record("release_all");
        std::lock_guard lock(desktop_->mutex);
        desktop_->held.clear();
    }
    bool display_lost() override {
        std::lock_guard lock(desktop_->mutex);
        return fake_display_lost(*desktop_, generation_);
    }

  private:
    void hold(const std::string& what, bool pressed) {
        std::lock_guard lock(desktop_->mutex);
        auto& held = desktop_->held;
        auto it = std::find(held.begin(), held.end(), what);
        if (pressed && it == held.end()) {
            held.push_back(what);
        } else if (!pressed && it != held.end()) {
            held.erase(it);
        }
    }

    void record(std::string call) {
        std::lock_guard lock(desktop_->mutex);
        desktop_->input_calls.push_back(std::move(call));
    }

    std::shared_ptr<FakeDesktop> desktop_;
    std::size_t generation_;
    std::optional<Rect> target_;
};

class FakeClipboard final : public ClipboardBackend {
  public:
    explicit FakeClipboard(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}

    std::optional<std::string> read_text() override {
        std::lock_guard lock(desktop_->mutex);
        return desktop_->clipboard;
    }
    bool write_text(std::string_view text) override {
        std::lock_guard lock(desktop_->mutex);
        if (desktop_->clipboard_refuses || text.size() > kClipboardTextMax) {
            return false;
        }
        desktop_->clipboard = std::string(text);
        return true;
    }

  private:
    std::shared_ptr<FakeDesktop> desktop_;
};

// The platform operations over a fake desktop, as default_platform gives the real ones.
inline PlatformFunctions fake_platform(std::shared_ptr<FakeDesktop> desktop) {
    PlatformFunctions f;
    f.screens = [desktop] {
        std::lock_guard lock(desktop->mutex);
        return desktop->screens;
    };
    f.capturer = [desktop](std::size_t index) -> Result<std::unique_ptr<Capturer>> {
        {
            std::lock_guard lock(desktop->mutex);
            if (index >= desktop->screens.size()) {
                return Error("écran " + std::to_string(index) + " introuvable");
            }
        }
        return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(desktop));
    };
    f.input_factory = [desktop]() -> Result<std::unique_ptr<InputBackend>> {
        {
            std::lock_guard lock(desktop->mutex);
            if (desktop->input_error) {
                return Error(*desktop->input_error);
            }
            ++desktop->inputs_made;
        }
        return std::unique_ptr<InputBackend>(std::make_unique<FakeInputBackend>(desktop));
    };
    f.clipboard_factory = [desktop]() -> std::unique_ptr<ClipboardBackend> {
        return std::make_unique<FakeClipboard>(desktop);
    };
    f.minimise_window = [desktop](bool minimise) {
        std::lock_guard lock(desktop->mutex);
        desktop->window_minimised.push_back(minimise);
    };
    return f;
}

}  // namespace vz
