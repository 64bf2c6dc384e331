// The command dispatcher: the thirteen commands that the page invokes through the bridge.
//
// invoke_handler is called on the GUI thread, once per call from the page, in arrival order. It
// answers each call exactly once through its Responder: the six commands that never wait at once
// on the calling thread, the seven others later from the runner's threads (the Responder must
// then be safe to call from any thread). Failures are French texts that the page shows as
// they are.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/start.hpp"
#include "error.hpp"
#include "shell_state.hpp"

namespace vz {

// A command's answer: a JSON value whose objects keep the order in which their members were
// written, or the French text of its failure.
using Answer = Result<nlohmann::ordered_json>;
using Responder = std::function<void(Answer)>;

enum class ArgType {
    Text,          // a JSON string
    Flag,          // true or false
    OptionalJson,  // any JSON value; missing or null means none
    Command,       // an AgentCommand in its JSON form
};

struct ArgInfo {
    std::string_view key;
    ArgType type;
};

// The arguments of one call, read in table order.
struct Args {
    std::vector<nlohmann::json> values;  // one per ArgInfo; null for an absent optional value
    std::optional<AgentCommand> command;
};

// Where a command's body runs: at once on the caller's thread, on a thread of its own (those that
// wait for the agent), as a task on the runner's io_context (those that wait for the network), or
// in turn on the runner's ordered thread (the clipboard's, which may wait for another program and
// keep their order: a read after a write sees the written text). Only the clipboard's wait behind
// one another.
enum class Runs { Now, OnThread, AsTask, InTurn };

using PlainBody = Answer (*)(ShellState&, Args&);
using TaskBody = boost::asio::awaitable<Answer> (*)(ShellState&, Args);
// No body: a command that this build lacks.
using Body = std::variant<std::monostate, PlainBody, TaskBody>;

struct CommandInfo {
    std::string_view name;
    Runs runs;
    std::span<const ArgInfo> args;
    Body body;
    bool asynchronous() const { return runs != Runs::Now; }
};

// The thirteen commands, in the order in which names are compared.
std::span<const CommandInfo> command_table();
// Exact, case-sensitive lookup.
const CommandInfo* find_command(std::string_view name);

// The bridge's own texts: an unknown command, and a command whose body this build lacks.
std::string unknown_command_text(std::string_view name);
std::string unavailable_command_text(std::string_view name);

// The page's argument object from its JSON text, as the bridge receives it: a text that is not
// one JSON object reads as an object without members, so the command's own argument checks
// answer.
nlohmann::json read_call_args(std::string_view text);

// A command's arguments from the argument object, in table order; the error is the French text
// of the first missing or mistyped argument. Anything but an object counts as an empty object.
Result<Args> read_args(const CommandInfo& info, const nlohmann::json& given);

// Dispatches one call. False for an unknown name: the call is then not answered, and the bridge
// answers it with unknown_command_text.
bool invoke_handler(ShellState& shell, std::string_view name, const nlohmann::json& args,
                    Responder respond);

// The agent's state with every object's keys sorted, or nothing when no agent runs (or its state
// cannot be converted). Takes the Host lock, then the agent's status lock.
std::optional<nlohmann::json> ui_state_json(Host& host);

}  // namespace vz
