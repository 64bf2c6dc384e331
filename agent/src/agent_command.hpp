// Commands to the agent's run loop. They arrive on one unbounded channel from the desktop shell
// (its commands and tray), from the agent's local page and from the shell's exit path (Quit).
#pragma once

#include <string>
#include <variant>

#include "channel.hpp"

namespace vz {

namespace cmd {
struct Consent {
    std::string session_id;
    bool accept = false;
    bool operator==(const Consent&) const = default;
};
struct StopSession {
    bool operator==(const StopSession&) const = default;
};
struct SetAllow {
    bool mouse = false;
    bool keyboard = false;
    bool operator==(const SetAllow&) const = default;
};
struct Configure {
    std::string server;
    std::string api_key;
    bool operator==(const Configure&) const = default;
};
struct NewPairingCode {
    bool operator==(const NewPairingCode&) const = default;
};
struct Quit {
    bool operator==(const Quit&) const = default;
};
}  // namespace cmd

using AgentCommand = std::variant<cmd::Consent, cmd::StopSession, cmd::SetAllow, cmd::Configure,
                                  cmd::NewPairingCode, cmd::Quit>;

using CommandSender = Sender<AgentCommand>;
using CommandReceiver = Receiver<AgentCommand>;

}  // namespace vz
