// The local page's poll (GET /api/state?v=1 on a new connection, as the page's fetch may) while
// another local process holds 0, 70 and 250 connections open without finishing their header and
// opens again each one the server closes: the median and the slowest of 20 polls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "held_connections.hpp"
#include "runtime.hpp"
#include "ui/local_page.hpp"

namespace {

using namespace vz;
using namespace std::chrono_literals;

// One poll in milliseconds; -1 when it got no answer within 30 s.
double one_poll(const UiShared& ui) {
    const auto start = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ui.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request =
        "GET /api/state?v=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui.port) +
        "\r\nX-Token: " + ui.token + "\r\nConnection: close\r\n\r\n";
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char head[12];
        answered = ::recv(fd, head, sizeof head, MSG_WAITALL) == sizeof head &&
                   std::string(head + 9, 3) == "200";
    }
    ::close(fd);
    if (!answered) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main() {
    Runtime runtime(1);
    auto [sender, receiver] = make_channel<AgentCommand>();
    auto ui = start_web_ui(runtime.executor(),
                           new_agent_status("dev_0011223344556677", "Poste", "abcd", ""),
                           std::move(sender));
    if (!ui) {
        std::fprintf(stderr, "bench-local-page: %s\n", ui.error().text().c_str());
        return 1;
    }
    int failed = 0;
    for (std::size_t held : {0u, 70u, 250u}) {
        test::HeldConnections holder((*ui)->port, held);
        test::eventually([&] { return holder.begun() >= held; }, 30s);
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
            double ms = one_poll(**ui);
            failed += ms < 0 ? 1 : 0;
            times.push_back(ms < 0 ? 30000 : ms);
        }
        std::sort(times.begin(), times.end());
        std::printf("local_page_poll_median_held_%zu %.1f ms\n", held, times[times.size() / 2]);
        std::printf("local_page_poll_max_held_%zu %.1f ms\n", held, times.back());
    }
    return failed == 0 ? 0 : 1;
}
