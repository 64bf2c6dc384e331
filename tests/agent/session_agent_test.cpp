// The agent's sessions end to end in one process: the real run loop on a fake desktop, the
// in-process stand-in server, the test controller over the server's REST API, and a Yes/No dialog
// that the test clicks. Runs inside support/with-netns (WebRTC on loopback only).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/session.hpp"
#include "identity.hpp"
#include "network/signing.hpp"
#include "session/messages.hpp"
#include "session_harness.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::RestController;
using test::SessionHarness;

constexpr auto kLimit = 10s;

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

std::string open_text(const std::string& id, const nlohmann::json& permissions) {
    return nlohmann::json{{"type", "open_session"},
                          {"session_id", id},
                          {"permissions", permissions},
                          {"ice_servers", nlohmann::json::array()}}
        .dump();
}

std::string close_text(const std::string& id) {
    return nlohmann::json{{"type", "close_session"}, {"session_id", id}}.dump();
}

class AgentSessions : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(h_.error(), ""); }

    std::unique_ptr<RestController> controller() {
        return std::make_unique<RestController>(h_.runtime.executor(), h_.rest_options());
    }

    // A session opened by a controller and accepted in dialog `dialog`, its channels open.
    std::unique_ptr<RestController> accepted_session(std::size_t dialog,
                                                     std::vector<std::string> permissions) {
        auto c = controller();
        auto opened = h_.start(c->open(h_.device_id, std::move(permissions)));
        EXPECT_TRUE(h_.dialogs.wait_opened(dialog));
        h_.dialogs.click(dialog, true);
        Status status = opened.get();
        EXPECT_TRUE(status) << status.error().text();
        EXPECT_TRUE(status && c->peer()->wait_open(kLimit));
        return c;
    }

    SessionHarness h_;
};

TEST_F(AgentSessions, RefusedInTheDialogReachesTheControllerWithTheReason) {
    auto c = controller();
    auto opened = h_.start(c->open(h_.device_id, {"view_screen"}));
    auto prompt = h_.dialogs.wait_opened(0);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->caption, "Korvash — contrôle à distance");
    EXPECT_EQ(prompt->text,
              "Un contrôleur demande la connexion à « Poste de test » avec : view_screen.\n\n"
              "Autoriser ?");
    ASSERT_TRUE(test::eventually([&] { return h_.state().consent.has_value(); }));
    EXPECT_EQ(h_.state().consent->permissions, std::vector<std::string>{"view_screen"});

    h_.dialogs.click(0, false);
    Status status = opened.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "L'utilisateur de l'appareil a refusé la connexion.");
    EXPECT_TRUE(h_.has_event("prise de contrôle refusée"));
    EXPECT_TRUE(h_.dialogs.wait_closed(0));
    EXPECT_FALSE(h_.state().consent);
    EXPECT_FALSE(h_.state().session);
}

TEST_F(AgentSessions, RequestsRefusedWithoutAskingTheUser) {
    // The device allows view_screen and control_mouse.
    struct Case {
        std::vector<std::string> permissions;
        const char* reason;
    };
    const Case cases[] = {
        {{"view_screen", "control_keyboard"},
         "Cet appareil n'autorise pas toutes les permissions demandées."},
        {{"control_keyboard"}, "Cet appareil n'autorise pas toutes les permissions demandées."},
        {{"view_screen", "file_transfer"}, "Permissions demandées invalides."},
        {{"View_Screen"}, "Permissions demandées invalides."},
        {{}, "Permissions demandées invalides."},
    };
    for (const Case& c : cases) {
        auto controller = this->controller();
        Status status = h_.run(controller->open(h_.device_id, c.permissions));
        ASSERT_FALSE(status) << testing::PrintToString(c.permissions);
        EXPECT_EQ(status.error().text(), c.reason) << testing::PrintToString(c.permissions);
    }
    EXPECT_EQ(h_.dialogs.count(), 0u);
    EXPECT_FALSE(h_.state().consent);
}

