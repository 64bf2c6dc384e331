// Every reader of outside JSON, fed deep and duplicate-heavy texts at its entry point's size limit,
// spends no more than on a flat message of the same size. The cost is counted, not timed: the
// bytes and the number of allocations made while the reader runs (this program replaces the
// global operator new to count them, counting_new.cpp), which grow with the work done and do not
// depend on the machine's load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../agent/temp_dir.hpp"
#include "../support/json_shapes.hpp"
#include "api_client.hpp"
#include "counting_new.hpp"
#include "dispatcher.hpp"
#include "fs_util.hpp"
#include "identity.hpp"
#include "network/messages.hpp"
#include "network/webrtc.hpp"
#include "runtime.hpp"
#include "session/messages.hpp"
#include "settings_file.hpp"
#include "ui/local_page.hpp"

namespace vz {
namespace {

using test::deep_arrays_around_repeats;
using test::flat_members;
using test::nested_objects_around_repeats;
using test::repeats_at_every_level;

struct Cost {
    std::size_t bytes = 0;
    std::size_t allocations = 0;
};

Cost cost_of(const std::function<void()>& read) {
    const test::AllocationCount before = test::allocations_so_far();
    read();
    const test::AllocationCount after = test::allocations_so_far();
    return {after.bytes - before.bytes, after.count - before.count};
}

// ---- Shapes: each an object that starts with a real message's members and is filled up to
// exactly `size` bytes.

// {<members>,"z":<filler>} of `size` bytes, the filler made by fill(room).
std::string message(std::string_view members, std::size_t size,
                    const std::function<std::string(std::size_t)>& fill) {
    std::string head = "{" + std::string(members) + ",\"z\":";
    return head + fill(size - head.size() - 1) + "}";
}

// Every distinct key twice, in the outermost object itself: the one whose repeats are listed.
std::string pairs_in_outermost(std::string_view members, std::size_t size) {
    std::string out = "{" + std::string(members);
    for (std::size_t i = 0;; ++i) {
        std::string pair = ",\"p" + std::to_string(i) + "\":0,\"p" + std::to_string(i) + "\":0";
        if (out.size() + pair.size() + 1 > size) {
            break;
        }
        out += pair;
    }
    out.append(size - 1 - out.size(), ' ');
    return out + "}";
}

// ---- The local page: one POST on a connection of its own, read until the server closes.

std::string post(const UiShared& ui, const std::string& path, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ui.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui.port) +
            "\r\nX-Token: " + ui.token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        std::string_view rest = request;
        while (!rest.empty()) {
            ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

struct Reader {
    const char* name;
    std::size_t size_limit;    // the most its entry point lets through
    std::string_view members;  // those of a real message, first in every text
    std::function<void(const std::string&)> read;
};

TEST(OutsideJson, HostileShapesCostNoMoreThanAFlatMessageOfTheSameSize) {
    Runtime runtime(1);
    auto [sender, receiver] = make_channel<AgentCommand>();
    auto page = start_web_ui(runtime.executor(),
                             new_agent_status("dev_0011223344556677", "Poste", "ab", ""),
                             std::move(sender));
    ASSERT_TRUE(page.ok());
    const UiRef ui = std::move(page).value();
    test::TempDir dir;
    const KeyProtector keys(dir / "settings.key");
    const auto settings = dir / "config.json";

    const Reader readers[] = {
        {"data channel, as Control", kMaxIncomingMessage, R"("t":"move","x":0,"y":0)",
         [](const std::string& text) { (void)parse_control(text); }},
        {"data channel, as Message", kMaxIncomingMessage, R"("t":"ping","id":1)",
         [](const std::string& text) { (void)parse_message(text); }},
        {"server message", 1024 * 1024, R"("type":"error","detail":"x")",
         [](const std::string& text) { (void)deserialize_server_message(text); }},
        {"ICE candidate", 1024 * 1024, R"("candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host")",
         [](const std::string& text) { (void)parse_ice_candidate_init(text); }},
        {"local page body", kLocalPageBodyLimit, R"("mouse":true,"keyboard":true)",
         [&](const std::string& text) {
             EXPECT_TRUE(post(*ui, "/api/allow", text).starts_with("HTTP/1.1 "));
         }},
        {"settings file", kFileSizeLimit, R"("mode":"host")",
         [&](const std::string& text) {
             test::write_text(settings, text);
             (void)load_settings_file(settings, keys);
         }},
        {"agent configuration", kFileSizeLimit,
         R"("device_id":"dev_0011223344556677","name":"Poste","seed":"AAAA")",
         [](const std::string& text) { (void)config_from_json_text(text); }},
        {"API answer", kApiMaxBody, R"("detail":"x")",
         [](const std::string& text) { (void)api_answer(200, text); }},
        {"bridge arguments", 1024 * 1024, R"("mode":"host")",
         [](const std::string& text) { (void)read_call_args(text); }},
    };
    struct Shape {
        const char* name;
        std::function<std::string(const Reader&)> make;
    };
    const Shape shapes[] = {
        {"deep arrays around repeated keys",
         [](const Reader& r) {
             return message(r.members, r.size_limit, deep_arrays_around_repeats);
         }},
        {"nested objects around repeated keys",
         [](const Reader& r) {
             return message(r.members, r.size_limit, nested_objects_around_repeats);
         }},
        {"repeated keys at every level",
         [](const Reader& r) { return message(r.members, r.size_limit, repeats_at_every_level); }},
        {"distinct keys each twice",
         [](const Reader& r) { return pairs_in_outermost(r.members, r.size_limit); }},
    };
    for (const Reader& reader : readers) {
        const std::string flat = message(reader.members, reader.size_limit, flat_members);
        ASSERT_EQ(flat.size(), reader.size_limit);
        const Cost base = cost_of([&] { reader.read(flat); });
        for (const Shape& shape : shapes) {
            const std::string text = shape.make(reader);
            ASSERT_EQ(text.size(), reader.size_limit) << shape.name;
            const Cost cost = cost_of([&] { reader.read(text); });
            EXPECT_LE(cost.bytes, 2 * base.bytes)
                << reader.name << ", " << shape.name << ": " << cost.bytes << " bytes against "
                << base.bytes << " for the flat message";
            EXPECT_LE(cost.allocations, 2 * base.allocations)
                << reader.name << ", " << shape.name << ": " << cost.allocations
                << " allocations against " << base.allocations << " for the flat message";
        }
    }
}

}  // namespace
}  // namespace vz
