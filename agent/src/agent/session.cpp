#include "agent/session.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "network/signing.hpp"
#include "session/control.hpp"
#include "session/messages.hpp"
#include "session/session_context.hpp"
#include "text.hpp"

namespace vz {

namespace asio = boost::asio;

namespace {

// How long the local page counts as showing a request after its last visible poll.
constexpr auto kPageShowsFor = std::chrono::seconds(3);

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        out += out.empty() ? name : ", " + name;
    }
    return out;
}

// A text from the server as a log line shows it.
std::string shown(std::string_view text) {
    return shown_text(text, kShownBytes);
}

void set_window_minimised(AgentContext& ctx, bool minimise) {
    if (ctx.desktop.minimise_window) {
        ctx.desktop.minimise_window(minimise);
    }
}

void release_input(AgentContext& ctx) {
    if (!ctx.input) {
        return;
    }
    std::lock_guard lock(ctx.input->mutex);
    if (ctx.input->backend) {
        ctx.input->backend->release_all();
    }
}

// Lets go of what the controller holds through this session, and forgets that it held it.
void release_session_input(AgentContext& ctx, CurrentSession& session) {
    if (session.context) {
        release_held_input(*session.context);
    } else {
        release_input(ctx);
    }
}

// Something of the controller's came through the server for this session.
void heard_from(AgentContext& ctx, CurrentSession& session) {
    session.heard_at = ctx.timers.now();
}

bool peer_lost(PeerState state) {
    return state == PeerState::Disconnected || state == PeerState::Failed ||
           state == PeerState::Closed;
}

// Lets go of the session's peer connection and of what ran over it: the connection closes (no
// handler of it runs afterwards), the session context closes (its stream threads end), and
// nothing the controller pressed stays down. When the wait for the connection is cut short (a
// Quit), the context still closes and the keys are still let go; the connection then closes by
// itself once dropped.
asio::awaitable<void> retire_peer(AgentContext& ctx, CurrentSession& session) {
    std::shared_ptr<PeerConnection> peer = std::move(session.peer);
    std::shared_ptr<SessionContext> context = std::move(session.context);
    struct AfterClose {
        AgentContext& ctx;
        std::shared_ptr<SessionContext>& context;
        ~AfterClose() {
            if (context) {
                context->close();
            }
            release_input(ctx);
        }
    } after_close{ctx, context};
    if (peer) {
        co_await peer->async_close(asio::use_awaitable);
    }
}

// Every end of a session: its peer and context go, the status forgets it, the window comes back.
asio::awaitable<void> end_session(AgentContext& ctx, CurrentSession session) {
    co_await retire_peer(ctx, session);
    if (ctx.ui) {
        ctx.ui->with_status([](AgentStatus& s) { s.session.reset(); });
    }
    set_window_minimised(ctx, false);
}

// The session taken out of the context when it has this id; nothing otherwise.
std::optional<CurrentSession> take_session(AgentContext& ctx, const std::string& session_id) {
    std::optional<CurrentSession> taken;
    if (ctx.session && ctx.session->session_id == session_id) {
        taken = std::move(ctx.session);
        ctx.session.reset();
    }
    return taken;
}

void open_session(AgentContext& ctx, srv::OpenSession message, const OutgoingSender& queue,
                  const ConsentSender& answers) {
    const std::string& id = message.session_id;
    PermissionSet asked;
    bool valid = !message.permissions.empty();
    for (const auto& name : message.permissions) {
        auto permission = permission_from_name(name);
        if (!permission) {
            valid = false;
            break;
        }
        asked.insert(*permission);
    }
    if (!valid) {
        send_session_refusal(queue, id, kInvalidPermissions);
        return;
    }
    if (ctx.session || !ctx.pending.empty()) {
        send_session_refusal(queue, id, kSessionBusy);
        return;
    }
    if (!std::includes(ctx.allowed.begin(), ctx.allowed.end(), asked.begin(), asked.end())) {
        send_session_refusal(queue, id, kNotAllowed);
        return;
    }

    const std::uint64_t request = ++ctx.requests;
    ctx.pending[id] = PendingConsent{
        asked,  std::move(message.ice_servers), std::chrono::steady_clock::now(), false, false,
        request};
    const std::string names = joined(permission_names(asked));
    if (ctx.auto_accept) {
        agent_log(ctx.ui,
                  "ATTENTION : --auto-accept, session acceptée sans demander (" + names + ").");
        queue_consent_answer(answers, ConsentAnswer{id, true, request});
        return;
    }
    agent_log(ctx.ui, "demande de prise de contrôle (" + names + ")");
    bool page_shows = false;
    if (ctx.ui) {
        std::lock_guard lock(ctx.ui->poll_mutex);
        page_shows = ctx.ui->last_visible_poll &&
                     std::chrono::steady_clock::now() - *ctx.ui->last_visible_poll < kPageShowsFor;
    }
    if (ctx.ui) {
        ConsentInfo info{id, permission_names(asked), now_ms()};
        ctx.ui->with_status([&](AgentStatus& s) { s.consent = std::move(info); });
    }
    if (!page_shows) {
        ask_local_user(ctx,
                       "Un contrôleur demande la connexion à « " + ctx.config.name +
                           " » avec : " + names + ".",
                       id, request, answers);
    }
}