TEST_F(AgentSessions, ASecondRequestIsRefusedWhileOneIsPendingOrRunning) {
    const std::string busy = "Une session est déjà en cours sur cet appareil.";
    auto first = controller();
    auto opened = h_.start(first->open(h_.device_id, {"view_screen"}));
    ASSERT_TRUE(h_.dialogs.wait_opened(0));

    auto second = controller();
    Status refused = h_.run(second->open(h_.device_id, {"view_screen"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), busy);
    EXPECT_TRUE(h_.dialogs.is_open(0));  // the first request is still asked

    h_.dialogs.click(0, true);
    ASSERT_TRUE(opened.get());
    ASSERT_TRUE(first->peer()->wait_open(kLimit));
    refused = h_.run(second->open(h_.device_id, {"view_screen"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), busy);
    EXPECT_EQ(h_.dialogs.count(), 1u);
    // The running session was not disturbed.
    ASSERT_TRUE(first->peer()->channel("control").send_text(R"({"t":"ping","id":1})"));
    EXPECT_TRUE(first->peer()->inbox().control.wait_for(kLimit, [](const auto& got) {
        return std::any_of(got.begin(), got.end(), [](const ChannelMessage& m) {
            return m.data.find("pong") != std::string::npos;
        });
    }));
    h_.run(first->close());
}

// A request asked, closed by the server, then asked again under the same session id: the first
// dialog's late Yes never counts for the second request. Of several answers the first counts.
TEST_F(AgentSessions, OnlyTheFirstAnswerToTheRequestAskedCounts) {
    ASSERT_TRUE(h_.server.send_to_agent(h_.device_id, open_text("s-1", {"view_screen"})));
    ASSERT_TRUE(h_.dialogs.wait_opened(0));
    ASSERT_TRUE(h_.server.send_to_agent(h_.device_id, close_text("s-1")));
    ASSERT_TRUE(h_.dialogs.wait_closed(0));
    ASSERT_TRUE(h_.server.send_to_agent(h_.device_id, open_text("s-1", {"view_screen"})));
    ASSERT_TRUE(h_.dialogs.wait_opened(1));

    h_.dialogs.click(0, true);   // stale
    h_.dialogs.click(1, false);  // the answer that counts
    h_.dialogs.click(1, true);   // too late: the first answer won
    ASSERT_TRUE(h_.server.wait_message("session_reply", 0, kLimit));
    ASSERT_TRUE(h_.has_event("prise de contrôle refusée"));
    // A request that comes after the answers were served is asked, so every click above was.
    ASSERT_TRUE(h_.server.send_to_agent(h_.device_id, open_text("s-2", {"view_screen"})));
    ASSERT_TRUE(h_.dialogs.wait_opened(2));
    auto replies = h_.sent("session_reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["session_id"], "s-1");
    EXPECT_EQ(replies[0]["accepted"], false);
    EXPECT_EQ(replies[0]["reason"], "L'utilisateur de l'appareil a refusé la connexion.");

    // The front end answers first: the dialog closes, and its No afterwards changes nothing.
    const std::size_t seen = h_.server.received().size();
    ASSERT_TRUE(h_.command(cmd::Consent{"s-2", true}));
    ASSERT_TRUE(h_.server.wait_message("session_reply", seen, kLimit));
    EXPECT_TRUE(h_.dialogs.wait_closed(2));
    h_.dialogs.click(2, false);
    ASSERT_TRUE(h_.server.send_to_agent(h_.device_id, close_text("s-2")));
    ASSERT_TRUE(h_.server.send_to_agent(h_.device_id, open_text("s-3", {"view_screen"})));
    ASSERT_TRUE(h_.dialogs.wait_opened(3));
    replies = h_.sent("session_reply");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]["session_id"], "s-2");
    EXPECT_EQ(replies[1]["accepted"], true);
    EXPECT_EQ(replies[1]["reason"], "");
}

TEST_F(AgentSessions, AcceptedSessionIsSignedRenegotiatedAndEndsFromEitherSide) {
    auto c = accepted_session(0, {"view_screen", "control_mouse"});
    ASSERT_FALSE(HasFailure());
    const std::string id = c->session_id();
    EXPECT_TRUE(h_.has_event("prise de contrôle autorisée"));
    ASSERT_TRUE(test::eventually([&] {
        auto s = h_.state().session;
        return s && s->state == "connected";
    }));
    EXPECT_EQ(h_.state().session->permissions,
              (std::vector<std::string>{"control_mouse", "view_screen"}));

    // The answer the stand-in verified with the device key is the one the agent signed; the
    // signature covers the session id and both SDP texts.
    auto session = h_.server.session(id);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->refused_answers, 0);
    auto answers = h_.sent("answer");
    ASSERT_EQ(answers.size(), 1u);
    const std::string sdp = answers[0]["sdp"];
    const std::string signature = answers[0]["signature"];
    EXPECT_EQ(session->answer, sdp);
    EXPECT_NE(sdp.find("a=max-message-size:" + std::to_string(kMaxIncomingMessage) + "\r\n"),
              std::string::npos);
    const std::string key = h_.server.device(h_.device_id)->public_key;
    auto verifies = [&](const std::string& sid, const std::string& offer, const std::string& a) {
        return verify_b64(key, signed_text("answer", {sid, sha256_hex(offer), sha256_hex(a)}),
                          signature);
    };
    EXPECT_TRUE(verifies(id, session->offer, sdp));
    EXPECT_FALSE(verifies(id, session->offer, sdp + "a=x\r\n"));
    EXPECT_FALSE(verifies(id, session->offer + " ", sdp));
    EXPECT_FALSE(verifies(id + "x", session->offer, sdp));

    // A renegotiation: a new peer, a new signed answer, and none of the first peer's candidates.
    const auto first_ice = h_.sent("ice");
    ASSERT_FALSE(first_ice.empty());
    Status again = h_.run(c->reconnect());
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_TRUE(c->peer()->wait_open(kLimit));
    EXPECT_TRUE(h_.has_event("lien perdu : en attente d'une nouvelle négociation"));
    session = h_.server.session(id);
    EXPECT_EQ(session->offers, 2);
    EXPECT_EQ(session->refused_answers, 0);
    EXPECT_EQ(session->state, "ANSWERED");
    answers = h_.sent("answer");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[1]["sdp"], sdp);
    std::size_t compared = 0;
    for (const auto& candidate : session->agent_ice) {
        if (candidate.find("tcptype active") != std::string::npos) {
            continue;  // port 9 stands for "any": the same text for every peer
        }
        ++compared;
        for (const auto& old : first_ice) {
            EXPECT_NE(candidate, old["candidate"].get<std::string>());
        }
    }
    EXPECT_GT(compared, 0u);
    ASSERT_TRUE(test::eventually([&] {
        auto s = h_.state().session;
        return s && s->state == "connected";
    }));

    // The controller ends it: the peer and the context go, the status forgets the session, the
    // keys and buttons are let go, the window comes back.
    h_.run(c->close());
    EXPECT_TRUE(h_.has_event("session terminée"));
    EXPECT_TRUE(test::eventually([&] { return !h_.state().session; }));
    {
        std::lock_guard lock(h_.desktop->mutex);
        EXPECT_EQ(h_.desktop->window_minimised, (std::vector<bool>{true, true, false}));
        // At least once for the first peer and once at the end, and nothing pressed since.
        EXPECT_GE(std::count(h_.desktop->input_calls.begin(), h_.desktop->input_calls.end(),
                             "release_all"),
                  2);
        EXPECT_EQ(h_.desktop->input_calls.back(), "release_all");
    }

    // The next session, stopped by the person at the device: "bye" ends it at the server.
    auto next = accepted_session(1, {"view_screen"});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(h_.command(cmd::StopSession{}));
    EXPECT_TRUE(h_.has_event("session coupée par l'utilisateur de cet appareil"));
    auto ended = h_.server.wait_session(
        next->session_id(), [](const auto& s) { return s.state == "DISCONNECTED"; }, kLimit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->end_reason, "bye");
    EXPECT_TRUE(test::eventually([&] { return !h_.state().session; }));
    h_.run(next->close());
    {
        std::lock_guard lock(h_.desktop->mutex);
        EXPECT_EQ(h_.desktop->window_minimised.back(), false);
    }
}

