#include "agent/commands.hpp"

#include "agent/session.hpp"
#include "text.hpp"

namespace vz {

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

boost::asio::awaitable<CommandResult> handle_command(AgentCommand command, AgentContext& ctx,
                                                     const OutgoingSender* queue) {
    if (auto* consent = std::get_if<cmd::Consent>(&command)) {
        if (queue) {
            co_await answer_consent(ctx, consent->session_id, consent->accept, *queue);
        }
        co_return CommandResult::Continue;
    }
    if (std::holds_alternative<cmd::StopSession>(command)) {
        co_await stop_current_session(ctx, queue);
        co_return CommandResult::Continue;
    }
    if (auto* allow = std::get_if<cmd::SetAllow>(&command)) {
        PermissionSet allowed = default_permissions();
        std::string text;
        if (allow->mouse) {
            allowed.insert(Permission::ControlMouse);
            text = "mouse";
        }
        if (allow->keyboard) {
            allowed.insert(Permission::ControlKeyboard);
            text += text.empty() ? "keyboard" : ",keyboard";
        }
        ctx.allowed = std::move(allowed);
        ctx.config.allow = text;
        save_config_logged(ctx);
        sync_allow_flags(ctx);
        agent_log(ctx.ui, std::string("permissions modifiées : souris ") +
                              (allow->mouse ? "oui" : "non") + ", clavier " +
                              (allow->keyboard ? "oui" : "non"));
        if (queue) {
            queue_client_message(*queue, build_grant(ctx));
        }
        co_return CommandResult::Continue;
    }
    if (auto* configure = std::get_if<cmd::Configure>(&command)) {
        auto server = normalize_server_address(configure->server);
        if (!server) {
            agent_log(ctx.ui, "adresse invalide : saisis par exemple 192.168.1.20:8000");
            co_return CommandResult::Continue;
        }
        ctx.server = *server;
        // A pairing code belongs to the server that issued it.
        ctx.pairing_deadline.reset();
        ctx.api_key = std::string(trim(configure->api_key));
        ctx.config.server = ctx.server;
        ctx.config.api_key = ctx.api_key;
        save_config_logged(ctx);
        if (ctx.ui) {
            ctx.ui->with_status([&](AgentStatus& s) { s.server = ctx.server; });
        }
        agent_log(ctx.ui, "adresse de Korvash enregistrée");
        co_return CommandResult::Reconnect;
    }
    if (std::holds_alternative<cmd::NewPairingCode>(command)) {
        ctx.pairing_deadline.reset();
        co_await register_device(ctx, false);
        co_return CommandResult::Continue;
    }
    co_await stop_current_session(ctx, queue);  // Quit
    co_return CommandResult::Quit;
}

}  // namespace vz
