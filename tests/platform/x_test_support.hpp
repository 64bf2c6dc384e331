// Helpers for the X11 tests: the test's own X client, waiting for events with a deadline, child
// processes (xclip, a private Xvfb) that are always stopped again.
#pragma once

// GoogleTest before Xlib, which defines None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/x11/xlib_handle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vz::test {

using Clock = std::chrono::steady_clock;
constexpr auto kEventWait = std::chrono::seconds(5);

#define VZ_SKIP_WITHOUT_DISPLAY()                           \
    do {                                                    \
        if (std::getenv("DISPLAY") == nullptr) {            \
            GTEST_SKIP() << "no X display (DISPLAY unset)"; \
        }                                                   \
    } while (0)

// Waits for an event of the test's client that matches; nothing after the deadline.
inline std::optional<XEvent> wait_event(Display* d, const std::function<bool(const XEvent&)>& match,
                                        std::chrono::milliseconds limit = kEventWait) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (match(e)) {
                return e;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

// Polls a condition until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kEventWait) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A child process with its standard input and output on pipes. Killed and reaped when dropped.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Child() {
        close_stdin();
        if (stdout_ >= 0) {
            close(stdout_);
        }
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    void write_stdin(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(stdin_, data.data() + done, data.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void close_stdin() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
    }

    // Everything the child writes until it closes its output, within the limit; then its exit
    // status (nothing when it had to be killed).
    std::optional<int> read_all(std::string& out, std::chrono::milliseconds limit = kEventWait) {
        auto deadline = Clock::now() + limit;
        char buf[65536];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }

    // Reads the child's output until it holds `text`; false when it ends or the limit passes first.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = kEventWait) {
        auto deadline = Clock::now() + limit;
        std::string seen;
        char buf[4096];
        while (seen.find(text) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) {
                return false;
            }
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    int stdout_fd() const { return stdout_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
};

// The devices whose events XTest injects: what the agent presses is down on these.
inline constexpr const char* kXTestKeyboard = "Virtual core XTEST keyboard";
inline constexpr const char* kXTestPointer = "Virtual core XTEST pointer";

// An input device of the test's display, opened by name: "Xvfb keyboard" stands for the local
// user's keyboard, kXTestKeyboard is the one the agent's XTest events come from. (Link Xi and
// Xtst to use it.)
class InputDevice {
  public:
    InputDevice(Display* d, const char* name) : d_(d) {
        int n = 0;
        XDeviceInfo* list = XListInputDevices(d, &n);
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(list[i].name, name) == 0) {
                dev_ = XOpenDevice(d, list[i].id);
            }
        }
        XFreeDeviceList(list);
    }
    ~InputDevice() {
        if (dev_) {
            XCloseDevice(d_, dev_);
        }
    }
    InputDevice(const InputDevice&) = delete;
    InputDevice& operator=(const InputDevice&) = delete;
    explicit operator bool() const { return dev_ != nullptr; }

    // Presses or releases the key of a keysym on this device.
    void key(KeySym sym, bool down) {
        XTestFakeDeviceKeyEvent(d_, dev_, XKeysymToKeycode(d_, sym), down ? True : False, nullptr,
                                0, CurrentTime);
        XSync(d_, False);
    }

    // The keycodes, or the buttons, this device holds down.
    std::vector<int> keys_down() { return down(KeyClass); }
    std::vector<int> buttons_down() { return down(ButtonClass); }

  private:
    std::vector<int> down(int of_class) {
        std::vector<int> out;
        XDeviceState* state = dev_ ? XQueryDeviceState(d_, dev_) : nullptr;
        if (!state) {
            return out;
        }
        auto* cls = state->data;
        for (int i = 0; i < state->num_classes; ++i) {
            const unsigned char* bits = nullptr;
            int count = 0;
            if (cls->c_class == of_class && of_class == KeyClass) {
                // A bit per keycode, 0 to 255: num_keys counts from the device's first keycode.
                auto* keys = reinterpret_cast<XKeyState*>(cls);
                bits = reinterpret_cast<const unsigned char*>(keys->keys);
                count = static_cast<int>(sizeof keys->keys * 8);
            } else if (cls->c_class == of_class && of_class == ButtonClass) {
                auto* buttons = reinterpret_cast<XButtonState*>(cls);
                bits = reinterpret_cast<const unsigned char*>(buttons->buttons);
                count = buttons->num_buttons;
            }
            for (int k = 0; bits && k < count; ++k) {
                if (bits[k / 8] & (1 << (k % 8))) {
                    out.push_back(k);
                }
            }
            cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
        }
        XFreeDeviceState(state);
        return out;
    }

    Display* d_;
    XDevice* dev_ = nullptr;
};

// Whether the server repeats keys held down (its global auto-repeat), as any client reads it.
inline bool server_repeats(Display* d) {
    XKeyboardState state{};
    XGetKeyboardControl(d, &state);
    return state.global_auto_repeat == AutoRepeatModeOn;
}

// The keycodes down on the server, all keyboards together.
inline std::vector<int> keys_down(Display* d) {
    std::array<char, 32> keys{};
    XQueryKeymap(d, keys.data());
    std::vector<int> down;
    for (int k = 0; k < 256; ++k) {
        if (keys[static_cast<std::size_t>(k / 8)] & (1 << (k % 8))) {
            down.push_back(k);
        }
    }
    return down;
}

// Runs a command to its end and gives what it printed; nothing when it failed or hung.
inline std::optional<std::string> run_output(const std::vector<std::string>& args) {
    Child child(args);
    child.close_stdin();
    std::string out;
    auto status = child.read_all(out);
    if (!status || *status != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace vz::test