// A display that goes away during a session (its X server ended) ends the session from this
// side, saying why, although the controller still pings; the agent does not keep a dead input for
// the next session, which opens one on the display there is then.
TEST_F(AgentSessions, ADisplayThatGoesAwayEndsTheSessionAndTheNextOneOpensItsInputAnew) {
    auto c = accepted_session(0, {"view_screen"});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(h_.desktop->mutex);
        return h_.desktop->captures > 0;
    }));
    {
        std::lock_guard lock(h_.desktop->mutex);
        h_.desktop->display_gone = true;
    }
    auto ended = h_.server.wait_session(
        c->session_id(), [](const auto& s) { return s.state == "DISCONNECTED"; }, kLimit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->end_reason, "bye");
    EXPECT_TRUE(h_.has_event(
        "session terminée : l'écran de l'appareil a disparu (connexion au serveur X perdue)"));
    h_.run(c->close());

    // The display's server comes back, a new one.
    {
        std::lock_guard lock(h_.desktop->mutex);
        h_.desktop->display_gone = false;
        ++h_.desktop->display_generation;
        EXPECT_EQ(h_.desktop->inputs_made, 1u);
    }
    auto next = accepted_session(1, {"view_screen"});
    ASSERT_FALSE(HasFailure());
    std::lock_guard lock(h_.desktop->mutex);
    EXPECT_EQ(h_.desktop->inputs_made, 2u);
}

