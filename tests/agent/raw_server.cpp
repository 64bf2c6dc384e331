/*
 * Plays a WebSocket server at byte level on the loopback interface, so that a test decides what
 * its peer sends and when. RawServer accepts connections on one thread and runs the test's script
 * for each on a thread of its own; the script reads the request, accepts the upgrade and then
 * exchanges frames. Notes, descriptors and the stop flag are shared under one mutex, and a
 * condition variable wakes those waiting for a note or the stop. The rest provides a listener
 * whose queue is full and reads connection states and peak memory from /proc.
 */
#include "raw_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vz::test {

namespace {

// The port in addr is zero, so the kernel picks a free one, and getsockname reads it back. The
// caller owns the returned descriptor.
int listen_on_loopback(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("test listener: " + std::string(std::strerror(errno)));
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::string header_value(const std::string& request, std::string_view name) {
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The name has to be given in lower case. The leading line break keeps it from matching inside
    // another header, and the value is cut from the original request because a Base64 key is
    // case-sensitive.
    auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) {
        return "";
    }
    at += name.size() + 3;
    auto end = request.find("\r\n", at);
    std::string value = request.substr(at, end - at);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

}  // namespace

// ---- connection ----

bool RawConnection::fill(std::size_t n) {
    char chunk[65536];
    // recv may deliver more than n bytes; the surplus stays in buffer_ for the next read. End of
    // stream and errors both give false and keep what has arrived.
    while (buffer_.size() < n) {
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

bool RawConnection::read_until(std::string_view end, std::string& out) {
    for (;;) {
        if (auto at = buffer_.find(end); at != std::string::npos) {
            out.append(buffer_, 0, at + end.size());
            buffer_.erase(0, at + end.size());
            return true;
        }
        // Asking for one byte more than is buffered forces a recv. The search then starts over, so
        // an end mark split across two reads is found.
        if (!fill(buffer_.size() + 1)) {
            return false;
        }
    }
}

bool RawConnection::read_exact(std::size_t n, std::string& out) {
    if (!fill(n)) {
        return false;
    }
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
}

bool RawConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would kill the test process.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<std::string> RawConnection::read_request() {
    std::string head;
    if (!read_until("\r\n\r\n", head)) {
        return std::nullopt;
    }
    return head;
}

bool RawConnection::accept_upgrade(const std::string& request) {
    std::string key =
        header_value(request, "sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The length macro includes the final NUL, 29 bytes for a 20-byte digest, so the array can be
    // appended as a C string.
    char accept[sodium_base64_ENCODED_LEN(SHA_DIGEST_LENGTH, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(accept, sizeof accept, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return write(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                 "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
}

// Sends one unmasked frame with the final bit set, as a server does. Lengths from 126 on go
// big-endian into extra bytes: 300 is written as 126, 0x01, 0x2C.
bool RawConnection::send_frame(unsigned opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((payload.size() >> shift) & 0xFF);
        }
    }
    return write(frame) && write(payload);
}

std::optional<std::string> RawConnection::read_text(bool answer_pings) {
    for (;;) {
        std::string head;
        if (!read_exact(2, head)) {
            return std::nullopt;
        }
        unsigned opcode = static_cast<unsigned char>(head[0]) & 0x0F;
        std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
        bool masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
        std::string extra;
        if (length >= 126) {
            std::size_t bytes = length == 126 ? 2 : 8;
            if (!read_exact(bytes, extra)) {
                return std::nullopt;
            }
            // The marker 126 or 127 has to be cleared before the real length is built up: 0x01,
            // 0x2C gives 1 * 256 + 44 = 300.
            length = 0;
            for (unsigned char c : extra) {
                length = (length << 8) | c;
            }
        }
        std::string mask, payload;
        if ((masked && !read_exact(4, mask)) || !read_exact(length, payload)) {
            return std::nullopt;
        }
        for (std::size_t i = 0; masked && i < payload.size(); ++i) {
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        }
        switch (opcode) {
            case 1:
                return payload;
            case 8:
                return std::nullopt;
            case 9:
                // A pong carries the payload of its ping. With answer_pings false the script stays
                // silent, as a stalled server would.
                if (answer_pings && !send_frame(10, payload)) {
                    return std::nullopt;
                }
                break;
            default:
                break;  // pong, binary
        }
    }
}

void RawConnection::hold() {
    // Returning from the script shuts the connection down, so this keeps it open until the server
    // is destroyed.
    server_.wait_stop();
}

// ---- server ----

RawServer::RawServer(Script script) : script_(std::move(script)) {
    listen_fd_ = listen_on_loopback(16, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
    {
        // accept_loop takes the same mutex before it stores a descriptor, so a new connection is
        // either in fds_ and shut down here, or sees stopping_ and is closed there.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        for (int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    changed_.notify_all();
    // The acceptor goes first, since it adds to threads_. The mutex is already released, as the
    // threads may need it to finish, and descriptors are closed only after the joins so that no
    // running script uses a reused number.
    acceptor_.join();
    for (auto& t : threads_) {
        t.join();
    }
    for (int fd : fds_) {
        ::close(fd);
    }
    ::close(listen_fd_);
}

void RawServer::accept_loop() {
    for (int index = 1;; ++index) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        fds_.push_back(fd);
        threads_.emplace_back([this, fd, index] {
            RawConnection connection(*this, fd);
            connection.index = index;
            script_(connection);
            ::shutdown(fd, SHUT_RDWR);  // the script is done with it: the peer sees the end
        });
    }
}

void RawServer::note(const std::string& what) {
    {
        std::lock_guard lock(mutex_);
        notes_.push_back(what);
    }
    changed_.notify_all();
}

// A note made before the call counts too, so a test cannot miss one by waiting late.
bool RawServer::wait_note(const std::string& what, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(notes_.begin(), notes_.end(), what) != notes_.end(); });
}

bool RawServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void RawServer::wait_stop() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
}

// ---- full backlog ----

FullBacklog::FullBacklog() {
    listen_fd_ = listen_on_loopback(0, port_);
    // One connection fills the accept queue of a zero backlog; later SYNs go unanswered.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // The kernel completes this connection without an accept, and as none follows, its place in
    // the queue stays taken while the descriptor is open.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("test filler: " + std::string(std::strerror(errno)));
    }
    fillers_.push_back(fd);
}

FullBacklog::~FullBacklog() {
    for (int fd : fillers_) {
        ::close(fd);
    }
    ::close(listen_fd_);
}

bool syn_sent_to(std::uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    char wanted[8];
    // The table holds ports as four upper-case hex digits after the address, so 8080 is looked for
    // as 1F90 at the end of the remote field. State 02 is SYN_SENT, a connect still waiting for
    // its answer.
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 4) == wanted) {
            return true;
        }
    }
    return false;
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // stol skips the blanks after the label and stops at the unit. Without such a line the
            // result is -1.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void reset_peak_rss() {
    // Writing 5 makes Linux lower the recorded peak to the current resident size, so a later
    // peak_rss_kib() covers only what came after. The temporary stream is flushed as the statement
    // ends.
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace vz::test
