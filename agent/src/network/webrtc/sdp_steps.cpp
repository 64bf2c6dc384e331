// The SDP steps of a connection: offer, answer and the remote answer, each a chain of webrtcbin
// promises run from webrtcbin's threads; the local description is read on the strand and the
// result completes on the caller's executor.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "network/webrtc.hpp"
#include "network/webrtc/gate.hpp"
#include "network/webrtc/internal.hpp"
#include "network/webrtc/peer_core.hpp"

namespace vz {

using webrtc_impl::complete_later;

namespace {

const Error kClosedError("connexion WebRTC fermée");

// One chain of webrtcbin promises: set remote description, create the answer or offer, set it
// as local description, read the local description back. Each promise callback starts the next
// step from webrtcbin's thread without waiting; the result goes to the caller's executor. The
// caller's handler is completed exactly once: when the chain breaks off (the connection closed),
// the last reference to the operation completes it with an error.
struct SdpOp {
    enum class Step { SetRemote, Create, SetLocal, ReadLocal };

    std::weak_ptr<PeerConnection::Core> core;
    std::shared_ptr<Gate> gate;
    GstElement* webrtc = nullptr;  // own reference
    bool answering = false;        // create an answer, else an offer
    bool only_remote = false;      // stop once the remote description is set
    asio::any_io_executor work;    // keeps the caller's executor busy until completion
    PeerConnection::SdpHandler sdp_done;
    PeerConnection::StatusHandler status_done;
    std::atomic<bool> finished{false};

    ~SdpOp() {
        try {
            finish(kClosedError);
        } catch (...) {
        }
        if (webrtc != nullptr) {
            gst_object_unref(webrtc);
        }
    }