// The run loop's watch on a session's controller, on the agent's hand clock. A controller that is
// heard keeps its session: connected, by its pings; renegotiating, by tries that never connect,
// with a round trip of 200 ms for each call to the server. One silent for the grace leaves the
// device free (not 1 ms before) although its peer still reads "connected", and another controller
// can connect.
TEST(SilentControllers, ASessionLivesWhileItsControllerIsHeard) {
    test::HandClock clock;
    SessionHarness h({.allow = "mouse", .auto_accept = true, .clock = &clock});
    ASSERT_EQ(h.error(), "");
    const auto grace = AgentTimers{}.controller_grace;
    auto c = std::make_unique<RestController>(h.runtime.executor(), h.rest_options());
    Status opened = h.run(c->open(h.device_id, {"view_screen"}));
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(c->peer()->wait_open(kLimit));
    const std::string id = c->session_id();
    auto session_state = [&]() -> std::string {
        auto s = h.state().session;
        return s ? s->state : "";
    };
    auto reaches = [&](const std::string& state) {
        return test::eventually([&] { return session_state() == state; });
    };
    ASSERT_TRUE(reaches("connected"));

    for (int i = 1; i <= 3; ++i) {
        clock.advance(grace - 1s);
        ASSERT_TRUE(clock.ticked());
        c->peer()->channel("control").send_text(R"({"t":"ping","id":)" + std::to_string(i) + "}");
        ASSERT_TRUE(c->peer()->inbox().control.wait_for(kLimit, [&](const auto& messages) {
            return std::any_of(messages.begin(), messages.end(), [&](const ChannelMessage& m) {
                return m.data == R"({"id":)" + std::to_string(i) + R"(,"t":"pong"})";
            });
        }));
        ASSERT_TRUE(clock.ticked());  // a tick has seen it
        ASSERT_EQ(session_state(), "connected");
    }

    // The page's tries: "reconnect", its offer 200 ms later and then silence, until its deadline
    // (30 s after the offer was posted), its last poll, and two more calls bring the next try.
    auto waiting_events = [&] {
        const auto events = h.state().events;
        return std::count_if(events.begin(), events.end(), [](const auto& e) {
            return e.second == "lien perdu : en attente d'une nouvelle négociation";
        });
    };
    const auto between_tries = 200ms + 200ms + 30s + 200ms + 150ms + 200ms + 200ms;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(h.server.send_to_agent(
            h.device_id, nlohmann::json{{"type", "reconnect"}, {"session_id", id}}.dump()));
        ASSERT_TRUE(test::eventually([&] { return waiting_events() == i; }));
        clock.advance(between_tries);
        ASSERT_TRUE(clock.ticked());
        ASSERT_EQ(session_state(), "disconnected");
    }
    Status renegotiated = h.run(c->reconnect());
    ASSERT_TRUE(renegotiated) << renegotiated.error().text();
    ASSERT_TRUE(c->peer()->wait_open(kLimit));
    ASSERT_TRUE(reaches("connected"));
    EXPECT_TRUE(h.sent("bye").empty());

    // Nothing more comes; the peer still reads "connected".
    clock.advance(grace - 1ms);
    ASSERT_TRUE(clock.ticked());
    EXPECT_EQ(session_state(), "connected");
    EXPECT_TRUE(h.sent("bye").empty());
    clock.advance(1ms);
    auto ended = h.server.wait_session(
        id, [](const auto& s) { return s.state == "DISCONNECTED"; }, kLimit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->end_reason, "bye");
    EXPECT_TRUE(h.has_event("session terminée : le contrôleur ne répond plus depuis 45 s"));
    EXPECT_TRUE(test::eventually([&] { return !h.state().session; }));

    auto next = std::make_unique<RestController>(h.runtime.executor(), h.rest_options());
    Status again = h.run(next->open(h.device_id, {"view_screen"}));
    EXPECT_TRUE(again) << again.error().text();
    h.run(next->close());
    h.run(c->close());
}

