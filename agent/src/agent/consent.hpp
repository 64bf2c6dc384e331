// Consent: how a session request is put to the local user, and how the answers are applied.
//
// A request that passes the checks is recorded as a PendingConsent with a number of its own and
// asked through the program's Yes/No dialog, unless the local page shows it. When no dialog can
// be shown, the request is refused at once: the console never answers one. Every answer names the
// request it is for, so an answer left over from an earlier request can never count for a later
// one. At most one request is asked at a time; the dialog of a request that was answered elsewhere,
// expired or was closed is closed. The first answer that finds its request unanswered decides.
//
// Everything here runs on the run loop's task, except the dialog's answer callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channel.hpp"
#include "network/signaling.hpp"

namespace vz {

struct AgentContext;

inline constexpr const char* kConsentCaption = "Korvash — contrôle à distance";
inline constexpr const char* kRefusedByUser = "L'utilisateur de l'appareil a refusé la connexion.";

// One answer on the consent-answer channel. `request` is the number of the request it answers;
// 0 stands for whatever request of that session id is pending (the consent commands of the front
// end and the local page, which name the session only).
struct ConsentAnswer {
    std::string session_id;
    bool accept = false;
    std::uint64_t request = 0;
};
using ConsentSender = Sender<ConsentAnswer>;
using ConsentReceiver = Receiver<ConsentAnswer>;

// The Yes/No question as a dialog shows it.
struct ConsentPrompt {
    std::string caption;  // kConsentCaption
    std::string text;     // the request's prompt, then "\n\nAutoriser ?"
};

// A dialog on screen. Destroying it closes the dialog when the user has not answered yet.
class ConsentDialog {
  public:
    virtual ~ConsentDialog() = default;
};

// Opens a Yes/No dialog and returns without waiting for the user. `answer` is called at most once,
// from any thread, with the user's choice (a dialog that fails counts as No); it may still come
// after the dialog was closed, and the agent then ignores it. Null: no dialog can be shown here
// (no display, no dialog program); the agent then refuses the request.
using ConsentDialogOpener =
    std::function<std::unique_ptr<ConsentDialog>(const ConsentPrompt&, std::function<void(bool)>)>;

// How a dialog's answers reach the run loop. The dialog may keep its callback after its request
// ended, after the online period and after the agent's runtime is gone; the channel end must not
// live that long (it holds the run loop's executor). So the callback holds only this line, which
// the agent cuts when it stops asking: a cut line drops every answer.
class AnswerLine {
  public:
    AnswerLine() = default;
    explicit AnswerLine(ConsentSender answers);
    AnswerLine(AnswerLine&&) noexcept = default;
    AnswerLine& operator=(AnswerLine&& other) noexcept;
    ~AnswerLine();

    // The answer callback for a dialog of this request.
    std::function<void(bool)> callback(std::string session_id, std::uint64_t request) const;

  private:
    struct Shared;
    void cut();
    std::shared_ptr<Shared> shared_;
};

// The request put to the local user right now.
struct ConsentAsk {
    std::uint64_t request = 0;  // 0: none
    std::string session_id;
    std::unique_ptr<ConsentDialog> dialog;
    AnswerLine line;  // cut when this ask is replaced or dropped
};

// Queues an answer for the run loop; false (the answer is dropped) when its channel is closed.
bool queue_consent_answer(const ConsentSender& answers, ConsentAnswer answer);

// Queues "session_reply" refused with `reason`; a closed queue is ignored.
void send_session_refusal(const OutgoingSender& queue, const std::string& session_id,
                          const std::string& reason);

// Puts the request to the local user in a dialog; when none can be shown, queues a refusal on
// `answers`. Closes whatever was asked before.
void ask_local_user(AgentContext& ctx, const std::string& prompt, const std::string& session_id,
                    std::uint64_t request, const ConsentSender& answers);

// Closes the dialog of a request that no longer waits for the
// user: answered, removed, or replaced. Call after every change of the pending requests.
void close_stale_consent(AgentContext& ctx);

// Removes the request of this session id, if any, closes its dialog and, when nothing is pending
// any more, clears the status card.
void drop_consent_request(AgentContext& ctx, const std::string& session_id);

// Applies an answer; one for a request that is not pending, is already answered or (when it
// names one) is another request than the one pending under that session id, is ignored.
void answer_consent(AgentContext& ctx, const std::string& session_id, bool accept,
                    const OutgoingSender& queue, std::uint64_t request = 0);

// Drops requests older than the consent lifetime (more than 65 s by default), then clears the
// status card when nothing is pending. Once a second while online.
void expire_consents(AgentContext& ctx);

// The text of the dialog: the prompt, then "\n\nAutoriser ?".
ConsentPrompt consent_prompt(const std::string& prompt);

}  // namespace vz
