// The agent's run loop against the in-process stand-in server, with short timers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/console.hpp"
#include "agent/launch.hpp"
#include "agent/link.hpp"
#include "agent/run.hpp"
#include "eventually.hpp"
#include "rendezvous/stand_in.hpp"
#include "temp_dir.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Fields not set here keep the defaults of AgentTimers. The waits in the tests are 5 s or 10 s, so
// a retry after 50 ms or a ping after 100 ms fits in them many times over.
AgentTimers short_timers() {
    AgentTimers t;
    t.challenge = 1s;
    t.retry = 50ms;
    t.ping = 100ms;
    t.expiry_tick = 20ms;
    t.probe = 1s;
    t.network_step = 2s;
    return t;
}

using test::eventually;

class RunLoopTest : public testing::Test {
  protected:
    test::TempDir dir_;
    // Initialised from dir_, so it must stay declared after it.
    std::filesystem::path config_ = dir_ / "agent/config.json";
    // The agent reads lines from [0] and type() writes them to [1]; the fixture keeps both ends
    // and closes them itself.
    int console_[2] = {-1, -1};
    std::unique_ptr<standin::Server> server_ = std::make_unique<standin::Server>();
    std::optional<AgentHandle> agent_;

    void SetUp() override { ASSERT_EQ(::pipe(console_), 0); }
    void TearDown() override {
        // The agent stops before the pipe is closed, so that it never reads a descriptor that is
        // closed or already reused.
        if (agent_) {
            stop_agent(std::move(*agent_), 5s);
        }
        ::close(console_[1]);
        ::close(console_[0]);
    }

    // std::nullopt starts the agent without an address, which leaves it in "setup" until a
    // Configure command brings one.
    void start(std::optional<std::string> server) {
        AgentOptions options;
        options.config_path = config_;
        options.server = std::move(server);
        options.timers = short_timers();
        options.console_fd = console_[0];
        auto handle = start_agent(options);
        ASSERT_TRUE(handle) << handle.error().text();
        agent_.emplace(std::move(handle).value());
    }

    UiState state() const { return ui_state_snapshot(*agent_->ui); }
    bool link_is(const std::string& link) const {
        return eventually([&] { return state().link == link; });
    }
    // Searches the events held now, not just new ones: a text already logged by an earlier step
    // matches at once, so a test needs a text that its own step is the first to produce.
    bool has_event(const std::string& text) const {
        return eventually([&] {
            for (const auto& [ms, e] : state().events) {
                if (e == text) {
                    return true;
                }
            }
            return false;
        });
    }
    bool send(AgentCommand command) { return push_agent_command(agent_->commands, command); }
    // The caller supplies the newline. The pipe blocks when full, so a burst of lines waits here
    // for the agent to read instead of losing any.
    void type(const std::string& line) {
        ASSERT_EQ(::write(console_[1], line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
    }
    // Polls the future without taking its value, which leaves result.get() to the test.
    bool ended() const {
        return eventually([&] { return agent_->result.wait_for(0s) == std::future_status::ready; });
    }
    std::string device_id() const { return state().device_id; }

    // Waiting for the first grant matters to tests that then take received().size() as their
    // starting point: a grant arriving later would pass for the answer to their own command.
    void pair_and_go_online() {
        ASSERT_TRUE(link_is("unpaired"));
        auto code = state().pairing_code;
        ASSERT_TRUE(code);
        ASSERT_TRUE(server_->pair(*code));
        ASSERT_TRUE(link_is("online"));
        // The link's first grant is in before the test goes on.
        ASSERT_TRUE(server_->wait_message("grant", 0, 5s));
    }
};

TEST_F(RunLoopTest, PairsGoesOnlinePingsAndComesBackAfterTheServerDropsIt) {
    start(server_->url());
    EXPECT_TRUE(has_event("type de machine détecté : " + probe_machine_type()));
    pair_and_go_online();
    EXPECT_FALSE(state().pairing_code);
    ASSERT_TRUE(server_->wait_message("grant", 0, 5s));
    auto first_ping = server_->wait_message("ping", 0, 5s);
    ASSERT_TRUE(first_ping);
    // Pings keep coming at the (shortened) period.
    std::size_t seen = server_->received().size();
    // Searching from `seen` leaves out the pings already received, so only a new one counts.
    EXPECT_TRUE(server_->wait_message("ping", seen, 5s));

    server_->drop_agent(device_id());
    // Offline has to be seen first; otherwise the next wait could be met by the old link, before
    // the drop took effect.
    EXPECT_TRUE(server_->wait_online(device_id(), false, 5s));
    EXPECT_TRUE(server_->wait_online(device_id(), true, 10s));
    EXPECT_TRUE(link_is("online"));
}

// Thousands of items from three sources while the link ends again and again: each one is served
// exactly once, in its order, whatever the phase it arrives in; and a Quit that comes as the
// link ends still ends the agent.
TEST_F(RunLoopTest, NothingTakenFromASourceIsLostWhileLinksComeAndGo) {
    // 24 rounds of 125 make 3000 commands and 3000 console lines, followed by 2000 server
    // messages.
    constexpr int kRounds = 24, kPerRound = 125, kServerMessages = 2000;
    // Capture begins before the agent starts and ends after it has ended, so the counts below
    // cover its whole output.
    testing::internal::CaptureStdout();
    start(server_->url());
    pair_and_go_online();
    const std::string id = device_id();
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            ASSERT_TRUE(send(cmd::StopSession{}));
            type("aide\n");
        }
        server_->drop_agent(id);
        // Odd rounds wait for a new link, so the next burst starts online; even rounds go straight
        // on, and the next burst meets a link still being remade.
        if (round % 2 == 1) {  // the other rounds land in the pause or the next attempt
            ASSERT_TRUE(server_->wait_online(id, false, 10s));
            ASSERT_TRUE(server_->wait_online(id, true, 10s));
        }
    }
    ASSERT_TRUE(server_->wait_online(id, true, 10s));
    ASSERT_TRUE(link_is("online"));
    for (int k = 0; k < kServerMessages; ++k) {
        ASSERT_TRUE(server_->send_to_agent(
            id, R"({"type":"error","detail":"n)" + std::to_string(k) + R"("})"));
    }
    // Messages are numbered from n0, so n1999 as the latest event shows that the server's messages
    // were served before the link is dropped again.
    EXPECT_TRUE(eventually([&] {
        auto events = state().events;
        return !events.empty() && events.back().second == "le serveur signale : n" +
                                                              std::to_string(kServerMessages - 1);
    }));
    // No wait between the drop and Quit: the command has to arrive while the link is ending.
    server_->drop_agent(id);
    ASSERT_TRUE(send(cmd::Quit{}));
    EXPECT_TRUE(ended());
    std::string out = testing::internal::GetCapturedStdout();