TEST(ExpiringAgentSessions, AnExpiredRequestIsDroppedAndItsLateYesIgnored) {
    SessionHarness h({.allow = "", .auto_accept = false, .consent_expiry = 100ms});
    ASSERT_EQ(h.error(), "");
    ASSERT_TRUE(h.server.send_to_agent(h.device_id, open_text("s-old", {"view_screen"})));
    ASSERT_TRUE(h.dialogs.wait_opened(0));
    EXPECT_TRUE(h.has_event("demande sans réponse : abandonnée"));
    EXPECT_TRUE(h.dialogs.wait_closed(0));
    EXPECT_TRUE(test::eventually([&] { return !h.state().consent; }));
    h.dialogs.click(0, true);

    // The agent takes requests again; the late Yes sent nothing.
    ASSERT_TRUE(h.server.send_to_agent(h.device_id, open_text("s-new", {"view_screen"})));
    ASSERT_TRUE(h.dialogs.wait_opened(1));
    h.dialogs.click(1, false);
    ASSERT_TRUE(h.server.wait_message("session_reply", 0, kLimit));
    auto replies = h.sent("session_reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["session_id"], "s-new");
    EXPECT_EQ(replies[0]["accepted"], false);
}

// Without a dialog nobody can answer: unless the local page watches, the request is refused at
// once with the user's reason (not left to expire), and the next request is treated the same.
// A watching page's card asks instead, and its Yes counts (a refusal before it would have won).
TEST(AgentSessionsWithoutDialog, RefusedAtOnceUnlessThePageWatches) {
    const std::string refused = "L'utilisateur de l'appareil a refusé la connexion.";
    struct Case {
        const char* name;
        test::DialogKind dialog;
        bool page_watches;
        int failed_dialogs;  // dialogs tried
    };
    const Case cases[] = {
        {"no dialog program", test::DialogKind::None, false, 0},
        {"a dialog that cannot open", test::DialogKind::Failing, false, 2},
        {"the page watches", test::DialogKind::None, true, 0},
        {"the page watches, a dialog that cannot open", test::DialogKind::Failing, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h({.allow = "", .dialog = c.dialog});
        ASSERT_EQ(h.error(), "");
        if (c.page_watches) {
            h.page_polled();
            ASSERT_TRUE(h.server.send_to_agent(h.device_id, open_text("s1", {"view_screen"})));
            ASSERT_TRUE(test::eventually([&] { return h.state().consent.has_value(); }));
            ASSERT_TRUE(h.command(cmd::Consent{"s1", true}));
            auto reply = h.server.wait_message("session_reply", 0, kLimit);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->message["accepted"], true);
        } else {
            for (const char* id : {"s1", "s2"}) {
                const std::size_t before = h.server.received().size();
                ASSERT_TRUE(h.server.send_to_agent(h.device_id, open_text(id, {"view_screen"})));
                auto reply = h.server.wait_message("session_reply", before, kLimit);
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->message["session_id"], id);
                EXPECT_EQ(reply->message["accepted"], false);
                EXPECT_EQ(reply->message["reason"], refused);
                EXPECT_TRUE(test::eventually([&] { return !h.state().consent; }));
            }
            EXPECT_TRUE(h.has_event("prise de contrôle refusée"));
        }
        EXPECT_EQ(h.failed_dialogs.load(), c.failed_dialogs);
    }
}

TEST(ManyAgentSessions, FiftyInARowLeaveThreadsAndDescriptorsWhereTheyStarted) {
    SessionHarness h({.allow = "mouse,keyboard", .auto_accept = true});
    ASSERT_EQ(h.error(), "");
    auto one = [&](int i) {
        RestController c(h.runtime.executor(), h.rest_options());
        Status opened = h.run(c.open(h.device_id, {"view_screen", "control_keyboard"}));
        ASSERT_TRUE(opened) << "session " << i << ": " << opened.error().text();
        ASSERT_TRUE(c.peer()->wait_open(kLimit)) << "session " << i;
        h.run(c.close());
        ASSERT_TRUE(test::eventually([&] { return !h.state().session; })) << "session " << i;
    };
    // Warm-up: GStreamer loads its plugins and starts its pools; the input backend is made.
    for (int i = 0; i < 2; ++i) {
        one(-1);
    }
    ASSERT_FALSE(HasFailure());
    const std::size_t threads = count_entries("/proc/self/task");
    const std::size_t fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 50; ++i) {
        one(i);
        ASSERT_FALSE(HasFailure());
    }
    // Threads of GStreamer's task pool may linger idle for a while; a leak would add dozens.
    EXPECT_TRUE(test::eventually([&] { return count_entries("/proc/self/task") <= threads + 2; }))
        << count_entries("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_TRUE(test::eventually([&] { return count_entries("/proc/self/fd") <= fds; }))
        << count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace vz