    void finish(Result<std::string> result) {
        if (finished.exchange(true)) {
            return;
        }
        if (sdp_done) {
            complete_later(work, std::move(sdp_done), std::move(result));
        } else if (status_done) {
            Status status = result ? Status(Ok{}) : Status(result.error());
            complete_later(work, std::move(status_done), std::move(status));
        }
        work = {};
    }
};

using SdpOpPtr = std::shared_ptr<SdpOp>;

void run_step(const SdpOpPtr& op, SdpOp::Step step, GstWebRTCSessionDescription* description);

// The promise's reply: null on success of a set, the description for a create, or "error".
Result<GstWebRTCSessionDescription*> read_reply(GstPromise* promise, const char* field) {
    // Returns at once: the promise has changed, which is why this callback runs.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        return Error("opération WebRTC interrompue");
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply == nullptr) {
        return static_cast<GstWebRTCSessionDescription*>(nullptr);
    }
    if (gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text = error != nullptr ? error->message : "erreur WebRTC";
        g_clear_error(&error);
        return Error(text);
    }
    GstWebRTCSessionDescription* description = nullptr;
    if (field != nullptr && gst_structure_has_field(reply, field)) {
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    }
    return description;
}

struct StepData {
    SdpOpPtr op;
    SdpOp::Step next;
};

void on_step_reply(GstPromise* promise, gpointer data) noexcept {
    try {
        auto* step = static_cast<StepData*>(data);
        const SdpOpPtr& op = step->op;
        const char* field = nullptr;
        if (step->next == SdpOp::Step::SetLocal) {
            field = op->answering ? "answer" : "offer";
        }
        auto reply = read_reply(promise, field);
        if (!reply) {
            op->finish(std::move(reply).error());
            return;
        }
        GstWebRTCSessionDescription* description = reply.value();
        if (step->next == SdpOp::Step::SetLocal && description == nullptr) {
            op->finish(Error("pas de description créée"));
            return;
        }
        run_step(op, step->next, description);
        if (description != nullptr) {
            gst_webrtc_session_description_free(description);
        }
    } catch (...) {
    }
}

void free_step(gpointer data) noexcept {
    delete static_cast<StepData*>(data);
}

GstPromise* promise_for(const SdpOpPtr& op, SdpOp::Step next) {
    return gst_promise_new_with_change_func(&on_step_reply, new StepData{op, next}, &free_step);
}

// Starts one step. `description` is the remote description for SetRemote, the created one for
// SetLocal (borrowed).
void run_step(const SdpOpPtr& op, SdpOp::Step step, GstWebRTCSessionDescription* description) {
    auto core = op->core.lock();
    if (!core || core->closed) {
        op->finish(kClosedError);
        return;
    }
    core.reset();  // never hold the connection on webrtcbin's thread
    switch (step) {
        case SdpOp::Step::SetRemote: {
            auto next = op->only_remote ? SdpOp::Step::ReadLocal : SdpOp::Step::Create;
            GstPromise* promise = promise_for(op, next);
            g_signal_emit_by_name(op->webrtc, "set-remote-description", description, promise);
            gst_promise_unref(promise);
            return;
        }
        case SdpOp::Step::Create: {
            if (op->only_remote) {
                op->finish(std::string());
                return;
            }
            GstPromise* promise = promise_for(op, SdpOp::Step::SetLocal);
            g_signal_emit_by_name(op->webrtc, op->answering ? "create-answer" : "create-offer",
                                  nullptr, promise);
            gst_promise_unref(promise);
            return;
        }
        case SdpOp::Step::SetLocal: {
            GstPromise* promise = promise_for(op, SdpOp::Step::ReadLocal);
            g_signal_emit_by_name(op->webrtc, "set-local-description", description, promise);
            gst_promise_unref(promise);
            return;
        }
        case SdpOp::Step::ReadLocal: {
            if (op->only_remote) {
                op->finish(std::string());
                return;
            }
            // webrtcbin's properties are read on the strand, never on its own thread.
            op->gate->post([op] {
                auto c = op->core.lock();
                if (!c || c->closed) {
                    op->finish(kClosedError);
                    return;
                }
                GstWebRTCSessionDescription* local = nullptr;
                g_object_get(c->webrtc, "local-description", &local, nullptr);
                if (local == nullptr) {
                    op->finish(Error("pas de description locale"));
                    return;
                }
                gchar* text = gst_sdp_message_as_text(local->sdp);
                std::string sdp = text != nullptr ? text : "";
                g_free(text);
                gst_webrtc_session_description_free(local);
                c->watch_dtls();
                c->watch_sctp();
                op->finish(std::move(sdp));
            });
            return;
        }
    }
}

SdpOpPtr make_op(const std::shared_ptr<PeerConnection::Core>& core) {
    auto op = std::make_shared<SdpOp>();
    op->core = core;
    op->gate = core->gate;
    std::lock_guard lock(core->teardown_mutex);
    if (!core->torn_down) {
        op->webrtc = static_cast<GstElement*>(gst_object_ref(core->webrtc));
    }
    return op;
}

void start_op(const SdpOpPtr& op, std::optional<std::string> remote_sdp, GstWebRTCSDPType type) {
    if (op->webrtc == nullptr) {
        op->finish(kClosedError);
        return;
    }
    if (!remote_sdp) {
        run_step(op, SdpOp::Step::Create, nullptr);
        return;
    }
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(remote_sdp->c_str(), &sdp) != GST_SDP_OK || sdp == nullptr ||
        gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp != nullptr) {
            gst_sdp_message_free(sdp);
        }
        op->finish(Error(type == GST_WEBRTC_SDP_TYPE_OFFER ? "offre SDP illisible"
                                                           : "réponse SDP illisible"));
        return;
    }
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, sdp);
    run_step(op, SdpOp::Step::SetRemote, description);
    gst_webrtc_session_description_free(description);
}

}  // namespace

void PeerConnection::start_answer(std::string sdp, SdpHandler handler) {
    auto op = make_op(core_);
    op->answering = true;
    op->work = asio::prefer(core_->executor, asio::execution::outstanding_work.tracked);
    handler.swap(op->sdp_done);  // not `=`: Boost 1.81's move assignment recurses
    start_op(op, std::move(sdp), GST_WEBRTC_SDP_TYPE_OFFER);
}

void PeerConnection::start_offer(SdpHandler handler) {
    auto op = make_op(core_);
    op->work = asio::prefer(core_->executor, asio::execution::outstanding_work.tracked);
    handler.swap(op->sdp_done);  // not `=`: Boost 1.81's move assignment recurses
    start_op(op, std::nullopt, GST_WEBRTC_SDP_TYPE_OFFER);
}

void PeerConnection::start_set_answer(std::string sdp, StatusHandler handler) {
    auto op = make_op(core_);
    op->only_remote = true;
    op->work = asio::prefer(core_->executor, asio::execution::outstanding_work.tracked);
    handler.swap(op->status_done);
    start_op(op, std::move(sdp), GST_WEBRTC_SDP_TYPE_ANSWER);
}

}  // namespace vz
