#include "agent/session.hpp"

#include "text.hpp"

namespace vz {

boost::asio::awaitable<void> handle_server_message(ServerMessage message, AgentContext& ctx,
                                                   const OutgoingSender&, const ConsentSender&) {
    if (auto* error = std::get_if<srv::Error>(&message)) {
        agent_log(ctx.ui, "le serveur signale : " + shown_text(error->detail, kShownBytes));
    } else if (auto* close = std::get_if<srv::CloseSession>(&message)) {
        ctx.pending.erase(close->session_id);
        if (ctx.pending.empty() && ctx.ui) {
            ctx.ui->with_status([](AgentStatus& s) { s.consent.reset(); });
        }
    }
    // challenge and ready belong to the handshake and are dropped here.
    co_return;
}

boost::asio::awaitable<void> stop_current_session(AgentContext& ctx, const OutgoingSender*) {
    agent_log(ctx.ui, "aucune session en cours");
    co_return;
}

boost::asio::awaitable<void> answer_consent(AgentContext&, const std::string&, bool,
                                            const OutgoingSender&) {
    // Requests are recorded only once session requests are served; until then nothing is
    // pending and every answer finds nothing to apply.
    co_return;
}

void expire_consents(AgentContext& ctx) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = ctx.pending.begin(); it != ctx.pending.end();) {
        if (now - it->second.requested_at > ctx.timers.consent_expiry) {
            it = ctx.pending.erase(it);
            agent_log(ctx.ui, "demande sans réponse : abandonnée");
        } else {
            ++it;
        }
    }
    if (ctx.pending.empty() && ctx.ui) {
        ctx.ui->with_status([](AgentStatus& s) { s.consent.reset(); });
    }
}

}  // namespace vz
