// The agent's link to the rendezvous server as the run loop drives it: one connection attempt with
// its handshake, going online, and the device registration with its pairing code.
//
// Each network exchange comes in two halves: one that needs only a copy of a few values of the
// context (so that the run loop can let it run while it serves commands, and abandon it), and one
// that applies the outcome to the context and the status, on the run loop. open_link and
// register_device chain both halves for callers that wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "agent/context.hpp"
#include "network/signaling.hpp"

namespace vz {

inline constexpr const char* kIdentityRefused =
    "Korvash a refusé l'identité de cet appareil. Supprime-le de la liste des appareils et "
    "recommence l'appairage.";

// The grant: the allowed permissions' wire names, sorted, and the machine type.
cli::Grant build_grant(const AgentContext& ctx);

// ---- connection attempt ----

// What an attempt needs, copied from the context.
struct LinkRequest {
    std::string server;
    std::string api_key;
    std::string device_id;
    SigningKey key;
    AgentTimers timers;
    NameLookup lookup;
};
LinkRequest link_request(const AgentContext& ctx);

struct UnknownDevice {};
struct IdentityRefused {};
// The handshake's outcome: a WebSocket on which "ready" has arrived, or why not.
using Handshake = std::variant<std::unique_ptr<WsClient>, UnknownDevice, IdentityRefused, Error>;

// Connects, answers the challenge and waits for "ready". Touches nothing shared; honours terminal
// cancellation at every step. Every step has a limit: network_step for the look-up, TCP, TLS,
// the upgrade and the answer to "auth", challenge for the first message.
boost::asio::awaitable<Handshake> open_handshake(LinkRequest request);

// The link as the run loop keeps it while online.
struct OnlineLink {
    std::unique_ptr<WsClient> ws;
    OutgoingSender queue;
    OutgoingReceiver outgoing;
};

// Going online on the run loop: a new outgoing queue with the grant first, the console line, the
// pairing code cleared, the status "online" and its event.
OnlineLink go_online(AgentContext& ctx, std::unique_ptr<WsClient> ws);

using AttemptResult = std::variant<OnlineLink, UnknownDevice, IdentityRefused, Error>;

// open_handshake, then go_online when it passed.
boost::asio::awaitable<AttemptResult> open_link(AgentContext& ctx);

// ---- registration ----

struct Registered {
    std::string pairing_code;
    std::uint64_t expires_in = 0;  // seconds
};

// What a registration needs, copied from the context.
struct RegistrationRequest {
    std::string server;
    std::string api_key;
    std::string device_id;
    std::string name;
    std::string platform;
    SigningKey key;
    std::chrono::steady_clock::duration limit;
};
RegistrationRequest registration_request(const AgentContext& ctx);

// The skip rule: while the code on show is valid no new one is asked for (and the run loop's call
// shows "unpaired" again). True when the registration is skipped.
bool registration_skipped(AgentContext& ctx, bool announce);

// The signed request and the server's answer. Touches nothing shared; honours cancellation.
boost::asio::awaitable<Result<Registered>> request_registration(RegistrationRequest request);

// Applies an answer on the run loop: deadline, printed code, status and events (announce: the run
// loop's call, which also sets the link state; false: the new-code command, which only logs).
void apply_registration(AgentContext& ctx, bool announce, const Result<Registered>& outcome);

// The skip rule, the request and its outcome, in one go.
boost::asio::awaitable<void> register_device(AgentContext& ctx, bool announce);

}  // namespace vz
