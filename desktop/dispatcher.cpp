/*
 * Turns a command name and a JSON object into one call of a C++ function and hands its result to
 * the Responder. invoke_handler finds the row in kCommands, whose Runs value picks the thread;
 * run_plain or run_task then reads the arguments there and calls the body, so argument errors
 * travel the same way as results. Bodies fetch arguments by position, which ties each one to its
 * ArgInfo array. Work that runs later holds ShellState by reference, so the state must outlive it.
 */
#include "dispatcher.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "agent_command_json.hpp"
#include "api_proxy.hpp"
#include "app_info.hpp"
#include "autostart.hpp"
#include "capture_file.hpp"
#include "clipboard_commands.hpp"
#include "json_util.hpp"
#include "settings_commands.hpp"
#include "settings_file.hpp"
#include "ui/status.hpp"

namespace vz {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// CommandInfo keeps just a span of these arrays, so they need static storage. Their order is a
// contract with the bodies: "body" is third in kApiRequestArgs, and api_request_command reads it
// as values[2].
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

constexpr const char* kAgentNotRunning = "L'agent ne tourne pas.";

std::string quoted(std::string_view text) {
    return "« " + std::string(text) + " »";
}

Answer respond_settings(Result<Settings> result) {
    if (!result) {
        return std::move(result).error();
    }
    return serialize_settings(result.value());
}

// The argument at i must be declared as Text: read_args has then checked that it is a string, and
// get_ref cannot throw. The index is not checked, and the reference lives no longer than args.
const std::string& text_arg(const Args& args, std::size_t i) {
    return args.values[i].get_ref<const std::string&>();
}

Answer app_version(ShellState&, Args&) {
    return ordered_json(kAppVersion);
}

Answer load_settings(ShellState&, Args&) {
    return serialize_settings(settings_view(load_settings_file()));
}

// Args comes by value, so it lives in the coroutine frame and the references from text_arg stay
// valid while save_settings is suspended.
asio::awaitable<Answer> save_settings_command(ShellState& shell, Args args) {
    auto saved = co_await save_settings(shell, text_arg(args, 0), text_arg(args, 1));
    co_return respond_settings(std::move(saved));
}

Answer set_mode_command(ShellState& shell, Args& args) {
    return respond_settings(set_mode(shell, text_arg(args, 0)));
}

Answer set_autostart_command(ShellState& shell, Args& args) {
    return respond_settings(set_autostart(shell, args.values[0].get<bool>()));
}

asio::awaitable<Answer> api_request_command(ShellState& shell, Args args) {
    // Moving the third value leaves the two strings, which are separate elements, untouched. An
    // absent body arrives as JSON null.
    co_return co_await api_request(text_arg(args, 0), text_arg(args, 1), std::move(args.values[2]),
                                   shell.api_limit);
}

Answer clipboard_read_command(ShellState& shell, Args&) {
    return clipboard_read(shell.clipboard.get());
}

Answer clipboard_write_command(ShellState& shell, Args& args) {
    if (auto written = clipboard_write(shell.clipboard.get(), text_arg(args, 0)); !written) {
        return std::move(written).error();
    }
    // JSON null is the answer of a command that succeeds with nothing to report.
    return ordered_json(nullptr);
}

Answer save_capture_command(ShellState&, Args& args) {
    auto saved = save_capture(text_arg(args, 0), text_arg(args, 1),
                              std::chrono::system_clock::now(), capture_folder());
    if (!saved) {
        return std::move(saved).error();
    }
    return ordered_json(std::move(saved).value());
}

Answer agent_start(ShellState& shell, Args&) {
    auto started = host_start(shell.host, shell.agent_options);
    if (!started) {
        return started.error();
    }
    return ordered_json(nullptr);
}

Answer agent_stop(ShellState& shell, Args&) {
    host_stop(shell.host, shell.agent_stop_limit);
    return ordered_json(nullptr);
}

Answer agent_state(ShellState& shell, Args&) {
    // The sorted tree keeps its alphabetical order when copied member by member.
    auto state = ui_state_json(shell.host);
    return state ? ordered_json(*state) : ordered_json(nullptr);
}

Answer agent_command(ShellState& shell, Args& args) {
    // The dereference relies on the table: this command's one argument has type Command, so
    // read_args has either filled args.command or returned an error before this body runs.
    if (!send_agent_command(shell.host, std::move(*args.command))) {
        return Error(kAgentNotRunning);
    }
    return ordered_json(nullptr);
}

// Runs and the kind of body must agree. An AsTask row needs a TaskBody, which run_task fetches
// with std::get, so a mismatch ends as an internal error; the other rows need a PlainBody, or
// run_plain answers that the command is unavailable.
constexpr std::array<CommandInfo, 13> kCommands{{
    {"app_version", Runs::Now, kNoArgs, &app_version},
    {"load_settings", Runs::Now, kNoArgs, &load_settings},
    {"save_settings", Runs::AsTask, kSaveSettingsArgs, &save_settings_command},
    {"set_mode", Runs::OnThread, kSetModeArgs, &set_mode_command},
    {"set_autostart", Runs::Now, kSetAutostartArgs, &set_autostart_command},
    {"api_request", Runs::AsTask, kApiRequestArgs, &api_request_command},
    {"clipboard_read", Runs::InTurn, kNoArgs, &clipboard_read_command},
    {"clipboard_write", Runs::InTurn, kClipboardWriteArgs, &clipboard_write_command},
    {"save_capture", Runs::Now, kSaveCaptureArgs, &save_capture_command},
    {"agent_start", Runs::OnThread, kNoArgs, &agent_start},
    {"agent_stop", Runs::OnThread, kNoArgs, &agent_stop},
    {"agent_state", Runs::Now, kNoArgs, &agent_state},
    {"agent_command", Runs::Now, kAgentCommandArgs, &agent_command},
}};

Error internal_error(const CommandInfo& info, const std::exception& e) {
    return Error("Erreur interne de la commande " + quoted(info.name) + " : " + e.what());
}

// Reads the arguments and runs a plain body; a failure of either is the answer.
Answer run_plain(ShellState& shell, const CommandInfo& info, const json& given) {
    // The try covers both the reading and the body, so that a standard exception still becomes an
    // answer. On a runner thread it would otherwise end in run_job, which logs it, and the page's
    // call would stay open.
    try {
        auto args = read_args(info, given);
        if (!args) {
            return std::move(args).error();
        }
        if (const auto* body = std::get_if<PlainBody>(&info.body)) {
            return (*body)(shell, args.value());
        }
        return Error(unavailable_command_text(info.name));
    } catch (const std::exception& e) {
        return internal_error(info, e);
    }
}

// The same for a task body, answered when it ends.
asio::awaitable<void> run_task(ShellState& shell, const CommandInfo* info, json given,
                               Responder respond) {
    // The answer is collected first and sent after the try block, so an exception thrown by
    // respond is not caught here and answered a second time.
    std::optional<Answer> answer;
    try {
        auto args = read_args(*info, given);
        if (!args) {
            answer = std::move(args).error();
        } else {
            TaskBody body = std::get<TaskBody>(info->body);
            Answer result = co_await body(shell, std::move(args).value());
            answer = std::move(result);
        }
    } catch (const std::exception& e) {
        answer = internal_error(*info, e);
    }
    respond(std::move(*answer));
}

}  // namespace

