#include "agent/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "agent/commands.hpp"
#include "agent/console.hpp"
#include "agent/events.hpp"
#include "agent/link.hpp"
#include "agent/session.hpp"
#include "agent/tasks.hpp"
#include "text.hpp"

namespace vz {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void save_config_logged(AgentContext& ctx) {
    if (auto written = write_config(ctx.config_path, ctx.config); !written) {
        agent_log(ctx.ui, "configuration non sauvegardée : " + written.error().text());
    }
}

namespace {

constexpr const char* kNoAddress = "aucune adresse de Korvash et aucune fenêtre pour la saisir";
constexpr const char* kHelp =
    "[agent] commandes : stop (couper la session), quit (arrêter l'agent)";
// Server messages read ahead of the loop; beyond them the reader stops reading, and TCP holds the
// server back.
constexpr int kServerReadAhead = 16;

bool is_quit_word(std::string_view line) {
    std::string word = lower_ascii(line);
    return word == "quit" || word == "exit" || word == "q";
}

enum class Phase { Starting, Setup, Connecting, Registering, Pause, Online };

// One online period: the WebSocket and what feeds the loop from it. Its tasks borrow it; they all
// end (tasks.stop()) before it goes.
struct Period {
    explicit Period(asio::any_io_executor ex) : tasks(std::move(ex)) {}

    std::uint64_t id = 0;
    std::unique_ptr<WsClient> ws;
    OutgoingSender queue;
    ConsentSender answers;
    Sender<bool> credits;  // one per server message the reader may read ahead
    bool expiry_pending = false;
    TaskGroup tasks;
};

class AgentLoop {
  public:
    AgentLoop(AgentContext& ctx, asio::any_io_executor ex)
        : ctx_(ctx),
          ex_(ex),
          events_(make_channel<AgentEvent>(ex)),
          sources_(ex),
          background_(ex),
          attempt_(ex) {}

