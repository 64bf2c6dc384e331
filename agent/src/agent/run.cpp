#include "agent/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <random>
#include <thread>

#include "agent/commands.hpp"
#include "agent/console.hpp"
#include "agent/session.hpp"

namespace vz {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using Clock = std::chrono::steady_clock;

void save_config_logged(AgentContext& ctx) {
    if (auto written = write_config(ctx.config_path, ctx.config); !written) {
        agent_log(ctx.ui, "configuration non sauvegardée : " + written.error().text());
    }
}

namespace {

constexpr const char* kNoAddress = "aucune adresse de Korvash et aucune fenêtre pour la saisir";

enum class Next { Cycle, Quit };

void print_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Waits for the next item or the timer, whichever comes first. An item that arrives as the
// timer fires is still returned: nothing is lost to the race.
//   nullopt: the timer fired; an empty inner optional: the channel is closed.
template <class T>
asio::awaitable<std::optional<std::optional<T>>> receive_or_timer(Receiver<T>& rx,
                                                                  asio::steady_timer& timer) {
    auto results = co_await make_parallel_group(rx.async_receive(asio::deferred),
                                                timer.async_wait(asio::deferred))
                       .async_wait(wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(results);
    const auto& rec = std::get<1>(results);
    auto& item = std::get<2>(results);
    if (item) {
        co_return std::optional<std::optional<T>>(std::move(item));
    }
    if (order[0] == 0 && !rec) {
        co_return std::optional<std::optional<T>>(std::optional<T>());
    }
    co_return std::nullopt;
}

asio::awaitable<std::string> learn_machine_type(AgentContext& ctx) {
    auto probe = make_channel<std::string>();
    auto& tx = probe.first;
    auto& rx = probe.second;
    if (ctx.blocking) {
        asio::post(*ctx.blocking, [tx = std::move(tx)] { tx.send(probe_machine_type()); });
    } else {
        tx.send(probe_machine_type());
    }
    asio::steady_timer limit(co_await asio::this_coro::executor, ctx.timers.probe);
    auto got = co_await receive_or_timer(rx, limit);
    // A probe still running after the limit finishes on its own; its result is dropped.
    co_return got&&* got ? std::move(**got) : std::string("windows");
}

// No server address: only commands are read until one gives an address.
asio::awaitable<Result<Next>> setup_wait(AgentContext& ctx) {
    while (ctx.server.empty()) {
        set_link(ctx.ui, "setup", "");
        auto received = co_await ctx.commands.async_receive(asio::as_tuple(asio::use_awaitable));
        auto& command = std::get<1>(received);
        if (!command) {
            co_return Error(kNoAddress);
        }
        CommandResult result = co_await handle_command(std::move(*command), ctx, nullptr);
        if (result == CommandResult::Quit) {
            co_return Next::Quit;
        }
    }
    co_return Next::Cycle;
}

// The pause between two attempts; commands are served meanwhile.
asio::awaitable<Next> retry_wait(AgentContext& ctx) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ctx.timers.retry);
    bool commands_open = true;
    while (commands_open) {
        auto got = co_await receive_or_timer(ctx.commands, timer);
        if (!got) {
            co_return Next::Cycle;
        }
        if (!*got) {
            commands_open = false;
            break;
        }
        CommandResult result = co_await handle_command(std::move(**got), ctx, nullptr);
        switch (result) {
            case CommandResult::Quit:
                co_return Next::Quit;
            case CommandResult::Reconnect:
                ctx.pairing_deadline.reset();
                co_return Next::Cycle;
            case CommandResult::Continue:
                break;
        }
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Next::Cycle;
}

struct LinkLost {};
struct ReconnectAsked {};
struct QuitAsked {};
using CycleEnd = std::variant<LinkLost, ReconnectAsked, QuitAsked, Error>;

// Reads the server's messages into a channel until the link ends.
asio::awaitable<void> read_server(WsClient& ws, Sender<ReceiveOutcome> inbound) {
    for (;;) {
        ReceiveOutcome outcome = co_await recv_server_message(ws);
        bool ended = std::holds_alternative<LinkEnded>(outcome);
        inbound.send(std::move(outcome));
        if (ended) {
            co_return;
        }
    }
}

class OnlinePeriod {
  public:
    OnlinePeriod(AgentContext& ctx, OnlineLink& link, Receiver<std::string>& console)
        : ctx_(ctx), link_(link), commands_(&ctx.commands), console_(&console) {}