std::span<const CommandInfo> command_table() {
    return kCommands;
}

const CommandInfo* find_command(std::string_view name) {
    // The pointer leads into a constexpr table with static storage, so jobs may keep it after this
    // call.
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

json read_call_args(std::string_view text) {
    // Anything but an object reads as an object without members, so the command's own argument
    // checks answer.
    auto read = read_json(text, {.max_depth = kRecordMaxDepth,
                                 .duplicates = JsonRules::Duplicates::Report,
                                 .report_in = {}});
    // For example, "[]" sent to set_mode is answered with its missing "mode" argument, while
    // agent_state, which takes none, runs as usual.
    return read && read->value.is_object() ? std::move(read->value) : json::object();
}

Result<Args> read_args(const CommandInfo& info, const json& given) {
    static const json kEmpty = json::object();
    // Both branches are const lvalues, so this binds a reference without copying the arguments.
    const json& args = given.is_object() ? given : kEmpty;
    Args out;
    // Each pass that does not return an error pushes exactly one value, which keeps indexes equal
    // to table positions. Members that the table does not name are ignored.
    for (const ArgInfo& arg : info.args) {
        auto it = args.find(arg.key);
        bool missing = it == args.end();
        // Past this check, it can be end() for OptionalJson alone, so the other cases may
        // dereference it.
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
                out.values.push_back(missing ? json(nullptr) : *it);
                break;
            case ArgType::Command: {
                auto command = read_agent_command(*it);
                if (!command) {
                    return Error(head + "est invalide : " + command.error().text() + ".");
                }
                // The parsed command goes into the single command slot, so a table row can carry
                // one such argument; the raw JSON is pushed as well to keep the positions aligned.
                out.command = std::move(command).value();
                out.values.push_back(*it);
                break;
            }
        }
    }
    return out;
}

bool invoke_handler(ShellState& shell, std::string_view name, const json& args, Responder respond) {
    const CommandInfo* info = find_command(name);
    if (!info) {
        return false;
    }
    switch (info->runs) {
        case Runs::Now:
            respond(run_plain(shell, *info, args));
            break;
        case Runs::OnThread:
        case Runs::InTurn: {
            // The job runs after invoke_handler may have returned, so it owns a copy of args and
            // the Responder. info can stay a pointer because the table is static.
            auto job = [&shell, info, args, respond = std::move(respond)] {
                respond(run_plain(shell, *info, args));
            };
            if (info->runs == Runs::OnThread) {
                shell.runner.run_blocking(std::move(job));
            } else {
                shell.runner.run_in_turn(std::move(job));
            }
            break;
        }
        case Runs::AsTask:
            // run_task takes args and respond by value, so its frame has copies of its own and
            // does not depend on this lambda's captures.
            shell.runner.spawn([&shell, info, args, respond = std::move(respond)] {
                return run_task(shell, info, args, respond);
            });
            break;
    }
    return true;
}

std::optional<json> ui_state_json(Host& host) {
    // Held from the check through the snapshot, so code that changes host.agent under the same
    // mutex cannot do so in between.
    std::lock_guard lock(host.mutex);
    if (!host.agent || !host.agent->ui) {
        return std::nullopt;
    }
    try {
        return ui_state_json_sorted(ui_state_snapshot(*host.agent->ui));
    } catch (const std::exception&) {
        // A failed conversion looks like no agent: agent_state answers null for both.
        return std::nullopt;
    }
}

}  // namespace vz
