// The agent against servers that say nothing, say too much or say it wrong: Quit ends it at once in
// every phase, and hostile input neither ends, hangs nor bloats it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "agent/launch.hpp"
#include "agent/run.hpp"
#include "eventually.hpp"
#include "raw_server.hpp"
#include "temp_dir.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RawConnection;
using test::RawServer;

bool upgrade(RawConnection& c) {
    auto request = c.read_request();
    return request && c.accept_upgrade(*request);
}

// Upgrade, challenge, auth, ready: the link is online for the agent.
bool go_online(RawConnection& c) {
    return upgrade(c) && c.send_text(R"({"type":"challenge","nonce":"n"})") && c.read_text() &&
           c.send_text(R"({"type":"ready"})");
}

class AgentAgainstServer : public testing::Test {
  protected:
    test::TempDir dir_;
    std::optional<AgentHandle> agent_;

    void start(std::optional<std::string> server, AgentTimers timers, NameLookup lookup = {}) {
        AgentOptions options;
        options.config_path = dir_ / "agent/config.json";
        options.server = std::move(server);
        options.timers = timers;
        AgentRunner runner = [lookup](AgentContext& ctx) {
            ctx.lookup = lookup;
            return agent_run(ctx);
        };
        auto handle = start_agent(options, runner);
        ASSERT_TRUE(handle) << handle.error().text();
        agent_.emplace(std::move(handle).value());
    }

    // Quit, then true when the thread ended within the limit.
    bool stop(std::chrono::milliseconds limit) {
        bool ended = stop_agent(std::move(*agent_), limit);
        agent_.reset();
        return ended;
    }

    void TearDown() override {
        if (agent_) {
            stop(10s);
        }
    }

    UiState state() const { return ui_state_snapshot(*agent_->ui); }
    bool has_event(const std::string& text) const {
        return eventually([&] {
            for (const auto& event : state().events) {
                if (event.second == text) {
                    return true;
                }
            }
            return false;
        });
    }
};

// Every step waits far longer than the test does: only Quit can end it in time.
AgentTimers patient_timers() {
    AgentTimers t;
    t.challenge = 60s;
    t.retry = 60s;
    t.network_step = 60s;
    t.link_idle = 120s;
    return t;
}

TEST_F(AgentAgainstServer, QuitEndsTheAgentAtOnceInEveryPhase) {
    struct Phase {
        const char* name;
        RawServer::Script script;  // null: no server of this kind
        const char* scheme = "http";
        const char* note = "";  // the server's note that shows the agent is in the phase
        const char* link = "";  // or the link state that shows it
    };
    const Phase phases[] = {
        {"setup wait", nullptr, "", "", "setup"},
        {"TLS handshake",
         [](RawConnection& c) {
             std::string hello;
             if (c.read_exact(1, hello)) {
                 c.server().note("hello");
             }
             c.hold();
         },
         "https", "hello"},
        {"upgrade",
         [](RawConnection& c) {
             if (c.read_request()) {
                 c.server().note("request");
             }
             c.hold();
         },
         "http", "request"},
        {"challenge",
         [](RawConnection& c) {
             if (upgrade(c)) {
                 c.server().note("open");
             }
             c.hold();
         },
         "http", "open"},
        {"answer to auth",
         [](RawConnection& c) {
             if (upgrade(c) && c.send_text(R"({"type":"challenge","nonce":"n"})") &&
                 c.read_text()) {
                 c.server().note("auth");
             }
             c.hold();
         },
         "http", "auth"},
        {"registration",
         [](RawConnection& c) {
             auto request = c.read_request();
             if (request && request->starts_with("GET")) {
                 c.accept_upgrade(*request);  // then the end of the link: an unknown device
                 return;
             }
             if (request) {
                 c.server().note("register");
             }
             c.hold();
         },
         "http", "register"},
        {"pause",
         [](RawConnection& c) {
             if (c.read_request()) {
                 c.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
             }
         },
         "http", "", "error"},
        {"online",
         [](RawConnection& c) {
             if (go_online(c)) {
                 c.server().note("online");
             }
             c.hold();
         },
         "http", "online", "online"},
    };
    for (const auto& phase : phases) {
        std::optional<RawServer> server;
        std::optional<std::string> address;
        if (phase.script) {
            server.emplace(phase.script);
            address = std::string(phase.scheme) + "://127.0.0.1:" + std::to_string(server->port());
        }
        start(address, patient_timers());
        if (*phase.note) {
            ASSERT_TRUE(server->wait_note(phase.note)) << phase.name;
        }
        if (*phase.link) {
            ASSERT_TRUE(eventually([&] { return state().link == phase.link; })) << phase.name;
        }
        EXPECT_TRUE(stop(3s)) << phase.name;
    }
}

TEST_F(AgentAgainstServer, QuitEndsTheAgentDuringANameLookupAndATcpConnection) {
    // A look-up that never answers (until the test lets it).
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> looking_up = entered->get_future();
    NameLookup stuck = [released, entered](const std::string&, std::uint16_t) -> Result<Endpoints> {
        entered->set_value();
        released.wait();
        return Error("relâchée");
    };
    start("http://nom-lent.example:8000", patient_timers(), stuck);
    ASSERT_EQ(looking_up.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stop(3s));
    release->set_value();

    // A server whose queue is full: the SYN is never answered.
    test::FullBacklog backlog;
    start("http://127.0.0.1:" + std::to_string(backlog.port()), patient_timers());
    ASSERT_TRUE(eventually([&] { return test::syn_sent_to(backlog.port()); }));
    EXPECT_TRUE(stop(3s));
}