    asio::awaitable<CycleEnd> serve() {
        auto ex = co_await asio::this_coro::executor;
        auto inbound_channel = make_channel<ReceiveOutcome>();
        auto& inbound = inbound_channel.second;
        auto reader_done_channel = make_channel<bool>();
        auto& reader_done = reader_done_channel.second;
        asio::co_spawn(
            ex, read_server(*link_.ws, std::move(inbound_channel.first)),
            [done = std::move(reader_done_channel.first)](std::exception_ptr) { done.send(true); });
        auto answers_channel = make_channel<ConsentAnswer>();
        auto& answers = answers_channel.second;
        answers_tx_ = std::move(answers_channel.first);

        CycleEnd end = co_await loop(ex, inbound, answers);

        // The reader goes before the WebSocket it reads.
        link_.ws->abort();
        co_await reader_done.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return end;
    }

  private:
    asio::awaitable<CycleEnd> loop(asio::any_io_executor ex, Receiver<ReceiveOutcome>& inbound,
                                   Receiver<ConsentAnswer>& answers) {
        asio::steady_timer ping(ex), expiry(ex);
        auto next_ping = Clock::now();
        auto next_expiry = next_ping;
        std::minstd_rand random(std::random_device{}());
        const ClientMessage ping_message = cli::Ping{};
        for (;;) {
            ping.expires_at(next_ping);
            expiry.expires_at(next_expiry);
            // One wait over the seven sources. Every item that arrived is served, so a source
            // that loses the race loses nothing.
            // (No structured binding here: GCC 12 mishandles them across a co_await.)
            auto results =
                co_await make_parallel_group(
                    inbound.async_receive(asio::deferred),
                    link_.outgoing.async_receive(asio::deferred),
                    answers.async_receive(asio::deferred), commands_->async_receive(asio::deferred),
                    console_->async_receive(asio::deferred), ping.async_wait(asio::deferred),
                    expiry.async_wait(asio::deferred))
                    .async_wait(wait_for_one(), asio::use_awaitable);
            auto& server = std::get<2>(results);
            auto& outgoing = std::get<4>(results);
            auto& answer = std::get<6>(results);
            const auto& e3 = std::get<7>(results);
            auto& command = std::get<8>(results);
            const auto& e4 = std::get<9>(results);
            auto& line = std::get<10>(results);
            const auto& e5 = std::get<11>(results);
            const auto& e6 = std::get<12>(results);
            // A closed channel is never ready again: it is swapped for one that stays empty.
            if (!e3 && !command) {
                commands_ = &never_commands_.second;
            }
            if (!e4 && !line) {
                console_ = &never_lines_.second;
            }
            bool ping_due = !e5;
            bool expiry_due = !e6;
            std::optional<CycleEnd> end;
            // Served in a rotating order that starts at a random source.
            int first = static_cast<int>(random() % 7);
            for (int k = 0; k < 7 && !end; ++k) {
                switch ((first + k) % 7) {
                    case 0:
                        if (server) {
                            end = co_await serve_server(std::move(*server));
                        }
                        break;
                    case 1:
                        if (outgoing) {
                            end = co_await write(*outgoing);
                        }
                        break;
                    case 2:
                        if (answer) {
                            co_await answer_consent(ctx_, answer->session_id, answer->accept,
                                                    link_.queue);
                        }
                        break;
                    case 3:
                        if (command) {
                            end = co_await serve_command(std::move(*command));
                        }
                        break;
                    case 4:
                        if (line) {
                            end = co_await serve_console(*line);
                        }
                        break;
                    case 5:
                        if (ping_due) {
                            next_ping += ctx_.timers.ping;
                            end = co_await write(ping_message);
                        }
                        break;
                    case 6:
                        if (expiry_due) {
                            next_expiry += ctx_.timers.expiry_tick;
                            expire_consents(ctx_);
                        }
                        break;
                }
            }
            if (end) {
                co_return std::move(*end);
            }
        }
    }

