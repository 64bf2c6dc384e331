// Another local process that holds connections to a loopback server open without ever finishing a
// request's header. Each connection the server closes is opened again at once, so the server
// always sees the same number of them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

namespace vz::test {

// Once the constructor has started the thread, only that thread touches held_ until the destructor
// has joined it, so the descriptors need no lock. The counters are atomic because callers read
// them meanwhile. The thread keeps a pointer to this object, which therefore cannot be copied.
class HeldConnections {
  public:
    HeldConnections(std::uint16_t port, std::size_t count) : port_(port), held_(count) {
        for (auto& h : held_) {
            open(h);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~HeldConnections() {
        // The order matters: the thread sees stop_ after at most one poll timeout or round, and
        // only after the join can the descriptors be closed without it polling or reopening them.
        stop_ = true;
        thread_.join();
        for (auto& h : held_) {
            ::close(h.fd);
        }
    }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Connections whose first header bytes went out, since the start.
    std::size_t begun() const { return begun_; }
    // Connections the server closed and that were opened again.
    std::size_t reopened() const { return reopened_; }

  private:
    struct Held {
        int fd = -1;
        bool begun = false;
    };

    // Starts a connection without waiting for it: the socket is non-blocking, so the outcome shows
    // up later in poll. The caller closes the previous descriptor first, or it would leak.
    void open(Held& h) {
        h.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        h.begun = false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(h.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }

    void run() {
        // Stops in the middle of the Host line; without the blank line that ends a header, the
        // request stays incomplete.
        static constexpr std::string_view kHalfHeader = "GET /api/state HTTP/1.1\r\nHost: 127";
        std::vector<pollfd> fds(held_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < held_.size(); ++i) {
                // A connection waits to be writable until its bytes are out, then only for input.
                // Asking for POLLOUT after that would wake poll at once each round and spin.
                fds[i] = {held_[i].fd, static_cast<short>(held_[i].begun ? POLLIN : POLLOUT), 0};
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < held_.size(); ++i) {
                Held& h = held_[i];
                if (fds[i].revents == 0) {
                    continue;
                }
                bool lost = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
                if (!lost && !h.begun) {
                    lost = ::send(h.fd, kHalfHeader.data(), kHalfHeader.size(), MSG_NOSIGNAL) <= 0;
                    if (!lost) {
                        h.begun = true;
                        ++begun_;
                    }
                } else if (!lost) {
                    char bytes[512];
                    ssize_t n = ::recv(h.fd, bytes, sizeof bytes, 0);
                    // Zero means the server closed. Bytes it sent first, such as an error reply,
                    // are read and dropped, and the close is seen in a later round.
                    lost = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (lost) {
                    ::close(h.fd);
                    // The new connection sends its half header again and counts again in begun_:
                    // 70 held and 5 replaced make 75.
                    open(h);
                    ++reopened_;
                }
            }
        }
    }

    const std::uint16_t port_;
    std::vector<Held> held_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> begun_{0};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

}  // namespace vz::test
