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
    // A session whose peer connection is lost (or not connected yet) ends when no renegotiation
    // has brought it back within this time. A live controller renegotiates at once after a
    // failure and 5 s after a disconnection, and connects within seconds of its offer.
    std::chrono::steady_clock::duration renegotiation_grace = std::chrono::seconds(30);
    // The clock of that watch, read once per expiry tick.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

}  // namespace vz
