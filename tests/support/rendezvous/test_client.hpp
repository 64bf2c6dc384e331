// A small blocking client for tests that speak to the stand-in (or to any server on loopback)
// without an agent: one HTTP request at a time, and a WebSocket that reads with a deadline.
// Addresses are "http://HOST:PORT" or "https://HOST:PORT"; https verifies the server's chain with
// the system's CA store (SSL_CERT_FILE, as the agent does) and the host name.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vz::standin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    int status = 0;
    std::string body;
    std::string content_type;
};

// Throws std::runtime_error when no complete answer comes (connection, TLS or transport failure,
// or the limit passed).
HttpAnswer http_request(const std::string& base_url, const std::string& method,
                        const std::string& target, const std::string& body = "",
                        const HeaderList& headers = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

class WsClient {
  public:
    enum class Kind {
        Text,
        Binary,
        Closed,   // the server sent a close frame
        Failed,   // the link broke without a close frame (end of stream, reset, TLS failure)
        Timeout,  // nothing within the limit; the link is then dropped
    };
    struct Event {
        Kind kind = Kind::Failed;
        std::string data;  // the message, or the error's text for Failed
    };

    // Connects and asks for the upgrade; status() tells how the server answered. Throws
    // std::runtime_error when there is no answer at all.
    WsClient(const std::string& base_url, const std::string& target, const HeaderList& headers,
             std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    int status() const;  // 101 when the link is open, else the server's HTTP status
    bool is_open() const;
    int pings() const;  // WebSocket pings received so far (answered automatically)

    bool send(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    Event next(std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vz::standin
