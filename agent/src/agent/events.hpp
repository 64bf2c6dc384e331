// The run loop's one event queue.
//
// Every source the loop serves has one coroutine (or thread) that takes its items and puts them
// here, as events; the loop takes one event at a time and serves it to the end before it takes the
// next, so nothing taken from a source is ever lost to a race, and items of one source are served
// in their order. A new kind of event is one more alternative of AgentEvent: the loop's dispatch
// (std::visit) then fails to compile until it serves it.
//
// Events that belong to one connection attempt, registration, pause or online period carry its
// number; the loop drops those whose attempt, pause or period is over (the Parts discard what a
// closed online period still held).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "agent/link.hpp"
#include "agent/session.hpp"
#include "agent_command.hpp"
#include "channel.hpp"

namespace vz::ev {

// Sources for the agent's whole run.
struct Command {
    AgentCommand command;
};
struct CommandsClosed {};  // every sending end of the command channel is gone
struct ConsoleLine {
    std::string line;  // trimmed
};
struct Probed {
    std::uint64_t step;
    std::string platform;  // "windows" when the probe failed or its limit passed
};

// A connection attempt, a registration, the pause between attempts.
struct AttemptDone {
    std::uint64_t step;
    Handshake outcome;
};
struct RegistrationDone {
    std::uint64_t step;  // 0: asked by the new-code command, whatever the loop does meanwhile
    bool announce;
    std::string server;  // the address it was made for: a result for another one is dropped
    Result<Registered> outcome;
};
struct RetryDue {
    std::uint64_t step;
};

// An online period.
struct FromServer {
    std::uint64_t period;
    ReceiveOutcome outcome;
};
struct ConsentAnswered {
    std::uint64_t period;
    ConsentAnswer answer;
};
// A session's peer connection changed state (served whatever the link does).
struct PeerChanged {
    PeerEvent event;
};
struct ExpiryDue {
    std::uint64_t period;
};
struct SessionWatchDue {};  // the watch on the session's controller (served whatever the link does)
struct PeriodFailed {       // a write failed, or a task of the period broke
    std::uint64_t period;
    Error error;
};

// A task of the agent's whole run broke: the agent cannot go on.
struct Fatal {
    Error error;
};

}  // namespace vz::ev

namespace vz {

using AgentEvent =
    std::variant<ev::Command, ev::CommandsClosed, ev::ConsoleLine, ev::Probed, ev::AttemptDone,
                 ev::RegistrationDone, ev::RetryDue, ev::FromServer, ev::ConsentAnswered,
                 ev::PeerChanged, ev::ExpiryDue, ev::SessionWatchDue, ev::PeriodFailed, ev::Fatal>;

using EventSender = Sender<AgentEvent>;

}  // namespace vz
