// vz_link_emulator: an emulated link for the packets that the netfilter rules of this network
// namespace send to NFQUEUE queue 0 (support/with-link sets them up), for kernels without the netem
// queue discipline. Each packet is held in the kernel until its time comes (LinkModel: netem's
// delay, rate, loss and queue limit) and then let through, or dropped.
//
// Usage: vz_link_emulator --delay MS --rate MBIT --loss PCT [--limit PACKETS] [--status FILE]
//                         [--spell-rate MBIT]
// Prints "ready" once bound to the queue. With --spell-rate, SIGUSR1 starts a slow spell (the link
// sends at that rate from then on) and SIGUSR2 ends it (back to --rate). With --status, keeps in
// FILE one line of counters since the start, rewritten about every 200 ms: "packets P bytes B lost
// L overflowed O busy_ns N wait_ns W" (busy: time the link spent sending at its rate; wait: time
// packets waited beyond the fixed delay and their own sending). SIGTERM or SIGINT ends it.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>

#include "link_model.hpp"

namespace {

using vz::link::Clock;
using vz::link::LinkModel;
using vz::link::LinkSettings;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_spell = 0;

// A loopback packet's size on the link: its IP length and the 14-byte header that loopback gives
// it, as netem counts it.
constexpr std::size_t kLinkHeader = 14;

struct Held {
    std::uint32_t id;
    Clock::time_point leave;
};

struct Emulator {
    LinkSettings settings;
    std::uint64_t base_rate_bits = 0;
    std::uint64_t spell_rate_bits = 0;
    LinkModel model{LinkSettings{}};
    nfq_q_handle* queue = nullptr;
    std::deque<Held> held;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds busy{0};
    std::chrono::nanoseconds wait{0};
};

std::size_t ip_length(const unsigned char* data, int size) {
    if (size >= 20 && (data[0] >> 4) == 4) {
        return std::size_t{data[2]} << 8 | data[3];
    }
    if (size >= 40 && (data[0] >> 4) == 6) {
        return 40 + (std::size_t{data[4]} << 8 | data[5]);
    }
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

int on_packet(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* user) {
    auto& e = *static_cast<Emulator*>(user);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) {
        return 0;
    }
    const std::uint32_t id = ntohl(header->packet_id);
    unsigned char* payload = nullptr;
    const int size = nfq_get_payload(data, &payload);
    const std::size_t bytes = ip_length(payload, size) + kLinkHeader;
    const auto now = Clock::now();
    const auto leave = e.model.arrive(now, bytes);
    if (!leave) {
        nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
        return 0;
    }
    ++e.packets;
    e.bytes += bytes;
    if (e.settings.rate_bits != 0) {
        const auto sending =
            std::chrono::nanoseconds(bytes * 8 * 1000000000ull / e.settings.rate_bits);
        e.busy += sending;
        e.wait += std::max(std::chrono::nanoseconds(0), *leave - now - e.settings.delay - sending);
    }
    e.held.push_back({id, *leave});
    return 0;
}

void write_status(const std::string& path, const Emulator& e) {
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "packets " << e.packets << " bytes " << e.bytes << " lost " << e.model.lost()
            << " overflowed " << e.model.overflowed() << " busy_ns " << e.busy.count()
            << " wait_ns " << e.wait.count() << "\n";
    }
    std::rename(temp.c_str(), path.c_str());
}

bool read_args(int argc, char** argv, Emulator& e, std::string& status) {
    LinkSettings& s = e.settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (name == "--delay") {
            s.delay = std::chrono::nanoseconds(static_cast<std::int64_t>(value * 1e6));
        } else if (name == "--rate") {
            s.rate_bits = static_cast<std::uint64_t>(value * 1e6);
        } else if (name == "--loss") {
            s.loss = value / 100;
        } else if (name == "--limit") {
            s.limit = static_cast<std::size_t>(value);
        } else if (name == "--spell-rate") {
            e.spell_rate_bits = static_cast<std::uint64_t>(value * 1e6);
        } else if (name == "--status") {
            status = argv[i + 1];
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Emulator e;
    std::string status;
    if (!read_args(argc, argv, e, status)) {
        std::fprintf(stderr,
                     "usage: vz_link_emulator --delay MS --rate MBIT --loss PCT [--limit PACKETS] "
                     "[--status FILE] [--spell-rate MBIT]\n");
        return 2;
    }
    e.base_rate_bits = e.settings.rate_bits;
    e.model =
        LinkModel(e.settings, static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));

    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction spell {};
    spell.sa_handler = [](int signal) { g_spell = signal == SIGUSR1 ? 1 : 0; };
    sigaction(SIGUSR1, &spell, nullptr);
    sigaction(SIGUSR2, &spell, nullptr);

    nfq_handle* handle = nfq_open();
    if (handle == nullptr) {
        std::perror("nfq_open");
        return 1;
    }
    e.queue = nfq_create_queue(handle, 0, &on_packet, &e);
    if (e.queue == nullptr) {
        std::perror("nfq_create_queue");
        nfq_close(handle);
        return 1;
    }
    // Only the IP header is copied: the size is all the emulator needs.
    nfq_set_mode(e.queue, NFQNL_COPY_PACKET, 64);
    nfq_set_queue_maxlen(e.queue, 65536);
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 16 << 20);
    const int fd = nfq_fd(handle);
    std::printf("ready\n");
    std::fflush(stdout);

    alignas(8) char buffer[65536];
    auto next_status = Clock::now();
    while (g_stop == 0) {
        const auto now = Clock::now();
        const std::uint64_t rate = g_spell != 0 ? e.spell_rate_bits : e.base_rate_bits;
        if (rate != e.settings.rate_bits) {
            e.settings.rate_bits = rate;
            e.model.set_rate(rate);
        }
        while (!e.held.empty() && e.held.front().leave <= now) {
            nfq_set_verdict(e.queue, e.held.front().id, NF_ACCEPT, 0, nullptr);
            e.held.pop_front();
        }
        if (!status.empty() && now >= next_status) {
            write_status(status, e);
            next_status = now + std::chrono::milliseconds(200);
        }
        auto until = next_status;
        if (!e.held.empty() && e.held.front().leave < until) {
            until = e.held.front().leave;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                         static_cast<long>(wait.count() % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        if (ppoll(&p, 1, status.empty() && e.held.empty() ? nullptr : &timeout, nullptr) > 0) {
            // Everything waiting, without blocking again.
            for (;;) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got < 0) {
                    if (errno == ENOBUFS) {
                        std::fprintf(stderr, "vz_link_emulator: the kernel dropped packets\n");
                        continue;
                    }
                    break;
                }
                nfq_handle_packet(handle, buffer, static_cast<int>(got));
            }
        }
    }
    for (const Held& h : e.held) {
        nfq_set_verdict(e.queue, h.id, NF_ACCEPT, 0, nullptr);
    }
    if (!status.empty()) {
        write_status(status, e);
    }
    nfq_destroy_queue(e.queue);
    nfq_close(handle);
    return 0;
}
