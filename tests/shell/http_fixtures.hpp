// Small loopback servers for the client's tests, on plain POSIX sockets: a listener that never
// accepts (a server that hangs, or that must see no connection at all), and a one-request server
// that hands the request to the test and answers with a raw text, at once or when released.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vz::test {

class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("test listener");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int fd() const { return fd_; }
    // Connections made so far and not taken: the kernel completes them without an accept.
    int pending_connections() {
        int count = 0;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) {
                return count;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return count;
            }
            ++count;
            ::close(c);
        }
    }
    // Ends the connections waiting in the queue (their clients see a reset).
    void close() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class OneShotServer {
  public:
    explicit OneShotServer(std::string answer, bool hold = false)
        : answer_(std::move(answer)), released_(release_.get_future().share()) {
        request_ = got_.get_future();
        if (!hold) {
            release();
        }
        ::fcntl(listener_.fd(), F_SETFL, O_NONBLOCK);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        release();
        stop_ = true;
        thread_.join();
    }

    std::string url() const { return listener_.url(); }
    std::uint16_t port() const { return listener_.port(); }
    // The request as it came (head and body).
    std::future<std::string>& request() { return request_; }
    void release() {
        std::call_once(released_once_, [this] { release_.set_value(); });
    }

  private:
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                return true;
            }
        }
        return false;
    }

    void serve() {
        if (!wait_readable(listener_.fd())) {
            return;
        }
        int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            return;
        }
        std::string text;
        std::size_t want = std::string::npos;
        char buffer[4096];
        while (text.size() < want && wait_readable(c)) {
            ssize_t n = ::read(c, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            auto end = text.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                auto at = text.find("Content-Length: ");
                if (at != std::string::npos && at < end) {
                    length = std::stoul(text.substr(at + 16));
                }
                want = end + 4 + length;
            }
        }
        got_.set_value(text);
        released_.wait();  // the destructor releases too
        [[maybe_unused]] auto n = ::write(c, answer_.data(), answer_.size());
        ::close(c);
    }

    Listener listener_;
    std::string answer_;
    std::promise<std::string> got_;
    std::future<std::string> request_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::once_flag released_once_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A raw HTTP answer with its Content-Length.
inline std::string http_answer(int status, const std::string& body,
                               const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace vz::test
