// The stand-in's controller API, driven as the page drives it (through plain HTTP calls) against
// a scripted agent on the agent WebSocket: the consent wait, the relay of the negotiation both
// ways with the answer's signature check, the signaling view, the ends of a session, and the
// per-path scripts that client tests use.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "standin_support.hpp"

namespace vz::standin {
namespace {

using namespace std::chrono_literals;

// Holds one server and one paired device whose agent link is open. The test plays both sides:
// call() is the controller over HTTP, agent_ is the device's end of the WebSocket. Most helpers
// read or write one of the two, so a test is a strict sequence of what each side sends and sees.
class ControllerApi : public ::testing::Test {
  protected:
    void SetUp() override { start(test_options()); }

    // A fresh server with `device_` paired and its agent online.
    void start(const Options& options) {
        // The old link goes first, while the server it is connected to still exists; a test may
        // call start() again after SetUp().
        agent_.reset();
        server_ = std::make_unique<Server>(options);
        register_and_pair(*server_, device_);
        agent_ = connect(device_);
    }

    // Gives a link that is ready for use. It also waits until the server counts the device as
    // online, because a session request for an offline device is answered with 409.
    std::unique_ptr<WsClient> connect(const TestDevice& device) {
        auto link = std::make_unique<WsClient>(server_->url(), agent_target(device), kWithKey);
        EXPECT_EQ(parse_text(authenticate(*link, device)).value("type", ""), "ready");
        EXPECT_TRUE(server_->wait_online(device.id, true, 5s));
        return link;
    }

    // A call below "/api/remote" with the controller key.
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::string& body = "") {
        return http_request(server_->url(), method, "/api/remote" + path, body, kWithKey);
    }

    // The answer's body, which must be JSON, after checking its status.
    static json body_of(const HttpAnswer& answer, int status) {
        EXPECT_EQ(answer.status, status) << answer.body;
        EXPECT_EQ(answer.content_type, "application/json");
        // Parsing without exceptions gives a discarded value for bad JSON, so the failure can
        // print the body that came.
        json body = json::parse(answer.body, nullptr, false);
        EXPECT_FALSE(body.is_discarded()) << answer.body;
        return body;
    }

    // A body without "detail" gives an empty text, which then differs from the wording a test
    // expects.
    static std::string detail_of(const HttpAnswer& answer, int status) {
        return body_of(answer, status).value("detail", "");
    }

    // The next message on an agent link, which must be a text of this type.
    static json next_message(WsClient& link, const std::string& type) {
        // Takes exactly the next event and skips nothing, so each use also checks that the server
        // sent no other message in between.
        json message = parse_text(link.next());
        EXPECT_EQ(message.value("type", ""), type) << message;
        return message;
    }

    // Runs the POST on its own thread, since it is answered only once the agent replies or the
    // consent limit passes. The future comes from std::async, so its destructor waits too: a test
    // must let the request finish before it ends.
    std::future<HttpAnswer> request_session(const std::string& device_id,
                                            const json& permissions = {"view_screen"}) {
        // Built before the launch, so that the thread owns a copy and holds no reference to the
        // arguments.
        const std::string body =
            json{{"device_id", device_id}, {"permissions", permissions}}.dump();
        return std::async(std::launch::async,
                          [this, body] { return call("POST", "/sessions", body); });
    }

    // Answers the consent request as the agent. A failed ASSERT_TRUE leaves only this helper, and
    // the test goes on.
    void reply(WsClient& link, const std::string& session_id, bool accepted,
               const std::string& reason = "") {
        ASSERT_TRUE(link.send(json{
            {"type", "session_reply"},
            {"session_id", session_id},
            {"accepted", accepted},
            {"reason", reason}}.dump()));
    }

    // A session that the agent accepted; gives its id.
    std::string accepted_session() {
        // The order matters: the agent has to read the request and accept it before answer.get(),
        // which would otherwise block until the consent limit.
        auto answer = request_session(device_.id);
        const std::string id = next_message(*agent_, "open_session").value("session_id", "");
        reply(*agent_, id, true);
        EXPECT_EQ(body_of(answer.get(), 200), json({{"session_id", id}}));
        return id;
    }

