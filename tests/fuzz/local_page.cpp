// The stand-alone agent's local page as a browser or a hostile site reaches it: the bytes of one
// connection go to the real server on loopback. In the input, "@T" stands for the page's token
// and "@P" for its port, so that the fuzzer can also reach what lies behind the guard.
// Whatever arrives, no command is queued and no state is answered unless the request carried the
// token and named this server in its Host header, and nothing but a refusal is answered to a
// request without that Host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <cerrno>
#include <string>

#include "fuzz_check.hpp"
#include "runtime.hpp"
#include "text.hpp"
#include "ui/local_page.hpp"

namespace {

using namespace vz;

constexpr const char* kDeviceId = "dev_0011223344556677";

struct Page {
    Runtime runtime{1};
    std::optional<CommandReceiver> commands;
    UiRef ui;

    Page() {
        auto [sender, receiver] = make_channel<AgentCommand>();
        commands.emplace(std::move(receiver));
        HttpServerLimits limits;
        limits.read_limit = std::chrono::seconds(5);
        auto started =
            start_web_ui(runtime.executor(), new_agent_status(kDeviceId, "Poste", "ab", ""),
                         std::move(sender), limits);
        fuzz::check(started.ok(), "local page not started");
        ui = std::move(started).value();
    }
};

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Sends the bytes on one connection, ends the sending side, and gives all that the server
// answered until it closed.
std::string send_and_read(std::uint16_t port, std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz::check(fd >= 0, "no socket");
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fuzz::check(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
                "no connection");
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the server refused the rest and closed
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[65536];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    // A reset is an end as good as any; only a server that keeps the connection open is a fault.
    fuzz::check(n == 0 || errno != EAGAIN, "the server kept a finished connection open");
    ::close(fd);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Page page;
    const std::string port = std::to_string(page.ui->port);
    std::string request = replace_all(std::string(fuzz::as_text(data, size)), "@T", page.ui->token);
    request = replace_all(std::move(request), "@P", port);

    const std::string lower = lower_ascii(request);
    const bool named = lower.find("127.0.0.1:" + port) != std::string::npos ||
                       lower.find("localhost:" + port) != std::string::npos;
    const bool token = named && lower.find("x-token") != std::string::npos &&
                       request.find(page.ui->token) != std::string::npos;

    const std::string answer = send_and_read(page.ui->port, request);
    bool queued = false;
    while (page.commands->try_receive()) {
        queued = true;
    }
    fuzz::check(token || !queued, "a command queued without the token");
    fuzz::check(token || answer.find(kDeviceId) == std::string::npos,
                "the state answered without the token");
    fuzz::check(named || answer.find("HTTP/1.1 2") == std::string::npos,
                "an answer to a request that does not name this server");
    return 0;
}
