/*
 * Answers named commands from a fixed table. invoke_handler finds the row and either runs it at
 * once or hands it to shell.spawn; both ways go through run_command, which checks the JSON
 * arguments against the row and then runs the branch for that name. Failures become the Answer
 * given to respond, so a caller gets errors by the same route as results. ui_state_json serves the
 * agent_state command and can also be called directly with a Host.
 */
#include "dispatcher.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "agent_command_json.hpp"
#include "app_info.hpp"
#include "settings_file.hpp"
#include "ui/status.hpp"

namespace vz {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::array<ArgInfo, 0> kNoArgs{};
constexpr std::array kSaveSettingsArgs{ArgInfo{"server", ArgType::Text},
                                       ArgInfo{"key", ArgType::Text}};
constexpr std::array kSetModeArgs{ArgInfo{"mode", ArgType::Text}};
constexpr std::array kSetAutostartArgs{ArgInfo{"enabled", ArgType::Flag}};
constexpr std::array kApiRequestArgs{ArgInfo{"method", ArgType::Text},
                                     ArgInfo{"path", ArgType::Text},
                                     ArgInfo{"body", ArgType::OptionalJson}};
constexpr std::array kClipboardWriteArgs{ArgInfo{"text", ArgType::Text}};
constexpr std::array kSaveCaptureArgs{ArgInfo{"pngBase64", ArgType::Text},
                                      ArgInfo{"device", ArgType::Text}};
constexpr std::array kAgentCommandArgs{ArgInfo{"command", ArgType::Command}};

// The flag is the row's asynchronous field: true sends the call through shell.spawn, false runs it
// inside invoke_handler. The argument list drives read_args, so changing a row changes what is
// checked before run_body sees the call. A new command needs a row here, the array size raised and
// a branch in run_body.
constexpr std::array<CommandInfo, 13> kCommands{{
    {"app_version", false, kNoArgs},
    {"load_settings", false, kNoArgs},
    {"save_settings", true, kSaveSettingsArgs},
    {"set_mode", true, kSetModeArgs},
    {"set_autostart", false, kSetAutostartArgs},
    {"api_request", true, kApiRequestArgs},
    {"clipboard_read", false, kNoArgs},
    {"clipboard_write", false, kClipboardWriteArgs},
    {"save_capture", false, kSaveCaptureArgs},
    {"agent_start", true, kNoArgs},
    {"agent_stop", true, kNoArgs},
    {"agent_state", false, kNoArgs},
    {"agent_command", false, kAgentCommandArgs},
}};

constexpr const char* kAgentNotRunning = "L'agent ne tourne pas.";

// The arguments of one call, read in table order.
struct Args {
    std::vector<json> values;  // one per ArgInfo; null for an absent optional value
    // Set only when the row has an ArgType::Command argument.
    std::optional<AgentCommand> command;
};

std::string quoted(std::string_view text) {
    return "« " + std::string(text) + " »";
}

Result<Args> read_args(const CommandInfo& info, const json& given) {
    static const json kEmpty = json::object();
    // Anything but an object counts as no arguments. A null is therefore fine for agent_state, but
    // makes set_mode fail with its "mode" argument missing. Both operands are const lvalues, so
    // the reference binds without copying the JSON.
    const json& args = given.is_object() ? given : kEmpty;
    Args out;
    // Walks the table's list, not the caller's object: the first bad argument in table order
    // decides the error, and members the table does not name are ignored.
    for (const ArgInfo& arg : info.args) {
        auto it = args.find(arg.key);
        bool missing = it == args.end();
        // Past this test only an OptionalJson argument can be absent, which is why the other cases
        // below may dereference the iterator without checking it.
        if (missing && arg.type != ArgType::OptionalJson) {
            return Error("Commande " + quoted(info.name) + " : argument " + quoted(arg.key) +
                         " manquant.");
        }
        const std::string head =
            "Commande " + quoted(info.name) + " : l'argument " + quoted(arg.key) + " ";
        switch (arg.type) {
            case ArgType::Text:
                if (!it->is_string()) {
                    return Error(head + "doit être un texte, reçu " + json_type_name(*it) + ".");
                }
                out.values.push_back(*it);
                break;
            case ArgType::Flag:
                if (!it->is_boolean()) {
                    return Error(head + "doit être true ou false, reçu " + json_type_name(*it) +
                                 ".");
                }
                out.values.push_back(*it);
                break;
            case ArgType::OptionalJson:
                // An absent value and an explicit null become the same null, so later code cannot
                // tell them apart.
                out.values.push_back(missing ? json(nullptr) : *it);
                break;
            case ArgType::Command: {
                auto command = read_agent_command(*it);
                if (!command) {
                    return Error(head + "est invalide : " + command.error().text() + ".");
                }
                // The parsed form goes to command, and the raw JSON is still pushed below so that
                // values keeps one entry per table argument.
                out.command = std::move(command).value();
                out.values.push_back(*it);
                break;
            }
        }
    }
    return out;
}

Answer run_body(ShellState& shell, const CommandInfo& info, Args args) {
    const std::string_view name = info.name;
    if (name == "app_version") {
        return ordered_json(kAppVersion);
    }
    if (name == "load_settings") {
        return serialize_settings(settings_view(load_settings_file()));
    }
    if (name == "agent_start") {
        auto started = host_start(shell.host);
        if (!started) {
            return started.error();
        }
        return ordered_json(nullptr);
    }
    if (name == "agent_stop") {
        host_stop(shell.host, shell.agent_stop_limit);
        return ordered_json(nullptr);
    }
    if (name == "agent_state") {
        // The sorted tree keeps its alphabetical order when copied member by member.
        auto state = ui_state_json(shell.host);
        return state ? ordered_json(*state) : ordered_json(nullptr);
    }
    if (name == "agent_command") {
        // The dereference relies on the agent_command row declaring a Command argument: read_args
        // then either fills command or fails before this point.
        if (!send_agent_command(shell.host, std::move(*args.command))) {
            return Error(kAgentNotRunning);
        }
        return ordered_json(nullptr);
    }
    // Reached by a name that is in the table but has no branch above, after its arguments were
    // checked. Names outside the table do not come this far, because invoke_handler returns false
    // for them.
    return Error(unavailable_command_text(name));
}

// Reads the arguments and runs the body; a failure of either is the answer.
Answer run_command(ShellState& shell, const CommandInfo& info, const json& given) {
    // Without this catch, an exception from parsing or from the body would skip the respond call
    // and leave the caller with no answer.
    try {
        auto args = read_args(info, given);
        if (!args) {
            return std::move(args).error();
        }
        return run_body(shell, info, std::move(args).value());
    } catch (const std::exception& e) {
        return Error("Erreur interne de la commande " + quoted(info.name) + " : " + e.what());
    }
}

}  // namespace