    // Reads the signaling view from a cursor: `after` is the number of agent candidates already
    // taken, and "next" in the answer is the value for the following call.
    json poll(const std::string& id, std::size_t after) {
        return body_of(call("GET", "/sessions/" + id + "/signaling?after=" + std::to_string(after)),
                       200);
    }

    // Sends an agent text and waits until the server has read it (it is recorded in order).
    void agent_says(WsClient& link, const json& message) {
        // Counted before sending, so the wait cannot be met by an earlier message of the same
        // type, such as the first of several answers in one test.
        const std::size_t seen = server_->received().size();
        ASSERT_TRUE(link.send(message.dump()));
        ASSERT_TRUE(server_->wait_message(message.value("type", ""), seen, 5s)) << message;
    }

    // Members are destroyed in reverse order, so the link closes before the server goes, and the
    // device's key outlives both.
    TestDevice device_{"Poste de Léa"};
    std::unique_ptr<Server> server_;
    std::unique_ptr<WsClient> agent_;
};

TEST_F(ControllerApi, AcceptedSessionRelaysTheNegotiationBothWays) {
    // The request reaches the agent; the controller's answer waits for the consent.
    auto opening = request_session(device_.id, {"view_screen", "control_mouse"});
    // The agent's copy is the only source of the session id at this point, because the
    // controller's POST is still open.
    json open = next_message(*agent_, "open_session");
    const std::string id = open.value("session_id", "");
    // The whole object is compared, so an extra member would fail too. The id is taken from the
    // message itself; it is checked against the controller's answer further down.
    EXPECT_EQ(open, json({{"type", "open_session"},
                          {"session_id", id},
                          {"permissions", {"view_screen", "control_mouse"}},
                          {"ice_servers", json::parse(R"([{"urls":["stun:127.0.0.1:3478"]},
                               {"urls":["turn:127.0.0.1:3478?transport=udp",
                                        "turn:127.0.0.1:3478?transport=tcp"],
                                "username":"user","credential":"secret"}])")}}));
    // The agent already holds the request, so an answer that did not wait for consent could show
    // here.
    EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout) << "answered before the consent";
    EXPECT_EQ(server_->session(id)->state, "PENDING");
    reply(*agent_, id, true);
    EXPECT_EQ(opening.get().body, json({{"session_id", id}}).dump());

    // ICE servers, as configured and as changed later.
    EXPECT_EQ(body_of(call("GET", "/ice-servers?session_id=" + id), 200)["ice_servers"],
              open["ice_servers"]);
    // Replaces the configured list while the session is open; the next call has to give the new
    // one, without the members that have no value.
    server_->set_ice_servers({IceServer{{"stun:127.0.0.2:3478"}, std::nullopt, std::nullopt}});
    EXPECT_EQ(body_of(call("GET", "/ice-servers?session_id=" + id), 200),
              json::parse(R"({"ice_servers":[{"urls":["stun:127.0.0.2:3478"]}]})"));

    // Offer and controller candidates go to the agent as they came.
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
    // The offer keeps its CRLF line ends on the way. The agent signs a digest of this text, so a
    // single changed byte would make its answer fail.
    EXPECT_EQ(
        body_of(call("POST", "/signaling/offer", json{{"session_id", id}, {"sdp", offer}}.dump()),
                200),
        json::object());
    EXPECT_EQ(next_message(*agent_, "offer"),
              json({{"type", "offer"}, {"session_id", id}, {"sdp", offer}}));
    // A candidate travels as a text that happens to hold JSON, not as a nested object; an object
    // in its place is refused with 400.
    const std::string candidate = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host",)"
                                  R"("sdpMid":"0","sdpMLineIndex":0})";
    body_of(
        call("POST", "/signaling/ice", json{{"session_id", id}, {"candidate", candidate}}.dump()),
        200);
    EXPECT_EQ(next_message(*agent_, "ice").value("candidate", ""), candidate);
    // The view holds only what came from the agent: the controller's own candidate leaves "ice"
    // empty and "next" at 0.
    EXPECT_EQ(poll(id, 0), json::parse(R"({"state":"OFFERED","next":0,"ice":[],"answer":""})"));

    // The agent's candidates and answer come back; an answer that does not verify is refused.
    const std::string answer = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\n";
    // This candidate comes before any accepted answer and must be kept, as "c1" is expected first
    // in the list below.
    agent_says(*agent_, {{"type", "ice"}, {"session_id", id}, {"candidate", "c1"}});
    // The signature covers the plain answer while the text sent has one more line, so the two
    // digests differ and the answer counts as refused.
    agent_says(*agent_, {{"type", "answer"},
                         {"session_id", id},
                         {"sdp", answer + "a=tampered\r\n"},
                         {"signature", device_.answer_signature(id, offer, answer)}});
    EXPECT_EQ(server_->session(id)->refused_answers, 1);
    EXPECT_EQ(poll(id, 0)["answer"], "");
    // The refusal did not end the session: the same signature with the text it was made for is now
    // accepted.
    agent_says(*agent_, {{"type", "answer"},
                         {"session_id", id},
                         {"sdp", answer},
                         {"signature", device_.answer_signature(id, offer, answer)}});
    agent_says(*agent_, {{"type", "ice"}, {"session_id", id}, {"candidate", "c2"}});
    EXPECT_EQ(
        poll(id, 0),
        json({{"state", "ANSWERED"}, {"next", 2}, {"ice", {"c1", "c2"}}, {"answer", answer}}));
    // With two candidates held, cursor 1 skips "c1" and gives "c2", and cursor 2 gives an empty
    // list.
    EXPECT_EQ(poll(id, 1)["ice"], json({"c2"}));
    EXPECT_EQ(poll(id, 2)["ice"], json::array());
    EXPECT_EQ(poll(id, 9), poll(id, 2)) << "a cursor past the end gives nothing new";

    // Renegotiation: the agent is told, then the new offer starts the view afresh and only an
    // answer signed over the new offer counts.
    body_of(call("POST", "/sessions/" + id + "/reconnect", "{}"), 200);
    EXPECT_EQ(next_message(*agent_, "reconnect"),
              json({{"type", "reconnect"}, {"session_id", id}}));
    const std::string second_offer = offer + "a=second\r\n";
    body_of(
        call("POST", "/signaling/offer", json{{"session_id", id}, {"sdp", second_offer}}.dump()),
        200);
    next_message(*agent_, "offer");
    // The new offer drops both old candidates and the old answer, and "next" falls back to 0, so a
    // reader has to start again from cursor 0.
    EXPECT_EQ(poll(id, 0), json::parse(R"({"state":"OFFERED","next":0,"ice":[],"answer":""})"));
    // Session, answer text and key are all right here; only the offer's digest inside the
    // signature belongs to the earlier round.
    agent_says(*agent_, {{"type", "answer"},
                         {"session_id", id},
                         {"sdp", answer},
                         {"signature", device_.answer_signature(id, offer, answer)}});
    EXPECT_EQ(poll(id, 0)["answer"], "") << "signed over the previous offer";
    agent_says(*agent_, {{"type", "answer"},
                         {"session_id", id},
                         {"sdp", answer},
                         {"signature", device_.answer_signature(id, second_offer, answer)}});
    EXPECT_EQ(poll(id, 0)["answer"], answer);
    // Counts both rounds; the refused answers in between do not change it.
    EXPECT_EQ(server_->session(id)->offers, 2);

    // The agent ends it.
    agent_says(*agent_, {{"type", "bye"}, {"session_id", id}});
    EXPECT_EQ(poll(id, 0)["state"], "DISCONNECTED");
    EXPECT_EQ(server_->session(id)->end_reason, "bye");
    // Once ended, the session is still known, so the call gets 409 with a reason and not the 404
    // of an unknown id.
    EXPECT_EQ(
        detail_of(call("POST", "/signaling/offer", json{{"session_id", id}, {"sdp", offer}}.dump()),
                  409),
        "La session est terminée.");
}

// Runs the three ways a consent request can end, each on a fresh server so that no session or
// limit carries over.
TEST_F(ControllerApi, ConsentOutcomes) {
    struct Case {
        const char* what;
        std::optional<bool> accept;  // nothing: the agent never answers
        int status;
        std::string detail;
        std::string state;
    };
    const Case cases[] = {
        {"accepted", true, 200, "", "ACCEPTED"},
        {"refused", false, 403, "L'utilisateur de l'appareil a refusé la connexion.",
         "DISCONNECTED"},
        {"no answer", std::nullopt, 408, "L'appareil n'a pas répondu à la demande.",
         "DISCONNECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = test_options();
        // Only the silent case gets a short limit. The other two get 10 s, so that a slow machine
        // does not turn a reply into an expiry.
        options.consent_limit = c.accept ? 10s : 200ms;
        start(options);
        auto opening = request_session(device_.id);
        const std::string id = next_message(*agent_, "open_session").value("session_id", "");
        // Tests whether there is a reply at all, not whether it is a yes: a refusal holds false
        // and also enters here. Its reason is the very text the controller must then receive as
        // "detail".
        if (c.accept) {
            reply(*agent_, id, *c.accept, *c.accept ? "" : c.detail);
        }
        const HttpAnswer answer = opening.get();
        if (c.status == 200) {
            EXPECT_EQ(body_of(answer, 200).value("session_id", ""), id);
        } else {
            EXPECT_EQ(detail_of(answer, c.status), c.detail);
        }
        EXPECT_EQ(server_->session(id)->state, c.state);
        if (!c.accept) {
            // The agent's request is closed, and its late answer changes nothing.
            EXPECT_EQ(next_message(*agent_, "close_session").value("session_id", ""), id);
            agent_says(*agent_, {{"type", "session_reply"},
                                 {"session_id", id},
                                 {"accepted", true},
                                 {"reason", ""}});
            // The late reply says yes, yet both the reason and the state stay as the expiry left
            // them.
            EXPECT_EQ(server_->session(id)->end_reason, "expired");
            EXPECT_EQ(poll(id, 0)["state"], "DISCONNECTED");
        }
    }
}

// The second device is paired, online and properly authenticated, so the only thing wrong with its
// messages is that the session belongs to another device.
TEST_F(ControllerApi, OnlyTheSessionsOwnDeviceSpeaksForIt) {
    TestDevice other("Autre poste");
    register_and_pair(*server_, other);
    auto intruder = connect(other);

    auto opening = request_session(device_.id);
    const std::string id = next_message(*agent_, "open_session").value("session_id", "");
    agent_says(*intruder,
               {{"type", "session_reply"}, {"session_id", id}, {"accepted", true}, {"reason", ""}});
    // agent_says() returned only after the server had read the foreign reply, so a state still
    // pending means that it was ignored.
    EXPECT_EQ(server_->session(id)->state, "PENDING");
    reply(*agent_, id, true);
    ASSERT_EQ(opening.get().status, 200);

    const std::string offer = "v=0\r\n";
    body_of(call("POST", "/signaling/offer", json{{"session_id", id}, {"sdp", offer}}.dump()), 200);
    next_message(*agent_, "offer");
    agent_says(*intruder, {{"type", "ice"}, {"session_id", id}, {"candidate", "x"}});
    // Correctly signed, but with the other device's key and over its own link.
    agent_says(*intruder, {{"type", "answer"},
                           {"session_id", id},
                           {"sdp", "v=0\r\n"},
                           {"signature", other.answer_signature(id, offer, "v=0\r\n")}});
    agent_says(*intruder, {{"type", "bye"}, {"session_id", id}});
    // One look covers all three messages: no candidate, no answer, and a state that the foreign
    // "bye" did not end.
    EXPECT_EQ(poll(id, 0), json::parse(R"({"state":"OFFERED","next":0,"ice":[],"answer":""})"));
}

// Sets up one target for each kind of refusal: an unpaired device, a paired one without a link,
// and a session that still waits for consent.
TEST_F(ControllerApi, CallsThatCannotGoThrough) {
    TestDevice unpaired;
    register_device(*server_, unpaired);
    TestDevice offline;
    register_and_pair(*server_, offline);
    // Left unanswered for the whole table, because the rows that use `waiting` need a session that
    // exists but is not accepted.
    auto pending = request_session(device_.id);
    const std::string waiting = next_message(*agent_, "open_session").value("session_id", "");

    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
    };
    // Carries the members of both the offer and the candidate call, so a refusal is due to the
    // session and not to a missing member.
    auto session_body = [](const std::string& id) {
        return json{{"session_id", id}, {"sdp", "v=0"}, {"candidate", "c"}}.dump();
    };
    // 400 stands for a malformed call, 404 for an unknown id or path, 403 for an unpaired device
    // and 409 for a wrong state, such as an offline device or a session not yet accepted.
    const Case cases[] = {
        {"POST", "/sessions", "pas du JSON", 400},
        {"POST", "/sessions", R"(["view_screen"])", 400},
        {"POST", "/sessions", R"({"permissions":["view_screen"]})", 400},
        {"POST", "/sessions",
         json{{"device_id", device_.id}, {"permissions", "view_screen"}}.dump(), 400},
        {"POST", "/sessions", json{{"device_id", device_.id}, {"permissions", {1}}}.dump(), 400},
        {"POST", "/sessions", json{{"device_id", "dev_0"}, {"permissions", {"view_screen"}}}.dump(),
         404},
        {"POST", "/sessions",
         json{{"device_id", unpaired.id}, {"permissions", {"view_screen"}}}.dump(), 403},
        {"POST", "/sessions",
         json{{"device_id", offline.id}, {"permissions", {"view_screen"}}}.dump(), 409},
        {"POST", "/signaling/offer", session_body("ses_unknown"), 404},
        {"POST", "/signaling/offer", R"({"session_id":"x"})", 400},
        {"POST", "/signaling/offer", session_body(waiting), 409},
        {"POST", "/signaling/ice", session_body("ses_unknown"), 404},
        {"POST", "/signaling/ice",
         json{{"session_id", waiting}, {"candidate", json::object()}}.dump(), 400},
        {"GET", "/sessions/ses_unknown/signaling?after=0", "", 404},
        {"GET", "/sessions/" + waiting + "/signaling?after=-1", "", 400},
        {"GET", "/sessions/" + waiting + "/signaling?after=x", "", 400},
        {"POST", "/sessions/ses_unknown/reconnect", "{}", 404},
        {"POST", "/sessions/" + waiting + "/reconnect", "{}", 409},
        {"DELETE", "/sessions/ses_unknown", "", 404},
        {"GET", "/ice-servers?session_id=ses_unknown", "", 404},
        {"GET", "/sessions//signaling", "", 404},
        {"PUT", "/sessions/" + waiting, "", 405},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = call(c.method, c.path, c.body);
        EXPECT_EQ(answer.status, c.status)
            << c.method << " " << c.path << " " << c.body << ": " << answer.body;
        EXPECT_TRUE(json::parse(answer.body, nullptr, false)["detail"].is_string()) << answer.body;
    }
    // The one session is the waiting one opened above.
    EXPECT_EQ(server_->sessions().size(), 1u) << "no refused call opened a session";
    // Goes around call(), which always adds the key; the body is a valid one, so the missing key
    // alone explains the 401.
    EXPECT_EQ(http_request(server_->url(), "POST", "/api/remote/sessions",
                           json{{"device_id", device_.id}, {"permissions", {"view_screen"}}}.dump())
                  .status,
              401);
    // Frees the thread that still holds the first POST; without a reply, get() would wait for the
    // consent limit and give 408.
    reply(*agent_, waiting, false, "non");
    EXPECT_EQ(pending.get().status, 403);
}

TEST_F(ControllerApi, ControllerEndsTheSession) {
    const std::string id = accepted_session();
    EXPECT_EQ(body_of(call("DELETE", "/sessions/" + id), 200), json::object());
    EXPECT_EQ(next_message(*agent_, "close_session"),
              json({{"type", "close_session"}, {"session_id", id}}));
    EXPECT_EQ(poll(id, 0)["state"], "DISCONNECTED");
    EXPECT_EQ(server_->session(id)->end_reason, "deleted");
    // The repeated call succeeds but must not send the agent a second "close_session"; the last
    // check of this test would see it.
    EXPECT_EQ(call("DELETE", "/sessions/" + id).status, 200) << "ending twice is not an error";
    EXPECT_EQ(
        call("POST", "/signaling/ice", json{{"session_id", id}, {"candidate", "c"}}.dump()).status,
        409);
    EXPECT_EQ(call("POST", "/sessions/" + id + "/reconnect", "{}").status, 409);
    // Nothing more reached the agent.
    ASSERT_TRUE(server_->send_to_agent(device_.id, R"({"type":"error","detail":"fin"})"));
    // The text just sent acts as a marker: messages arrive in order, so a forwarded candidate,
    // reconnect or second close would be read here in its place.
    EXPECT_EQ(next_message(*agent_, "error").value("detail", ""), "fin");
}

TEST_F(ControllerApi, RepliesScriptedPerPath) {
    struct Case {
        const char* what;
        ReplyScript script;
        int status;
        std::string body;
        std::string content_type;
    };
    // An empty script means the normal answer. A script that names no content type is sent as
    // "application/json", even when its body is empty.
    const Case cases[] = {
        {"normal", {}, 200, R"({"status":"ok"})", "application/json"},
        {"JSON null", {200, "null"}, 200, "null", "application/json"},
        {"empty body", {200, ""}, 200, "", "application/json"},
        {"detail",
         {403, R"({"detail":"Clé révoquée."})"},
         403,
         R"({"detail":"Clé révoquée."})",
         "application/json"},
        {"HTML error page",
         {502, "<html>Bad Gateway</html>", 0ms, false, false, false, "text/html"},
         502,
         "<html>Bad Gateway</html>",
         "text/html"},
        {"delayed", {429, "{}", 150ms}, 429, "{}", "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_->set_reply_script("/api/remote/status", c.script);
        // Taken before the call, so the time measured includes the scripted delay; only a lower
        // bound is checked, as a slow run may take longer.
        const auto start = std::chrono::steady_clock::now();
        const HttpAnswer answer = call("GET", "/status");
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.script.delay);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.content_type, c.content_type);
    }
    // The key is checked before any script; other paths keep their normal answers.
    EXPECT_EQ(
        http_request(server_->url(), "GET", "/api/remote/status", "", {{"x-api-key", "autre clé"}})
            .status,
        401);
    EXPECT_EQ(call("GET", "/devices").status, 200);

    // A hanging answer: the request is seen, no answer comes.
    server_->set_reply_script("/api/remote/devices", {0, "", 0ms, false, false, true});
    // The same path was called just above, so the search has to start after the requests already
    // recorded.
    const std::size_t seen = server_->requests().size();
    // The client's own 300 ms limit ends the call, and it reports this as an exception.
    EXPECT_THROW(
        http_request(server_->url(), "GET", "/api/remote/devices?x=1", "", kWithKey, 300ms),
        std::runtime_error);
    // Requests are found by path alone, while the recorded target keeps its query.
    auto request = server_->wait_request("/api/remote/devices", seen, 5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->target, "/api/remote/devices?x=1");
    EXPECT_EQ(request->header("x-api-key"), kKey);
    // An empty script puts the normal answer back.
    server_->set_reply_script("/api/remote/devices", {});
    EXPECT_EQ(call("GET", "/devices").status, 200);
}

}  // namespace
}  // namespace vz::standin