    int stops = 0, helps = 0, next_message = 0;
    bool in_order = true;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line == "[agent] aucune session en cours") {
            ++stops;
        } else if (line == "[agent] commandes : stop (couper la session), quit (arrêter l'agent)") {
            ++helps;
        } else if (line.starts_with("[agent] le serveur signale : n")) {
            // The number expected is the count so far, so one gap is enough: if n5 were lost, n6
            // would be compared with n5 and in_order would stay false.
            in_order =
                in_order && line == "[agent] le serveur signale : n" + std::to_string(next_message);
            ++next_message;
        }
    }
    EXPECT_EQ(stops, kRounds * kPerRound + 1);  // and the one of Quit
    EXPECT_EQ(helps, kRounds * kPerRound);
    EXPECT_EQ(next_message, kServerMessages);
    EXPECT_TRUE(in_order);
}

TEST_F(RunLoopTest, ComesBackOnlineAfterTheServerRestarts) {
    standin::Options options;
    // The state file carries the pairing over to the second server, so the agent comes back online
    // without a new code.
    options.state_file = dir_ / "server-state.json";
    server_ = std::make_unique<standin::Server>(options);
    start(server_->url());
    pair_and_go_online();
    std::string id = device_id();

    // The agent knows only the first server's URL, so the second must listen on the same port,
    // read here while the first still exists.
    options.listen = "127.0.0.1:" + std::to_string(server_->port());
    // Destroyed before its successor is made: assigning directly would build the new server while
    // the old one still held the port.
    server_.reset();
    EXPECT_TRUE(link_is("connecting"));
    server_ = std::make_unique<standin::Server>(options);
    EXPECT_TRUE(server_->wait_online(id, true, 10s));
    EXPECT_TRUE(link_is("online"));
}