AgentTimers quick_timers() {
    AgentTimers t;
    t.challenge = 2s;
    t.retry = 20ms;
    t.network_step = 300ms;
    t.link_idle = 300ms;
    t.ping = 50ms;
    return t;
}

TEST_F(AgentAgainstServer, SilenceIsNoticedAtEveryStepAndTheAgentComesBack) {
    // Counted by what the connections reach, not by their number: on a busy machine an attempt
    // may already fail at an earlier step's limit.
    auto silenced = std::make_shared<std::atomic<bool>>(false);
    auto online = std::make_shared<std::atomic<int>>(0);
    RawServer server([silenced, online](RawConnection& c) {
        if (!silenced->load()) {
            // The first to reach auth hears nothing after it: the attempt fails at the
            // network-step limit.
            if (upgrade(c) && c.send_text(R"({"type":"challenge","nonce":"n"})") && c.read_text()) {
                silenced->store(true);
                c.server().note("auth 1");
            }
        } else if (go_online(c)) {
            // Then never a byte again, not even a pong: the link is found dead.
            c.server().note("online " + std::to_string(++*online + 1));
        }
        c.hold();
    });
    testing::internal::CaptureStderr();
    AgentTimers timers = quick_timers();
    timers.network_step = 200ms;  // well before the link's own idle limit
    timers.link_idle = 1s;
    start(server.url(), timers);
    EXPECT_TRUE(server.wait_note("auth 1"));
    EXPECT_TRUE(server.wait_note("online 2"));
    EXPECT_TRUE(server.wait_note("online 3"));
    EXPECT_TRUE(stop(3s));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Korvash ne répond pas à l'authentification: délai dépassé"),
              std::string::npos)
        << errors;
}

TEST_F(AgentAgainstServer, HostileMessagesNeitherEndHangNorBloatTheAgent) {
    constexpr std::size_t kFloodSize = 512 * 1024;
    constexpr int kFloodCount = 200;
    RawServer server([&](RawConnection& c) {
        if (!upgrade(c) || !c.send_text(R"({"type":"challenge","nonce":"n"})") || !c.read_text()) {
            return;
        }
        if (c.index == 1) {
            using namespace std::string_literals;
            c.send_text("{}\0\""s);  // the answer to auth
            return;
        }
        c.send_text(R"({"type":"ready"})");
        c.server().note("online");
        if (!c.server().wait_note("go")) {
            return;
        }
        using namespace std::string_literals;
        const std::string hostile[] = {
            R"({"type":"error","detail":"\u001b[2J\u001b]0;piège\u0007\u009b31m fin"})",
            R"({"type":"ready","ice_servers":[{"urls":[],"credential":{"k":"s3cret"}}]})",
            R"({"type":"ready","ice_servers":[{"urls":[],"credential":"s3cret"}],"x":)"s + "\0"s,
            R"({"cred\u0065ntial":"s3cret" BROKEN)",
            "\x1b[31mrouge",
        };
        for (const auto& text : hostile) {
            c.send_text(text);
        }
        const std::string flood(kFloodSize, 'x');
        for (int i = 0; i < kFloodCount && c.send_text(flood); ++i) {
        }
        c.send_text(R"({"type":"error","detail":"fin du flot"})");
        c.hold();
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    AgentTimers timers = quick_timers();
    timers.link_idle = 60s;  // the test's own pauses must not end the link
    start(server.url(), timers);

    ASSERT_TRUE(server.wait_note("online"));
    ASSERT_TRUE(eventually([&] { return state().link == "online"; }));
    test::reset_peak_rss();
    long before = test::peak_rss_kib();
    server.note("go");
    EXPECT_TRUE(eventually(
        [&] {
            return !state().events.empty() &&
                   state().events.back().second == "le serveur signale : fin du flot";
        },
        60s));
    long peak = test::peak_rss_kib();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // At most a few messages are read ahead of the loop; the flood is 100 MiB.
    EXPECT_LT(peak - before, 64 * 1024) << "KiB";
#endif
    (void)peak;
    (void)before;

    // Still online, still serving.
    EXPECT_EQ(state().link, "online");
    ASSERT_TRUE(push_agent_command(agent_->commands, cmd::StopSession{}));
    EXPECT_TRUE(has_event("aucune session en cours"));
    EXPECT_TRUE(stop(3s));

    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    for (const std::string* text : {&out, &err}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos);
        EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(text->find("s3cret"), std::string::npos);
    }
    // The NUL answer to auth failed that attempt like any unreadable message.
    EXPECT_NE(err.find("réponse inattendue du serveur : Some(Err(message inconnu : {}"),
              std::string::npos);
    EXPECT_NE(err.find("octet NUL"), std::string::npos);
    // Each unreadable message of the flood is shown cut, with its size.
    EXPECT_NE(err.find("… (" + std::to_string(kFloodSize) + " octets)"), std::string::npos);
    EXPECT_LT(err.size(), 2u * 1024 * 1024);
}

}  // namespace
}  // namespace vz
