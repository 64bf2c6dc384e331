/*
 * Carries out one command on the AgentContext and tells the run loop what to do next through a
 * CommandResult. handle_command picks the apply() overload for the command's type and awaits it.
 * The overloads that queue a message themselves first check `queue`, which is null while offline.
 * Reconnecting and registering do not happen here: the result only asks the loop for them.
 */
#include "agent/commands.hpp"

#include "agent/link.hpp"
#include "agent/session.hpp"
#include "network/url.hpp"
#include "text.hpp"

namespace vz {

namespace asio = boost::asio;

namespace {

asio::awaitable<CommandResult> apply(cmd::Consent consent, AgentContext& ctx,
                                     const OutgoingSender* queue) {
    // Only an online link can carry the answer; offline the command is dropped.
    if (queue) {
        answer_consent(ctx, consent.session_id, consent.accept, *queue);
    }
    co_return CommandResult::Continue;
}

asio::awaitable<CommandResult> apply(cmd::StopSession, AgentContext& ctx,
                                     const OutgoingSender* queue) {
    co_await stop_current_session(ctx, queue);
    co_return CommandResult::Continue;
}

asio::awaitable<CommandResult> apply(cmd::SetAllow allow, AgentContext& ctx,
                                     const OutgoingSender* queue) {
    // Starts from the defaults, not from ctx.allowed, so a permission switched off now is not
    // carried over.
    PermissionSet allowed = default_permissions();
    std::string text;
    if (allow.mouse) {
        allowed.insert(Permission::ControlMouse);
        text = "mouse";
    }
    if (allow.keyboard) {
        allowed.insert(Permission::ControlKeyboard);
        // Both on gives "mouse,keyboard", keyboard alone "keyboard", and neither leaves the text
        // empty.
        text += text.empty() ? "keyboard" : ",keyboard";
    }
    ctx.allowed = std::move(allowed);
    ctx.config.allow = text;
    save_config_logged(ctx);
    sync_allow_flags(ctx);
    agent_log(ctx.ui, std::string("permissions modifiées : souris ") +
                          (allow.mouse ? "oui" : "non") + ", clavier " +
                          (allow.keyboard ? "oui" : "non"));
    // Must follow the update of ctx.allowed, since the grant is built from ctx. Offline, the
    // change is only stored and shown.
    if (queue) {
        queue_client_message(*queue, build_grant(ctx));
    }
    co_return CommandResult::Continue;
}

asio::awaitable<CommandResult> apply(cmd::Configure configure, AgentContext& ctx,
                                     const OutgoingSender*) {
    // Checked before anything changes: a refused address leaves the server, the key and the saved
    // configuration as they were.
    auto server = accept_server_address(configure.server);
    if (!server) {
        agent_log(ctx.ui, "adresse invalide : saisis par exemple 192.168.1.20:8000");
        co_return CommandResult::Continue;
    }
    ctx.server = *server;
    // A pairing code belongs to the server that issued it.
    ctx.pairing_deadline.reset();
    ctx.api_key = std::string(trim(configure.api_key));
    ctx.config.server = ctx.server;
    ctx.config.api_key = ctx.api_key;
    save_config_logged(ctx);
    if (ctx.ui) {
        ctx.ui->with_status([&](AgentStatus& s) { s.server = ctx.server; });
    }
    agent_log(ctx.ui, "adresse de Korvash enregistrée");
    co_return CommandResult::Reconnect;
}

asio::awaitable<CommandResult> apply(cmd::NewPairingCode, AgentContext& ctx,
                                     const OutgoingSender*) {
    ctx.pairing_deadline.reset();  // so that the registration is not skipped
    co_return CommandResult::Register;
}

asio::awaitable<CommandResult> apply(cmd::Quit, AgentContext& ctx, const OutgoingSender* queue) {
    co_await stop_current_session(ctx, queue);
    co_return CommandResult::Quit;
}

}  // namespace

void sync_allow_flags(AgentContext& ctx) {
    if (!ctx.ui) {
        return;
    }
    bool mouse = ctx.allowed.contains(Permission::ControlMouse);
    bool keyboard = ctx.allowed.contains(Permission::ControlKeyboard);
    ctx.ui->with_status([&](AgentStatus& s) {
        s.allow_mouse = mouse;
        s.allow_keyboard = keyboard;
    });
}

asio::awaitable<CommandResult> handle_command(AgentCommand command, AgentContext& ctx,
                                              const OutgoingSender* queue) {
    // Every kind has its own apply(): a new kind without one does not compile.
    asio::awaitable<CommandResult> applied =
        std::visit([&](auto& c) { return apply(std::move(c), ctx, queue); }, command);
    // The visit only creates the coroutine; the body of apply() starts at this await. The command
    // was moved into apply()'s own parameter, but ctx and queue are passed by reference and
    // pointer, so both must stay alive until it ends.
    co_return co_await std::move(applied);
}

std::optional<std::string> accept_server_address(std::string_view typed) {
    auto server = normalize_server_address(typed);
    // Normalising is not enough: the result must also parse as a URL. The caller gets the
    // normalised text, not the typed one.
    if (!server || !parse_url(*server)) {
        return std::nullopt;
    }
    return server;
}

}  // namespace vz
