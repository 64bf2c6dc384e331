// The agent's time limits. The defaults are the product's; tests shorten them.
#pragma once

#include <chrono>
#include <functional>

namespace vz {

struct AgentTimers {
    std::chrono::steady_clock::duration challenge = std::chrono::seconds(8);
    std::chrono::steady_clock::duration retry = std::chrono::seconds(3);
    std::chrono::steady_clock::duration ping = std::chrono::seconds(20);
    std::chrono::steady_clock::duration consent_expiry = std::chrono::seconds(65);
    std::chrono::steady_clock::duration expiry_tick = std::chrono::seconds(1);
    std::chrono::steady_clock::duration probe = std::chrono::seconds(10);
    // Each step of opening a connection (look-up, TCP, TLS, upgrade, the answer to "auth") and
    // the registration request as a whole: a silent server must not hold the agent.
    std::chrono::steady_clock::duration network_step = std::chrono::seconds(15);
    // An online link on which the server sends nothing for this long (not even the answer to the
    // WebSocket ping sent halfway) is taken for dead.
    std::chrono::steady_clock::duration link_idle = std::chrono::seconds(60);
    // A session ends when nothing has come from its controller for this long: no message on
    // its channels, no offer, "reconnect" or candidate through the server. A live page is
    // never silent that long: connected, it pings every 2 s; renegotiating, each try posts its
    // offer and candidates and the next try's "reconnect" follows within the try's 30 s
    // deadline and a few round trips to the server.
    std::chrono::steady_clock::duration controller_grace = std::chrono::seconds(45);
    // A peer connection that the controller closed is followed at once by its offer when it
    // renegotiates: without an offer or a "reconnect" within this time, the session is over.
    std::chrono::steady_clock::duration closed_grace = std::chrono::seconds(5);
    // The clock of those watches, read once per expiry tick and when the server relays
    // something of the controller's.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

}  // namespace vz
