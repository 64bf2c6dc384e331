/*
 * Asks the local user about session requests and applies the answers. ctx.pending holds the
 * requests and ctx.asking the one on screen. A dialog may answer from any thread, so its callback
 * only queues a ConsentAnswer through an AnswerLine and never touches ctx. Code that changes
 * ctx.pending calls close_stale_consent afterwards, which compares the two and closes a dialog
 * that no longer matches.
 */
#include "agent/consent.hpp"

#include <mutex>

#include "agent/context.hpp"

namespace vz {

namespace {

void clear_consent_card(AgentContext& ctx) {
    // Another request may still be waiting, so the card goes only once the whole map is empty.
    if (ctx.pending.empty() && ctx.ui) {
        ctx.ui->with_status([](AgentStatus& s) { s.consent.reset(); });
    }
}

}  // namespace

// Owned jointly by the line and its callbacks. The mutex is needed because cut() and a callback
// can run on different threads.
struct AnswerLine::Shared {
    std::mutex mutex;
    ConsentSender answers;  // empty once cut
};

AnswerLine::AnswerLine(ConsentSender answers) : shared_(std::make_shared<Shared>()) {
    shared_->answers = std::move(answers);
}

AnswerLine& AnswerLine::operator=(AnswerLine&& other) noexcept {
    if (this != &other) {
        // Callbacks already handed out keep the old Shared alive, so just replacing the pointer
        // would leave them able to send. The self-check above keeps a line from cutting itself.
        cut();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

AnswerLine::~AnswerLine() {
    cut();
}

void AnswerLine::cut() {
    if (shared_) {
        std::lock_guard lock(shared_->mutex);
        shared_->answers.reset();
    }
}

std::function<void(bool)> AnswerLine::callback(std::string session_id,
                                               std::uint64_t request) const {
    // Captures the shared state and not `this`, so the line may be moved or destroyed while a
    // dialog still holds the callback.
    return [shared = shared_, session_id = std::move(session_id), request](bool accept) {
        std::lock_guard lock(shared->mutex);
        queue_consent_answer(shared->answers, ConsentAnswer{session_id, accept, request});
    };
}

bool queue_consent_answer(const ConsentSender& answers, ConsentAnswer answer) {
    return answers.send(std::move(answer));
}

void send_session_refusal(const OutgoingSender& queue, const std::string& session_id,
                          const std::string& reason) {
    queue_client_message(queue, cli::SessionReply{session_id, false, reason});
}

ConsentPrompt consent_prompt(const std::string& prompt) {
    return ConsentPrompt{kConsentCaption, prompt + "\n\nAutoriser ?"};
}

void ask_local_user(AgentContext& ctx, const std::string& prompt, const std::string& session_id,
                    std::uint64_t request, const ConsentSender& answers) {
    ctx.asking = ConsentAsk{};  // at most one question at a time
    ctx.asking.request = request;
    ctx.asking.session_id = session_id;
    if (ctx.consent_dialog) {
        ctx.asking.line = AnswerLine(answers);
        ctx.asking.dialog = ctx.consent_dialog(consent_prompt(prompt),
                                               ctx.asking.line.callback(session_id, request));
    }
    // Also reached when no opener is set. The refusal takes the same channel as a user's No.
    if (!ctx.asking.dialog) {
        // Nobody can be asked: a dialog that cannot be shown counts as a No.
        ctx.asking = ConsentAsk{};
        agent_log(ctx.ui, "aucune fenêtre pour demander l'accord de l'utilisateur");
        queue_consent_answer(answers, ConsentAnswer{session_id, false, request});
    }
}

void close_stale_consent(AgentContext& ctx) {
    if (ctx.asking.request == 0) {
        return;
    }
    auto it = ctx.pending.find(ctx.asking.session_id);
    // For example, a dialog for request 7 is stale once the same session id is pending as request
    // 8.
    if (it == ctx.pending.end() || it->second.request != ctx.asking.request ||
        it->second.answered) {
        ctx.asking = ConsentAsk{};  // the dialog closes with its handle
    }
}

void drop_consent_request(AgentContext& ctx, const std::string& session_id) {
    ctx.pending.erase(session_id);
    close_stale_consent(ctx);
    clear_consent_card(ctx);
}

void answer_consent(AgentContext& ctx, const std::string& session_id, bool accept,
                    const OutgoingSender& queue, std::uint64_t request) {
    auto it = ctx.pending.find(session_id);
    // With request 8 pending, an answer for 7 is ignored, while 0 skips the number check and
    // applies to 8.
    if (it == ctx.pending.end() || it->second.answered ||
        (request != 0 && it->second.request != request)) {
        return;
    }
    it->second.answered = true;
    it->second.accepted = accept;
    // An accepted entry stays, marked answered, so a second answer is ignored. `it` is invalid
    // after the erase.
    if (!accept) {
        ctx.pending.erase(it);
    }
    if (ctx.ui) {
        ctx.ui->with_status([](AgentStatus& s) { s.consent.reset(); });
    }
    close_stale_consent(ctx);
    if (accept) {
        agent_log(ctx.ui, "prise de contrôle autorisée");
        queue_client_message(queue, cli::SessionReply{session_id, true, ""});
    } else {
        agent_log(ctx.ui, "prise de contrôle refusée");
        send_session_refusal(queue, session_id, kRefusedByUser);
    }
}

void expire_consents(AgentContext& ctx) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = ctx.pending.begin(); it != ctx.pending.end();) {
        // An entry exactly as old as the limit is kept. No reply is queued for one that expires.
        if (now - it->second.requested_at > ctx.timers.consent_expiry) {
            it = ctx.pending.erase(it);
            agent_log(ctx.ui, "demande sans réponse : abandonnée");
        } else {
            ++it;
        }
    }
    close_stale_consent(ctx);
    clear_consent_card(ctx);
}

}  // namespace vz