bool input_lost(SharedInput& input) {
    std::lock_guard lock(input.mutex);
    return input.backend && input.backend->display_lost();
}

// Answers the offer on a new peer connection with a new session context. On success both are in
// `session` and the signed answer is queued; on failure nothing of them is left.
asio::awaitable<Status> negotiate(AgentContext& ctx, CurrentSession& session,
                                  const srv::Offer& offer, const OutgoingSender& queue) {
    // The agent keeps its input from session to session until its display goes away: a
    // session then opens one anew, on the display there is now, or is refused for want of one.
    if (ctx.input && input_lost(*ctx.input)) {
        ctx.input.reset();
    }
    if (!ctx.input) {
        auto shared = std::make_shared<SharedInput>();
        if (ctx.desktop.input_factory) {
            auto made = ctx.desktop.input_factory();
            if (!made) {
                co_return std::move(made).error();
            }
            shared->backend = std::move(made).value();
        }
        ctx.input = std::move(shared);
    }
    asio::any_io_executor executor = ctx.executor;
    if (!executor) {
        executor = co_await asio::this_coro::executor;
    }
    SessionSetup setup;
    setup.permissions = session.request.permissions;
    setup.input = ctx.input;
    setup.list_screens = ctx.desktop.screens;
    setup.open_capturer = ctx.desktop.capturer;
    setup.clipboard_factory = ctx.desktop.clipboard_factory;
    setup.executor = executor;
    std::shared_ptr<SessionContext> context = make_session_context(std::move(setup));

    // The connection's handlers hold the context (its channels' handlers hold it weakly) and
    // hand state changes to the run loop, tagged with the connection.
    Sender<PeerEvent> events = ctx.peer_events;
    auto created = create_peer_connection(
        executor, session.session_id, session.request.ice_servers, queue,
        [context](PeerId, std::shared_ptr<DataChannel> channel) {
            on_data_channel(context, channel);
        },
        [events](PeerId peer, PeerState state) {
            events.send(PeerEvent{peer, state});
        });
    if (!created) {
        context->close();
        co_return std::move(created).error();
    }
    std::shared_ptr<PeerConnection> peer = std::move(created).value();
    std::optional<Result<std::string>> answered;
    std::exception_ptr cut_short;
    try {
        answered = co_await peer->async_answer(offer.sdp, asio::use_awaitable);
    } catch (...) {
        cut_short = std::current_exception();
    }
    if (cut_short || !*answered) {
        // The context goes first: its close cannot be cut short. A Quit may cut the wait for the
        // connection short; it then closes by itself once dropped.
        context->close();
        if (cut_short) {
            std::rethrow_exception(cut_short);
        }
        co_await peer->async_close(asio::use_awaitable);
        co_return std::move(*answered).error();
    }
    // The page learns from the answer how large a message this side takes.
    std::string sdp = declare_max_message_size(answered->value(), kMaxIncomingMessage);
    std::string signature = sign_b64(
        ctx.signing_key,
        signed_text("answer", {session.session_id, sha256_hex(offer.sdp), sha256_hex(sdp)}));
    queue_client_message(queue,
                         cli::Answer{session.session_id, std::move(sdp), std::move(signature)});
    session.peer = std::move(peer);
    session.context = std::move(context);
    session.peer_state = PeerState::New;
    co_return ok();
}

