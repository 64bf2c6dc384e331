// A scripted TCP server for the agent's tests: just enough HTTP and WebSocket (RFC 6455) to play a
// silent, slow or hostile rendezvous server at any step of the link, byte for byte.
//
// Each accepted connection runs the script on a thread of its own. Destroying the server ends
// every connection (reads and waits return at once) and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vz::test {

class RawServer;

class RawConnection {
  public:
    RawConnection(RawServer& server, int fd) : server_(server), fd_(fd) {}

    // Reads until `end` has been read (appended to `out`); false at the end of the stream or
    // when the server stops.
    bool read_until(std::string_view end, std::string& out);
    bool read_exact(std::size_t n, std::string& out);
    bool write(std::string_view bytes);

    // The request line and headers of the next HTTP request.
    std::optional<std::string> read_request();
    // Answers a WebSocket upgrade request with 101 and the right Sec-WebSocket-Accept.
    bool accept_upgrade(const std::string& request);

    // One unmasked server frame.
    bool send_frame(unsigned opcode, std::string_view payload);
    bool send_text(std::string_view payload) { return send_frame(1, payload); }
    // The next text message from the client (unmasked), passing over pongs and binary data;
    // nothing when the client closes. Pings are answered unless `answer_pings` is false.
    std::optional<std::string> read_text(bool answer_pings = true);

    // Waits, saying nothing, until the server stops.
    void hold();
    RawServer& server() { return server_; }
    int index = 0;  // 1 for the server's first connection

  private:
    bool fill(std::size_t n);

    RawServer& server_;
    int fd_;
    std::string buffer_;  // read but not yet used
};

class RawServer {
  public:
    using Script = std::function<void(RawConnection&)>;

    explicit RawServer(Script script);  // listening on 127.0.0.1 (a port of the system's choice)
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // What the scripts tell the test, and a wait for it.
    void note(const std::string& what);
    bool wait_note(const std::string& what,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    bool stopping() const;
    void wait_stop() const;

  private:
    void accept_loop();

    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::string> notes_;
    std::vector<int> fds_;
    std::list<std::thread> threads_;
    std::thread acceptor_;
};

// A listener that never accepts, its queue filled: a TCP connection to it stays in SYN_SENT.
class FullBacklog {
  public:
    FullBacklog();
    ~FullBacklog();
    std::uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// True when a TCP connection to 127.0.0.1:port is waiting for its SYN to be answered.
bool syn_sent_to(std::uint16_t port);

// The test process's peak resident memory (VmHWM) in KiB, and a reset of that peak.
long peak_rss_kib();
void reset_peak_rss();

}  // namespace vz::test
