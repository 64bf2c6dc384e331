#include "zenity_dialog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace vz {

namespace {

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

// One running dialog process. A thread of its own waits for it; closing the dialog ends the
// process and waits for that thread.
class ZenityDialog final : public ConsentDialog {
  public:
    ZenityDialog(pid_t pid, std::function<void(bool)> answer)
        : pid_(pid), waiter_([this, answer = std::move(answer)] { wait(answer); }) {}

    ~ZenityDialog() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            // The process is not reaped before exited_ is set, so its pid cannot be reused yet.
            if (!exited_) {
                ::kill(pid_, SIGTERM);
            }
        }
        waiter_.join();
    }

  private:
    void wait(const std::function<void(bool)>& answer) {
        siginfo_t info{};
        int rc = 0;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        bool closing = false;
        {
            std::lock_guard lock(mutex_);
            exited_ = true;
            closing = closing_;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (!closing) {
            try {
                answer(rc == 0 && info.si_code == CLD_EXITED && info.si_status == 0);
            } catch (...) {
                // The answer is lost; the request stays pending until it expires.
            }
        }
    }

    const pid_t pid_;
    std::mutex mutex_;
    bool exited_ = false;
    bool closing_ = false;
    std::thread waiter_;  // last: it starts once the members above exist
};

// Starts the dialog process: its standard streams on /dev/null, no other descriptor of the agent
// (a socket it held would outlive its closing here), default signal handling and an empty signal
// mask (the agent blocks SIGINT and SIGTERM in every thread). -1 when it cannot start.
pid_t spawn_dialog(const std::string& program, const ConsentPrompt& prompt) {
    // The buttons are named here: zenity's own names follow the locale of the session.
    std::vector<std::string> args = {
        program,   "--question",   "--no-markup", "--ok-label=Oui", "--cancel-label=Non",
        "--title", prompt.caption, "--text",      prompt.text};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                         fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

ConsentDialogOpener zenity_consent_dialog(std::string program) {
    return [program = std::move(program)](
               const ConsentPrompt& prompt,
               std::function<void(bool)> answer) -> std::unique_ptr<ConsentDialog> {
        if (!has_display()) {
            return nullptr;
        }
        pid_t pid = spawn_dialog(program, prompt);
        if (pid < 0) {
            return nullptr;
        }
        try {
            return std::make_unique<ZenityDialog>(pid, std::move(answer));
        } catch (...) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            return nullptr;
        }
    };
}

}  // namespace vz