    asio::awaitable<std::optional<CycleEnd>> serve_server(ReceiveOutcome outcome) {
        if (std::holds_alternative<LinkEnded>(outcome)) {
            co_return LinkLost{};
        }
        if (auto* error = std::get_if<Error>(&outcome)) {
            std::string line = "[agent] " + error->text() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            co_return std::nullopt;
        }
        co_await handle_server_message(std::get<ServerMessage>(std::move(outcome)), ctx_,
                                       link_.queue, answers_tx_);
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<CycleEnd>> write(const ClientMessage& message) {
        if (auto sent = co_await send_client_message(*link_.ws, message); !sent) {
            co_return sent.error();
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<CycleEnd>> serve_command(AgentCommand command) {
        // The result is named first: GCC 12 miscompiles a co_await in a switch condition.
        CommandResult result = co_await handle_command(std::move(command), ctx_, &link_.queue);
        switch (result) {
            case CommandResult::Reconnect:
                co_return ReconnectAsked{};
            case CommandResult::Quit:
                co_return QuitAsked{};
            case CommandResult::Continue:
                break;
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<CycleEnd>> serve_console(const std::string& line) {
        std::string word;
        for (char c : line) {
            word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (word == "quit" || word == "exit" || word == "q") {
            co_await stop_current_session(ctx_, &link_.queue);
            co_return QuitAsked{};
        }
        if (word == "stop") {
            co_await stop_current_session(ctx_, &link_.queue);
        } else if (!word.empty()) {
            print_stdout("[agent] commandes : stop (couper la session), quit (arrêter l'agent)\n");
        }
        co_return std::nullopt;
    }

    AgentContext& ctx_;
    OnlineLink& link_;
    Receiver<AgentCommand>* commands_;
    Receiver<std::string>* console_;
    std::pair<Sender<AgentCommand>, Receiver<AgentCommand>> never_commands_ =
        make_channel<AgentCommand>();
    std::pair<Sender<std::string>, Receiver<std::string>> never_lines_ =
        make_channel<std::string>();
    ConsentSender answers_tx_;
};

}  // namespace

asio::awaitable<Status> agent_run(AgentContext& ctx) {
    auto console_channel = make_channel<std::string>();
    auto& console = console_channel.second;
    if (ctx.console_fd >= 0) {
        std::thread(console_reader_thread, ctx.console_fd, std::move(console_channel.first))
            .detach();
    } else {
        console_channel.first.reset();
    }

    ctx.platform = co_await learn_machine_type(ctx);
    agent_log(ctx.ui, "type de machine détecté : " + ctx.platform);
    sync_allow_flags(ctx);

    if (ctx.server.empty()) {
        auto next = co_await setup_wait(ctx);
        if (!next) {
            co_return std::move(next).error();
        }
        if (next.value() == Next::Quit) {
            co_return ok();
        }
    }
    for (;;) {
        if (!ctx.pairing_deadline || Clock::now() >= *ctx.pairing_deadline) {
            set_link(ctx.ui, "connecting", "");
        }
        AttemptResult attempt = co_await open_link(ctx);
        if (auto* link = std::get_if<OnlineLink>(&attempt)) {
            OnlinePeriod period(ctx, *link, console);
            CycleEnd end = co_await period.serve();
            if (std::holds_alternative<QuitAsked>(end)) {
                co_return ok();
            }
            if (auto* error = std::get_if<Error>(&end)) {
                set_link_error(ctx.ui, error->text());
            } else {
                set_link(ctx.ui, "connecting", "");
            }
        } else if (std::holds_alternative<UnknownDevice>(attempt)) {
            co_await register_device(ctx, true);
        } else if (std::holds_alternative<IdentityRefused>(attempt)) {
            set_link(ctx.ui, "error", kIdentityRefused);
        } else {
            set_link_error(ctx.ui, std::get<Error>(attempt).text());
        }
        attempt = UnknownDevice{};  // the WebSocket of an ended period goes now
        Next next = co_await retry_wait(ctx);
        if (next == Next::Quit) {
            co_return ok();
        }
    }
}

}  // namespace vz
