// A program that a test runs: its standard output and error come back as lines, its standard
// input takes lines, and it is stopped (SIGTERM, then SIGKILL) and reaped when the test is done.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller.hpp"

extern char** environ;

namespace vz::test {

class ChildProcess {
  public:
    explicit ChildProcess(std::vector<std::string> args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        if (rc != 0) {
            close(out[0]);
            close(input_);
            throw std::runtime_error("cannot start " + args[0]);
        }
        reader_ = std::jthread([this, fd = out[0]](std::stop_token stop) { read_lines(fd, stop); });
    }

    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!wait_exit(std::chrono::seconds(10))) {
                kill(pid_, SIGKILL);
                wait_exit(std::chrono::seconds(10));
            }
        }
        if (input_ >= 0) {
            close(input_);
        }
    }

    // Writes one line on the program's standard input.
    void send_line(const std::string& line) {
        std::string text = line + "\n";
        [[maybe_unused]] auto n = write(input_, text.data(), text.size());
    }

    // The first line (from the start) that matches the pattern; its first group when it has one.
    std::optional<std::string> wait_line(
        const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const std::regex re(pattern);
        std::optional<std::string> found;
        lines_.wait_for(limit, [&](const auto& lines) {
            for (const auto& line : lines) {
                std::smatch m;
                if (std::regex_search(line, m, re)) {
                    found = m.size() > 1 ? m[1].str() : m[0].str();
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Everything the program wrote so far, one line each.
    std::string output() const {
        std::string text;
        for (const auto& line : lines_.snapshot()) {
            text += line + "\n";
        }
        return text;
    }

    void signal(int sig) { kill(pid_, sig); }

    // The exit status once the program ended within the limit; nullopt otherwise (or when it was
    // ended by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (pid_ <= 0) {
            return std::nullopt;
        }
        // The process's descriptor becomes readable when it ends.
        int process = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (process >= 0) {
            pollfd p{process, POLLIN, 0};
            poll(&p, 1, static_cast<int>(limit.count()));
            close(process);
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) {
            return std::nullopt;
        }
        pid_ = -1;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }

  private:
    void read_lines(int fd, std::stop_token stop) {
        std::string pending;
        char buffer[4096];
        while (!stop.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                lines_.push(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (!pending.empty()) {
            lines_.push(pending);
        }
        close(fd);
    }

    pid_t pid_ = -1;
    int input_ = -1;
    WaitQueue<std::string> lines_;
    std::jthread reader_;
};

}  // namespace vz::test