std::span<const CommandInfo> command_table() {
    return kCommands;
}

const CommandInfo* find_command(std::string_view name) {
    for (const CommandInfo& info : kCommands) {
        if (info.name == name) {
            return &info;
        }
    }
    return nullptr;
}

std::string unknown_command_text(std::string_view name) {
    return "Commande inconnue : " + quoted(name) + ".";
}

std::string unavailable_command_text(std::string_view name) {
    return "La commande " + quoted(name) + " n'est pas disponible dans cette version.";
}

// Returns false, without calling respond, when the name is unknown; the caller then has to answer
// by itself. For a synchronous command respond has already run when this returns. For an
// asynchronous one, true means only that the work was handed over, and its failure arrives through
// respond.
bool invoke_handler(ShellState& shell, std::string_view name, const json& args, Responder respond) {
    const CommandInfo* info = find_command(name);
    if (!info) {
        return false;
    }
    if (!info->asynchronous) {
        respond(run_command(shell, *info, args));
        return true;
    }
    // args is copied because the caller's reference may be gone when the task runs. info points
    // into the constant table and stays valid, but shell is captured by reference and must outlive
    // every spawned task.
    shell.spawn([&shell, info, args, respond = std::move(respond)] {
        respond(run_command(shell, *info, args));
    });
    return true;
}

std::optional<json> ui_state_json(Host& host) {
    // Held across both the test and the use of host.agent, so code that takes the same lock cannot
    // replace the agent in between.
    std::lock_guard lock(host.mutex);
    if (!host.agent || !host.agent->ui) {
        return std::nullopt;
    }
    try {
        return ui_state_json_sorted(ui_state_snapshot(*host.agent->ui));
    } catch (const std::exception&) {
        // A failed snapshot looks the same as no running agent; for the tray both mean the plain
        // title.
        return std::nullopt;
    }
}

}  // namespace vz