asio::awaitable<void> on_offer(AgentContext& ctx, srv::Offer offer, const OutgoingSender& queue) {
    std::optional<CurrentSession> session = take_session(ctx, offer.session_id);
    const bool renegotiation = session.has_value();
    if (!renegotiation) {
        auto it = ctx.pending.find(offer.session_id);
        if (it != ctx.pending.end() && it->second.accepted) {
            session = CurrentSession{offer.session_id, std::move(it->second), nullptr, nullptr};
        }
        // A request that was not accepted yet is dropped: its later answer finds nothing.
        drop_consent_request(ctx, offer.session_id);
        if (!session) {
            agent_log(ctx.ui,
                      "négociation impossible : offre reçue pour une session non acceptée (" +
                          shown(offer.session_id) + ")");
            co_return;
        }
    }

    // Out of the context from here on. When a wait below is cut short (a Quit cancels what the
    // loop waits for), the session goes back without a peer, so that the Quit's own stop ends it
    // (or the end of the run does), with `bye` and end_session.
    Status negotiated = ok();
    std::exception_ptr cut_short;
    try {
        if (renegotiation) {
            co_await retire_peer(ctx, *session);
        }
        negotiated = co_await negotiate(ctx, *session, offer, queue);
    } catch (...) {
        cut_short = std::current_exception();
    }
    if (cut_short) {
        session->peer.reset();
        session->context.reset();
        ctx.session = std::move(session);
        std::rethrow_exception(cut_short);
    }
    if (!negotiated) {
        agent_log(ctx.ui, "négociation impossible : " + negotiated.error().text());
        if (renegotiation) {
            // The session failed to come back: it ends whole, and the server learns it.
            queue_client_message(queue, cli::Bye{session->session_id});
            co_await end_session(ctx, std::move(*session));
        }
        co_return;
    }
    SessionInfo info{session->session_id, permission_names(session->request.permissions), now_ms(),
                     "connecting"};
    heard_from(ctx, *session);
    session->channel_messages = 0;  // of the new context
    session->closed_since.reset();
    ctx.session = std::move(session);
    if (ctx.ui) {
        ctx.ui->with_status([&](AgentStatus& s) { s.session = std::move(info); });
    }
    set_window_minimised(ctx, true);
    agent_log(ctx.ui, "session " + shown(offer.session_id) + " : négociation envoyée");
}

void on_ice(AgentContext& ctx, const srv::Ice& ice) {
    if (!ctx.session || ctx.session->session_id != ice.session_id) {
        return;
    }
    heard_from(ctx, *ctx.session);
    if (!ctx.session->peer) {
        return;
    }
    auto init = parse_ice_candidate_init(ice.candidate);
    if (!init) {
        print_line(stderr, "[agent] " + init.error().context("candidat ICE illisible").text());
        return;
    }
    ctx.session->peer->add_remote_candidate(init.value());
}

asio::awaitable<void> on_reconnect(AgentContext& ctx, const std::string& session_id) {
    std::optional<CurrentSession> session = take_session(ctx, session_id);
    if (!session) {
        co_return;
    }
    co_await retire_peer(ctx, *session);
    session->peer_state = PeerState::Disconnected;
    heard_from(ctx, *session);  // the renegotiation's offer is awaited from now
    session->closed_since.reset();
    ctx.session = std::move(session);
    agent_log(ctx.ui, "lien perdu : en attente d'une nouvelle négociation");
    if (ctx.ui) {
        ctx.ui->with_status([](AgentStatus& s) {
            if (s.session) {
                s.session->state = "disconnected";
            }
        });
    }
}

asio::awaitable<void> on_close_session(AgentContext& ctx, const std::string& session_id) {
    drop_consent_request(ctx, session_id);
    std::optional<CurrentSession> session = take_session(ctx, session_id);
    if (!session) {
        co_return;
    }
    co_await end_session(ctx, std::move(*session));
    agent_log(ctx.ui, "session terminée");
}

}  // namespace

asio::awaitable<void> handle_server_message(ServerMessage message, AgentContext& ctx,
                                            const OutgoingSender& queue,
                                            const ConsentSender& answers) {
    // Plain ifs: GCC 12 mishandles some co_await forms inside a switch.
    if (auto* open = std::get_if<srv::OpenSession>(&message)) {
        open_session(ctx, std::move(*open), queue, answers);
    } else if (auto* offer = std::get_if<srv::Offer>(&message)) {
        co_await on_offer(ctx, std::move(*offer), queue);
    } else if (auto* ice = std::get_if<srv::Ice>(&message)) {
        on_ice(ctx, *ice);
    } else if (auto* reconnect = std::get_if<srv::Reconnect>(&message)) {
        co_await on_reconnect(ctx, reconnect->session_id);
    } else if (auto* close = std::get_if<srv::CloseSession>(&message)) {
        co_await on_close_session(ctx, close->session_id);
    } else if (auto* error = std::get_if<srv::Error>(&message)) {
        agent_log(ctx.ui, "le serveur signale : " + shown(error->detail));
    }
    // challenge and ready belong to the handshake and are dropped here.
}