    asio::awaitable<Status> run() {
        std::exception_ptr failure;
        try {
            start_sources();
            start_probe();
            while (!result_) {
                auto received =
                    co_await events_.second.async_receive(asio::as_tuple(asio::use_awaitable));
                // The loop holds a sending end itself: the queue never closes under it.
                AgentEvent event = std::move(*std::get<1>(received));
                asio::awaitable<void> served =
                    std::visit([this](auto& e) { return on(std::move(e)); }, event);
                co_await std::move(served);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Everything the loop started ends before the loop lets go of what it lent.
        if (period_) {
            co_await end_period();
        }
        co_await end_sessions_at_exit(ctx_);
        ctx_.peer_events = Sender<PeerEvent>();
        co_await attempt_.stop();
        co_await background_.stop();
        co_await sources_.stop();
        console_.reset();
        if (failure) {
            std::string text = "erreur interne de l'agent : " + what_of(failure);
            set_link_error(ctx_.ui, text);
            co_return Error(text);
        }
        co_return *result_;
    }

  private:
    // ---- sources for the whole run ----

    void start_sources() {
        sources_.spawn(pump_commands(), fatal_on_error());
        auto peer_events = make_channel<PeerEvent>(ex_);
        ctx_.peer_events = std::move(peer_events.first);
        sources_.spawn(pump_peer_events(std::move(peer_events.second)), fatal_on_error());
        sources_.spawn(tick_session_watch(), fatal_on_error());
        if (ctx_.console_fd >= 0) {
            auto lines = make_channel<std::string>(ex_);
            try {
                console_.emplace(ctx_.console_fd, std::move(lines.first));
                sources_.spawn(pump_console(std::move(lines.second)), fatal_on_error());
            } catch (const std::exception& e) {
                // Only the console words need it; the agent runs on without.
                print_line(stderr, std::string("[agent] console indisponible : ") + e.what());
            }
        }
    }

    asio::awaitable<void> pump_commands() {
        for (;;) {
            std::optional<AgentCommand> command =
                co_await ctx_.commands.async_receive(asio::use_awaitable);
            if (!command) {
                events_.first.send(ev::CommandsClosed{});
                co_return;
            }
            if (std::holds_alternative<cmd::Quit>(*command)) {
                quit_requested();
            }
            events_.first.send(ev::Command{std::move(*command)});
        }
    }

    // The context keeps a sending end for the whole run: this ends only with the loop.
    asio::awaitable<void> pump_peer_events(Receiver<PeerEvent> events) {
        for (;;) {
            std::optional<PeerEvent> event = co_await events.async_receive(asio::use_awaitable);
            if (!event) {
                co_return;
            }
            events_.first.send(ev::PeerChanged{*event});
        }
    }

    asio::awaitable<void> pump_console(Receiver<std::string> lines) {
        for (;;) {
            std::optional<std::string> line = co_await lines.async_receive(asio::use_awaitable);
            if (!line) {
                co_return;  // no console, or the end of its input: never ready again
            }
            if (is_quit_word(*line)) {
                quit_requested();
            }
            events_.first.send(ev::ConsoleLine{std::move(*line)});
        }
    }

    // A watch pass right away, then one per expiry tick, online or not: a session's controller
    // reaches the agent over its peer connection too. Ticks that come while one waits in the
    // queue are merged into it.
    asio::awaitable<void> tick_session_watch() {
        asio::steady_timer timer(ex_);
        auto next = Clock::now();
        for (;;) {
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
            if (!session_watch_pending_) {
                session_watch_pending_ = true;
                events_.first.send(ev::SessionWatchDue{});
            }
            next += ctx_.timers.expiry_tick;
        }
    }

    // A Quit is queued: whatever the loop waits for inside a session hook gives up now; the
    // events queued before the Quit are still served.
    void quit_requested() {
        quitting_ = true;
        if (in_hook_) {
            quit_signal_.emit(asio::cancellation_type::terminal);
        }
    }

    TaskGroup::OnError fatal_on_error() {
        return [this](std::exception_ptr e) {
            events_.first.send(ev::Fatal{Error("erreur interne de l'agent : " + what_of(e))});
        };
    }

    // ---- start ----

    void start_probe() {
        std::uint64_t step = ++step_;
        auto probe = [tx = events_.first, step] {
            std::string platform = "windows";
            try {
                platform = probe_machine_type();
            } catch (...) {
            }
            tx.send(ev::Probed{step, std::move(platform)});
        };
        if (ctx_.blocking) {
            asio::post(*ctx_.blocking, std::move(probe));
        } else {
            probe();
        }
        background_.spawn(after(ctx_.timers.probe, ev::Probed{step, "windows"}));
    }

    // Sends the event once the time has passed.
    asio::awaitable<void> after(Clock::duration delay, AgentEvent event) {
        asio::steady_timer timer(ex_, delay);
        co_await timer.async_wait(asio::use_awaitable);
        events_.first.send(std::move(event));
    }

    asio::awaitable<void> on(ev::Probed e) {
        if (phase_ != Phase::Starting || e.step != step_) {
            co_return;  // the other of probe and limit came first
        }
        ctx_.platform = std::move(e.platform);
        agent_log(ctx_.ui, "type de machine détecté : " + ctx_.platform);
        sync_allow_flags(ctx_);
        if (ctx_.server.empty()) {
            enter_setup();
        } else {
            start_attempt();
        }
    }

    // ---- setup, attempts, registration, pause ----

    void enter_setup() {
        phase_ = Phase::Setup;
        set_link(ctx_.ui, "setup", "");
        if (commands_closed_) {
            finish(Error(kNoAddress));
        }
    }

    void start_attempt() {
        phase_ = Phase::Connecting;
        std::uint64_t step = ++step_;
        if (!ctx_.pairing_deadline || Clock::now() >= *ctx_.pairing_deadline) {
            set_link(ctx_.ui, "connecting", "");
        }
        attempt_.spawn(attempt(step, link_request(ctx_)));
    }

    asio::awaitable<void> attempt(std::uint64_t step, LinkRequest request) {
        Handshake outcome = Error("tentative abandonnée");
        try {
            outcome = co_await open_handshake(std::move(request));
        } catch (const std::exception& e) {
            outcome = Error(e.what());
        }
        events_.first.send(ev::AttemptDone{step, std::move(outcome)});
    }

    asio::awaitable<void> on(ev::AttemptDone e) {
        if (phase_ != Phase::Connecting || e.step != step_) {
            co_return;  // abandoned: its connection goes with the event
        }
        if (auto* ws = std::get_if<std::unique_ptr<WsClient>>(&e.outcome)) {
            start_period(go_online(ctx_, std::move(*ws)));
        } else if (std::holds_alternative<UnknownDevice>(e.outcome)) {
            if (registration_skipped(ctx_, true)) {
                start_pause();
            } else {
                phase_ = Phase::Registering;
                attempt_.spawn(registration(++step_, true, registration_request(ctx_)));
            }
        } else if (std::holds_alternative<IdentityRefused>(e.outcome)) {
            set_link(ctx_.ui, "error", kIdentityRefused);
            start_pause();
        } else {
            set_link_error(ctx_.ui, std::get<Error>(e.outcome).text());
            start_pause();
        }
    }

    asio::awaitable<void> registration(std::uint64_t step, bool announce,
                                       RegistrationRequest request) {
        std::string server = request.server;
        Result<Registered> outcome = Error("enregistrement abandonné");
        try {
            outcome = co_await request_registration(std::move(request));
        } catch (const std::exception& e) {
            outcome = Error(e.what()).context("serveur injoignable");
        }
        events_.first.send(
            ev::RegistrationDone{step, announce, std::move(server), std::move(outcome)});
    }

    asio::awaitable<void> on(ev::RegistrationDone e) {
        if (e.server != ctx_.server) {
            co_return;  // made for an address that is no longer in use
        }
        if (!e.announce) {
            apply_registration(ctx_, false, e.outcome);
            co_return;
        }
        if (phase_ == Phase::Registering && e.step == step_) {
            apply_registration(ctx_, true, e.outcome);
            start_pause();
        }
    }

    void start_pause() {
        phase_ = Phase::Pause;
        std::uint64_t step = ++step_;
        background_.spawn(after(ctx_.timers.retry, ev::RetryDue{step}));
    }

    asio::awaitable<void> on(ev::RetryDue e) {
        if (phase_ == Phase::Pause && e.step == step_) {
            start_attempt();
        }
        co_return;
    }

    // ---- online ----

    void start_period(OnlineLink link) {
        auto period = std::make_unique<Period>(ex_);
        Period& p = *period;
        p.id = ++periods_;
        p.ws = std::move(link.ws);
        p.queue = std::move(link.queue);
        auto answers = make_channel<ConsentAnswer>(ex_);
        p.answers = std::move(answers.first);
        auto credits = make_channel<bool>(ex_);
        p.credits = std::move(credits.first);
        for (int i = 0; i < kServerReadAhead; ++i) {
            p.credits.send(true);
        }
        auto failed = [this, id = p.id](std::exception_ptr e) {
            events_.first.send(
                ev::PeriodFailed{id, Error("erreur interne de l'agent : " + what_of(e))});
        };
        p.tasks.spawn(read_server(p, std::move(credits.second)), failed);
        p.tasks.spawn(write_server(p, std::move(link.outgoing)), failed);
        p.tasks.spawn(pump_answers(p.id, std::move(answers.second)), failed);
        p.tasks.spawn(tick_ping(p.queue), failed);
        p.tasks.spawn(tick_expiry(p), failed);
        announce_session(ctx_, p.queue);
        period_ = std::move(period);
        phase_ = Phase::Online;
    }

    // Ends the current period: its tasks end, then the WebSocket goes without a close frame,
    // with the queued messages. The session, if any, is left as it is.
    asio::awaitable<void> end_period() {
        std::unique_ptr<Period> period = std::move(period_);
        period->ws->abort();
        co_await period->tasks.stop();
    }

    asio::awaitable<void> read_server(Period& p, Receiver<bool> credits) {
        for (;;) {
            std::optional<bool> credit = co_await credits.async_receive(asio::use_awaitable);
            if (!credit) {
                co_return;
            }
            ReceiveOutcome outcome = co_await recv_server_message(*p.ws);
            bool ended = std::holds_alternative<LinkEnded>(outcome);
            events_.first.send(ev::FromServer{p.id, std::move(outcome)});
            if (ended) {
                co_return;
            }
        }
    }

    asio::awaitable<void> write_server(Period& p, OutgoingReceiver outgoing) {
        for (;;) {
            std::optional<ClientMessage> message =
                co_await outgoing.async_receive(asio::use_awaitable);
            if (!message) {
                co_return;
            }
            Status sent = co_await send_client_message(*p.ws, *message);
            if (!sent) {
                events_.first.send(ev::PeriodFailed{p.id, sent.error()});
                co_return;
            }
        }
    }

    asio::awaitable<void> pump_answers(std::uint64_t period, ConsentReceiver answers) {
        for (;;) {
            std::optional<ConsentAnswer> answer =
                co_await answers.async_receive(asio::use_awaitable);
            if (!answer) {
                co_return;
            }
            events_.first.send(ev::ConsentAnswered{period, std::move(*answer)});
        }
    }

    // A ping right away, then one per period; it goes through the writer, in turn with the
    // queued messages.
    asio::awaitable<void> tick_ping(OutgoingSender queue) {
        asio::steady_timer timer(ex_);
        auto next = Clock::now();
        for (;;) {
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
            queue_client_message(queue, cli::Ping{});
            next += ctx_.timers.ping;
        }
    }

    // An expiry pass right away, then one per tick; ticks that come while one waits in the queue
    // are merged into it.
    asio::awaitable<void> tick_expiry(Period& p) {
        asio::steady_timer timer(ex_);
        auto next = Clock::now();
        for (;;) {
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
            if (!p.expiry_pending) {
                p.expiry_pending = true;
                events_.first.send(ev::ExpiryDue{p.id});
            }
            next += ctx_.timers.expiry_tick;
        }
    }

    bool current(std::uint64_t period) const { return period_ && period_->id == period; }

    asio::awaitable<void> on(ev::FromServer e) {
        if (!current(e.period)) {
            co_return;
        }
        if (std::holds_alternative<LinkEnded>(e.outcome)) {
            co_await end_period();
            set_link(ctx_.ui, "connecting", "");
            start_pause();
            co_return;
        }
        if (auto* error = std::get_if<Error>(&e.outcome)) {
            print_line(stderr, "[agent] " + error->text());
        } else if (!quitting_) {
            co_await in_hook(handle_server_message(std::get<ServerMessage>(std::move(e.outcome)),
                                                   ctx_, period_->queue, period_->answers));
        }
        if (current(e.period)) {
            period_->credits.send(true);
        }
    }

    asio::awaitable<void> on(ev::ConsentAnswered e) {
        if (current(e.period) && !quitting_) {
            answer_consent(ctx_, e.answer.session_id, e.answer.accept, period_->queue,
                           e.answer.request);
        }
        co_return;
    }

    asio::awaitable<void> on(ev::PeerChanged e) {
        on_peer_event(ctx_, e.event);
        co_return;
    }

    asio::awaitable<void> on(ev::ExpiryDue e) {
        if (current(e.period)) {
            period_->expiry_pending = false;
            expire_consents(ctx_);
        }
        co_return;
    }

    asio::awaitable<void> on(ev::SessionWatchDue) {
        session_watch_pending_ = false;
        if (!quitting_) {
            co_await in_hook(end_lost_session(ctx_, queue()));
        }
    }

    asio::awaitable<void> on(ev::PeriodFailed e) {
        if (!current(e.period)) {
            co_return;
        }
        co_await end_period();
        set_link_error(ctx_.ui, e.error.text());
        start_pause();
    }

    // Runs a session hook to its end, unless a Quit comes first: the hook then gets a terminal
    // cancellation. What escapes it is reported; the loop goes on.
    asio::awaitable<void> in_hook(asio::awaitable<void> hook) {
        in_hook_ = true;
        std::exception_ptr failure;
        try {
            co_await asio::co_spawn(
                ex_, std::move(hook),
                asio::bind_cancellation_slot(quit_signal_.slot(), asio::use_awaitable));
        } catch (...) {
            failure = std::current_exception();
        }
        in_hook_ = false;
        if (failure && !quitting_) {
            print_line(stderr, "[agent] erreur de session : " + what_of(failure));
        }
    }

    // ---- commands and console, in every phase ----

    const OutgoingSender* queue() const { return period_ ? &period_->queue : nullptr; }

    asio::awaitable<void> on(ev::Command e) {
        // Plain ifs: GCC 12 mishandles some co_await forms inside a switch.
        CommandResult result = co_await handle_command(std::move(e.command), ctx_, queue());
        if (result == CommandResult::Quit) {
            finish(ok());
        } else if (result == CommandResult::Register) {
            background_.spawn(registration(0, false, registration_request(ctx_)));
        } else if (result == CommandResult::Reconnect) {
            co_await reconnect();
        }
    }

    // A new address or key: the link in use, the attempt or the registration under way are
    // given up, and a new attempt starts (after the pause when a link was online).
    asio::awaitable<void> reconnect() {
        if (phase_ == Phase::Starting) {
            co_return;  // the first attempt follows the probe
        }
        if (phase_ == Phase::Online) {
            co_await end_period();
            set_link(ctx_.ui, "connecting", "");
            start_pause();
            co_return;
        }
        attempt_.cancel();  // the attempt or registration in hand, if any
        ctx_.pairing_deadline.reset();
        start_attempt();
    }

    asio::awaitable<void> on(ev::CommandsClosed) {
        commands_closed_ = true;
        if (phase_ == Phase::Setup) {
            finish(Error(kNoAddress));
        }
        co_return;
    }

    asio::awaitable<void> on(ev::ConsoleLine e) {
        std::string word = lower_ascii(e.line);
        if (is_quit_word(word)) {
            co_await stop_current_session(ctx_, queue());
            finish(ok());
        } else if (word == "stop") {
            co_await stop_current_session(ctx_, queue());
        } else if (!word.empty()) {
            print_line(stdout, kHelp);
        }
    }

    asio::awaitable<void> on(ev::Fatal e) {
        set_link_error(ctx_.ui, e.error.text());
        finish(std::move(e.error));
        co_return;
    }

    void finish(Status result) {
        if (!result_) {
            result_ = std::move(result);
        }
    }

    AgentContext& ctx_;
    asio::any_io_executor ex_;
    std::pair<EventSender, Receiver<AgentEvent>> events_;
    TaskGroup sources_;     // the command and console pumps
    TaskGroup background_;  // timers, the probe's limit, registrations for the new-code command
    TaskGroup attempt_;     // the connection attempt or the run loop's registration under way
    std::optional<ConsoleReader> console_;
    std::unique_ptr<Period> period_;
    Phase phase_ = Phase::Starting;
    std::uint64_t step_ = 0;     // numbers the probe, attempts, registrations and pauses
    std::uint64_t periods_ = 0;  // numbers the online periods
    bool commands_closed_ = false;
    bool quitting_ = false;
    bool in_hook_ = false;
    bool session_watch_pending_ = false;
    asio::cancellation_signal quit_signal_;
    std::optional<Status> result_;
};

}  // namespace

asio::awaitable<Status> agent_run(AgentContext& ctx) {
    AgentLoop loop(ctx, co_await asio::this_coro::executor);
    co_return co_await loop.run();
}

}  // namespace vz