TEST_F(RunLoopTest, CommandsWhileOnline) {
    start(server_->url());
    pair_and_go_online();

    // Taken before the command, so that the grant found below is the one SetAllow caused.
    std::size_t before = server_->received().size();
    ASSERT_TRUE(send(cmd::SetAllow{true, false}));
    auto grant = server_->wait_message("grant", before, 5s);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->message["permissions"], nlohmann::json({"control_mouse", "view_screen"}));
    EXPECT_TRUE(has_event("permissions modifiées : souris oui, clavier non"));
    EXPECT_TRUE(state().allow_mouse);
    // This read is not retried: it relies on the file being saved by the time the event above
    // shows.
    EXPECT_NE(test::read_text(config_).find("\"allow\": \"mouse\""), std::string::npos);

    ASSERT_TRUE(send(cmd::StopSession{}));
    EXPECT_TRUE(has_event("aucune session en cours"));

    ASSERT_TRUE(send(cmd::NewPairingCode{}));
    EXPECT_TRUE(has_event("nouveau code d'appairage : saisis-le dans VELMORA Zivaze"));
    EXPECT_TRUE(state().pairing_code);
    // A new pairing code must not cost the agent its current link.
    EXPECT_EQ(state().link, "online");

    // configure to another server: the link drops and the new server does not know us.
    standin::Server other;
    // The trailing slash and the spaces around the key are there to be removed: the checks below
    // expect the plain URL and "cle".
    ASSERT_TRUE(send(cmd::Configure{other.url() + "/", "  cle  "}));
    EXPECT_TRUE(has_event("adresse de Korvash enregistrée"));
    EXPECT_TRUE(link_is("unpaired"));
    EXPECT_EQ(state().server, other.url());
    EXPECT_NE(test::read_text(config_).find("\"api_key\": \"cle\""), std::string::npos);
    EXPECT_TRUE(other.wait_registrations(1, 5s));

    // Quit is awaited inside the test because `other` is a local: it goes before TearDown would
    // stop the agent.
    ASSERT_TRUE(send(cmd::Quit{}));
    EXPECT_TRUE(ended());
    EXPECT_TRUE(agent_->result.get());
}

TEST_F(RunLoopTest, SetupWaitsForAValidAddress) {
    start(std::nullopt);
    ASSERT_TRUE(link_is("setup"));
    // Commands are served in setup too, with no link at all.
    ASSERT_TRUE(send(cmd::SetAllow{false, true}));
    EXPECT_TRUE(has_event("permissions modifiées : souris non, clavier oui"));
    ASSERT_TRUE(send(cmd::Configure{"ftp://nope", "k"}));
    EXPECT_TRUE(has_event("adresse invalide : saisis par exemple 192.168.1.20:8000"));
    // Checked after the refusal's event, when the bad address has been dealt with, so "setup" is
    // not just the state before it.
    EXPECT_EQ(state().link, "setup");
    ASSERT_TRUE(send(cmd::Configure{server_->url(), ""}));
    EXPECT_TRUE(link_is("unpaired"));
    EXPECT_TRUE(server_->wait_registrations(1, 5s));
}

TEST_F(RunLoopTest, ConsoleWordsWhileOnline) {
    start(server_->url());
    pair_and_go_online();
    // Upper case is accepted, as is the single letter Q below; the blank line between them must
    // not end the agent or stop it reading.
    type("STOP\n");
    EXPECT_TRUE(has_event("aucune session en cours"));
    type("   \n");
    type("Q\n");
    EXPECT_TRUE(ended());
}

TEST_F(RunLoopTest, IdentityRefusedShowsTheTextAndRetries) {
    start(server_->url());
    pair_and_go_online();
    // Set before the drop, so that the reconnection meets the fault.
    server_->set_agent_link_fault(standin::AgentLinkFault::CloseAfterAuth);
    server_->drop_agent(device_id());
    EXPECT_TRUE(eventually([&] { return state().link_detail == kIdentityRefused; }));
    // Nothing else is done to the agent: its own retries must bring it back, still paired.
    server_->set_agent_link_fault(standin::AgentLinkFault::None);
    EXPECT_TRUE(link_is("online"));
}

TEST(RunLoopSetup, ConsoleModeWithoutAddressEndsWhenNoSenderIsLeft) {
    std::array<unsigned char, 32> seed{};
    auto [sender, receiver] = make_channel<AgentCommand>();
    AgentContext ctx{.server = "",
                     .api_key = "",
                     .config_path = {},
                     .config = {},
                     .signing_key = SigningKey(seed),
                     .allowed = default_permissions(),
                     .platform = "windows",
                     .auto_accept = false,
                     .ui = nullptr,
                     .commands = std::move(receiver),
                     .blocking = nullptr,
                     .timers = short_timers(),
                     .desktop = {},
                     .console_fd = -1,
                     .lookup = {},
                     .pending = {},
                     .requests = 0,
                     .consent_dialog = {},
                     .asking = {},
                     .session = std::nullopt,
                     .input = nullptr,
                     .executor = {},
                     .peer_events = {},
                     .pairing_deadline = std::nullopt};
    // With the only sender gone, no Configure can ever arrive; agent_run must see the channel's
    // end and return an error instead of waiting.
    sender.reset();
    boost::asio::io_context io;
    testing::internal::CaptureStdout();
    auto done = boost::asio::co_spawn(io, agent_run(ctx), boost::asio::use_future);
    // Runs the coroutine on this thread and returns when no work is left, so done.get() finds the
    // result ready.
    io.run();
    testing::internal::GetCapturedStdout();
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "aucune adresse de Korvash et aucune fenêtre pour la saisir");
}

}  // namespace
}  // namespace vz