namespace {

// Ends the current session from this side, saying why in the log; the server gets "bye" when
// a queue is given.
asio::awaitable<void> say_bye(AgentContext& ctx, const OutgoingSender* queue, std::string why) {
    CurrentSession session = std::move(*ctx.session);
    ctx.session.reset();
    agent_log(ctx.ui, why);
    if (queue) {
        queue_client_message(*queue, cli::Bye{session.session_id});
    }
    co_await end_session(ctx, std::move(session));
}

}  // namespace

asio::awaitable<void> stop_current_session(AgentContext& ctx, const OutgoingSender* queue) {
    if (!ctx.session) {
        agent_log(ctx.ui, "aucune session en cours");
        co_return;
    }
    co_await say_bye(ctx, queue, "session coupée par l'utilisateur de cet appareil");
}

asio::awaitable<void> end_lost_session(AgentContext& ctx, const OutgoingSender* queue) {
    const auto now = ctx.timers.now();
    if (!ctx.session) {
        co_return;
    }
    CurrentSession& session = *ctx.session;
    if (session.context) {
        const std::uint64_t messages = session.context->messages_heard();
        if (messages != session.channel_messages) {
            session.channel_messages = messages;
            session.heard_at = now;
        }
    }
    std::string why;
    if (session.context && session.context->display_lost()) {
        why = "session terminée : l'écran de l'appareil a disparu (connexion au serveur X perdue)";
    } else if (session.closed_since && now - *session.closed_since >= ctx.timers.closed_grace) {
        why = "session terminée : le contrôleur a fermé la connexion";
    } else if (now - session.heard_at >= ctx.timers.controller_grace) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(ctx.timers.controller_grace).count();
        why = "session terminée : le contrôleur ne répond plus depuis " + std::to_string(seconds) +
              " s";
    } else {
        co_return;
    }
    co_await say_bye(ctx, queue, std::move(why));
}

void on_peer_state(const UiRef& ui, PeerState state) {
    if (!ui) {
        return;
    }
    ui->with_status([&](AgentStatus& status) {
        if (status.session) {
            status.session->state = std::string(session_state_word(state));
        }
    });
}

void on_peer_event(AgentContext& ctx, const PeerEvent& event) {
    if (!ctx.session || !ctx.session->peer || ctx.session->peer->id() != event.peer) {
        return;  // a late event of a connection that is no longer the session's
    }
    CurrentSession& session = *ctx.session;
    session.peer_state = event.state;
    on_peer_state(ctx.ui, event.state);
    if (event.state == PeerState::Closed && !session.closed_since) {
        session.closed_since = ctx.timers.now();
    }
    if (peer_lost(event.state)) {
        release_session_input(ctx, session);
    }
}

void announce_session(AgentContext& ctx, const OutgoingSender& queue) {
    if (ctx.session && ctx.session->peer && ctx.session->peer_state == PeerState::Connected) {
        queue_client_message(queue, cli::Resume{ctx.session->session_id});
    }
}

asio::awaitable<void> end_sessions_at_exit(AgentContext& ctx) {
    ctx.asking = ConsentAsk{};
    if (!ctx.session) {
        co_return;
    }
    CurrentSession session = std::move(*ctx.session);
    ctx.session.reset();
    co_await end_session(ctx, std::move(session));
}

std::string declare_max_message_size(std::string_view sdp, std::size_t bytes) {
    const std::string declared = "a=max-message-size:" + std::to_string(bytes) + "\r\n";
    std::string out;
    bool in_data = false;  // inside an "m=application" section
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        std::string_view line = sdp.substr(pos, end - pos);
        pos = end;
        if (line.starts_with("m=")) {
            if (in_data) {
                out += declared;
            }
            in_data = line.starts_with("m=application");
        }
        if (in_data && line.starts_with("a=max-message-size:")) {
            continue;
        }
        out += line;
        if (!line.ends_with('\n')) {
            out += "\r\n";
        }
    }
    if (in_data) {
        out += declared;
    }
    return out;
}

}  // namespace vz
