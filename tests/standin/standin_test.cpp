// The stand-in rendezvous server, spoken to over loopback by the test client: registration,
// pairing, the agent WebSocket handshake, scripted faults, TLS, the state file and the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "../agent/temp_dir.hpp"
#include "standin_support.hpp"

// POSIX leaves this declaration to the program; the spawned server gets the same environment
// through it.
extern char** environ;

namespace vz::standin {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// ---- registration ----

TEST(Registration, AnswersACodeForAValidBodyAndRefusesEveryFault) {
    // All rows share one server. The good row comes first, so the refused ones also meet a device
    // that is already registered.
    Server server(test_options());
    TestDevice device;
    TestDevice other;
    struct Case {
        const char* what;
        std::string body;
        HeaderList headers;
        int status;
    };
    const Case cases[] = {
        {"good", device.register_body(), kWithKey, 200},
        {"signed by another key",
         device.register_body([&](json& b) { b["signature"] = sign_b64(*other.key, "x"); }),
         kWithKey, 400},
        {"name changed after signing",
         device.register_body([](json& b) { b["name"] = "Autre nom"; }), kWithKey, 400},
        {"signed with another tag", device.register_body([&](json& b) {
             // Signs the complete, correct text with the right key; only the tag in front differs,
             // and it is as long as the real one.
             b["signature"] = sign_b64(
                 *device.key, "another-signing-tag-22|register|" + device.id + "|" + device.name +
                                  "|" + std::to_string(b["timestamp"].get<std::uint64_t>()) + "|" +
                                  b["nonce"].get<std::string>());
         }),
         kWithKey, 400},
        {"member missing", device.register_body([](json& b) { b.erase("platform"); }), kWithKey,
         400},
        {"member added", device.register_body([](json& b) { b["extra"] = 1; }), kWithKey, 400},
        {"timestamp as text", device.register_body([](json& b) {
             // The digits stay the same, so the signed text would still match; the JSON type alone
             // makes this body wrong.
             b["timestamp"] = std::to_string(b["timestamp"].get<std::uint64_t>());
         }),
         kWithKey, 400},
        {"timestamp in milliseconds", device.register_body([](json& b) {
             b["timestamp"] = b["timestamp"].get<std::uint64_t>() * 1000;
         }),
         kWithKey, 400},
        {"not JSON", "{\"device_id\": ", kWithKey, 400},
        {"duplicate member", R"({"name":"a","name":"b"})", kWithKey, 400},
        {"wrong API key", device.register_body(), {{"x-api-key", "wrong"}}, 401},
        {"no API key", device.register_body(), {}, 401},
    };
    for (const auto& c : cases) {
        auto answer = post(server, "/api/remote/devices/register", c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        json body = json::parse(answer.body, nullptr, false);
        if (c.status == 200) {
            // Exactly the code and its lifetime, with no further member.
            EXPECT_EQ(body.size(), 2u) << answer.body;
            const auto code = body.value("pairing_code", "");
            // The code is a text and not a number, so a leading zero counts as one of the six
            // digits.
            EXPECT_EQ(code.size(), 6u) << code;
            EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit)) << code;
            EXPECT_EQ(body.value("expires_in", 0u), 600u);
            EXPECT_EQ(server.device(device.id)->pairing_code, code);
        } else {
            EXPECT_TRUE(body.is_object() && body["detail"].is_string()) << answer.body;
        }
    }
    // Every body is kept as received, refused ones included.
    auto kept = server.registrations();
    // One entry per row: bodies that are not JSON and those refused for their API key count as
    // well.
    ASSERT_EQ(kept.size(), std::size(cases));
    EXPECT_EQ(kept[0], cases[0].body);
    EXPECT_EQ(kept.back(), cases[std::size(cases) - 1].body);
}

TEST(Registration, SameKeyGetsANewCodeAnotherKeyIsAConflict) {
    Server server(test_options());
    TestDevice device("Premier nom");
    const std::string first = register_device(server, device);
    // The name is part of the signed text, and register_body() builds and signs it anew on each
    // call.
    device.name = "Nouveau nom";
    const std::string second = register_device(server, device);
    auto info = server.device(device.id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Nouveau nom");
    EXPECT_EQ(info->pairing_code, second);
    EXPECT_EQ(info->public_key, device.public_key());
    // Two codes may come out equal; the first text is then the valid second code, and pairing with
    // it would be right.
    if (first != second) {
        EXPECT_FALSE(server.pair(first)) << "the old code must be gone";
    }

    // Takes over the id but signs correctly with its own key, so the body itself is valid. The
    // refusal is a 409 for the key already stored, not a 400 for a bad signature.
    TestDevice impostor;
    impostor.id = device.id;
    auto answer = post(server, "/api/remote/devices/register", impostor.register_body());
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_EQ(server.device(device.id)->public_key, device.public_key());
}

TEST(Registration, ExpiredCodeNoLongerPairs) {
    Options options = test_options();
    // With a lifetime of 0 seconds the code has expired by the time it is used, so the test needs
    // no waiting.
    options.pairing_expires_in = 0;
    Server server(options);
    TestDevice device;
    auto answer = post(server, "/api/remote/devices/register", device.register_body());
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body)["expires_in"], 0);
    const auto code = json::parse(answer.body)["pairing_code"].get<std::string>();
    // The direct call and the HTTP route must agree; over HTTP an expired code looks like an
    // unknown one, with 404.
    EXPECT_FALSE(server.pair(code));
    EXPECT_EQ(post(server, "/api/remote/pair", json{{"code", code}}.dump()).status, 404);
}

TEST(Registration, ScriptedAnswers) {
    Server server(test_options());
    TestDevice device;

    // A script holds for all later registrations until the next one replaces it.
    server.set_registration_script({404, R"({"detail":"absent"})", 0ms, false, false});
    auto answer = post(server, "/api/remote/devices/register", device.register_body());
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"detail":"absent"})");
    EXPECT_FALSE(server.device(device.id)) << "a scripted answer registers nothing";

    // The body goes out as written, with a number for the code and a fractional lifetime, so
    // client tests can send answers of the wrong shape.
    server.set_registration_script(
        {200, R"({"pairing_code":123456,"expires_in":600.5})", 0ms, false, false});
    answer = post(server, "/api/remote/devices/register", device.register_body());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"pairing_code":123456,"expires_in":600.5})");

    server.set_registration_script({204, "", 0ms, false, false});
    EXPECT_EQ(post(server, "/api/remote/devices/register", device.register_body()).status, 204);

    // In this and the next script one of the two last flags is set, and the client gets no usable
    // answer: it throws, whatever status the script names.
    server.set_registration_script({0, "", 0ms, true, false});
    EXPECT_THROW(post(server, "/api/remote/devices/register", device.register_body()),
                 std::runtime_error);
    server.set_registration_script({500, "{}", 0ms, false, true});
    EXPECT_THROW(post(server, "/api/remote/devices/register", device.register_body()),
                 std::runtime_error);

    // A delayed normal answer: the body is recorded at once, the answer comes after the delay.
    server.set_registration_script({0, "", 300ms, false, false});
    // Earlier registrations in this test are recorded too, so the wait below needs the count from
    // before the request.
    const std::size_t before = server.registrations().size();
    const auto start = std::chrono::steady_clock::now();
    std::optional<HttpAnswer> delayed;
    // post() blocks for the whole delay, so it runs on a thread while the test watches the server
    // record the body.
    std::thread request(
        [&] { delayed = post(server, "/api/remote/devices/register", device.register_body()); });
    EXPECT_TRUE(server.wait_registrations(before + 1, 5s));
    // `delayed` is written by that thread and may be read only after the join.
    request.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_TRUE(delayed);
    // Status 0 with a delay and no flag means the normal answer, later: unlike the scripted 404
    // above, the device is now registered.
    EXPECT_EQ(delayed->status, 200);
    EXPECT_TRUE(server.device(device.id));
}

// ---- REST ----

TEST(Rest, PairingByCodeAndTheDeviceList) {
    Server server(test_options());
    TestDevice device("Bureau de Léa");
    const std::string code = register_device(server, device);

    auto list = http_request(server.url(), "GET", "/api/remote/devices", "", kWithKey);
    ASSERT_EQ(list.status, 200);
    json devices = json::parse(list.body)["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["device_id"], device.id);
    EXPECT_EQ(devices[0]["name"], "Bureau de Léa");
    EXPECT_EQ(devices[0]["platform"], "windows-laptop");
    // Derived from the platform: "windows-laptop" is listed as "laptop".
    EXPECT_EQ(devices[0]["kind"], "laptop");
    EXPECT_EQ(devices[0]["paired"], false);
    EXPECT_EQ(devices[0]["online"], false);
    // Computed here from the signing key and by the server from what was registered; both have to
    // show the same text.
    EXPECT_EQ(devices[0]["fingerprint"], key_fingerprint(*device.key));

    // Seven characters cannot match a six-digit code, so this is a well-formed call with an
    // unknown code, 404. The next body lacks "code" and gets 400.
    EXPECT_EQ(post(server, "/api/remote/pair", R"({"code":"000000x"})").status, 404);
    EXPECT_EQ(post(server, "/api/remote/pair", R"({"kode":"1"})").status, 400);
    // The code is right but the key is missing. The refusal must not use the code up, since the
    // next call pairs with it.
    EXPECT_EQ(post(server, "/api/remote/pair", json{{"code", code}}.dump(), {}).status, 401);
    auto paired = post(server, "/api/remote/pair", json{{"code", code}}.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(json::parse(paired.body)["device"]["name"], "Bureau de Léa");
    EXPECT_TRUE(server.device(device.id)->paired);
    EXPECT_FALSE(server.device(device.id)->pairing_code) << "a code pairs once";
    // The used code is answered just like one that never existed.
    EXPECT_EQ(post(server, "/api/remote/pair", json{{"code", code}}.dump()).status, 404);

    list = http_request(server.url(), "GET", "/api/remote/devices", "", kWithKey);
    EXPECT_EQ(json::parse(list.body)["devices"][0]["paired"], true);
    EXPECT_EQ(http_request(server.url(), "GET", "/api/remote/devices").status, 401);
    EXPECT_EQ(http_request(server.url(), "GET", "/api/remote/nothing", "", kWithKey).status, 404);
}

// ---- agent WebSocket ----

TEST(AgentLink, PairedDeviceGoesOnlineAndEveryLaterMessageIsRecorded) {
    Server server(test_options());
    TestDevice device;
    register_and_pair(server, device);

    WsClient link(server.url(), agent_target(device), kWithKey);
    // Compared as text, so the order of the members is fixed as well. The first server has no
    // credentials and is written without those two members.
    EXPECT_EQ(
        authenticate(link, device).data,
        R"({"type":"ready","ice_servers":[{"urls":["stun:127.0.0.1:3478"]},)"
        R"({"urls":["turn:127.0.0.1:3478?transport=udp","turn:127.0.0.1:3478?transport=tcp"],)"
        R"("username":"user","credential":"secret"}]})");
    EXPECT_TRUE(server.wait_online(device.id, true, 5s));
    EXPECT_EQ(server.last_upgrade_target(), agent_target(device));
    auto headers = server.last_upgrade_headers();
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>("x-api-key", kKey)),
              headers.end());

    // Besides the permissions, this message names another platform than the one registered, which
    // the device list has to pick up below.
    ASSERT_TRUE(link.send(R"({"type":"grant","permissions":["control_mouse","view_screen"],)"
                          R"("platform":"windows-mini"})"));
    ASSERT_TRUE(link.send(R"({"type":"ping"})"));
    ASSERT_TRUE(link.send("pas du JSON"));
    // The second argument is the index in the record where the search starts, the third the time
    // to wait.
    auto grant = server.wait_message("grant", 0, 5s);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->device_id, device.id);
    EXPECT_EQ(grant->message["permissions"], json::array({"control_mouse", "view_screen"}));
    // The record holds "grant" at 0 and "ping" at 1, so a search from 1 still finds the ping.
    ASSERT_TRUE(server.wait_message("ping", 1, 5s));
    EXPECT_FALSE(server.wait_message("grant", 1, 0ms)) << "the index skips what was seen";

    auto list = json::parse(
        http_request(server.url(), "GET", "/api/remote/devices", "", kWithKey).body)["devices"];
    EXPECT_EQ(list[0]["online"], true);
    EXPECT_EQ(list[0]["granted"], json::array({"control_mouse", "view_screen"}));
    // The platform from the grant has replaced the registered "windows-laptop".
    EXPECT_EQ(list[0]["kind"], "mini");

    const std::string offer = R"({"type":"offer","session_id":"s1","sdp":"v=0\r\n"})";
    ASSERT_TRUE(server.send_to_agent(device.id, offer));
    auto event = link.next();
    EXPECT_EQ(event.kind, Kind::Text);
    // The text passes through unchanged, with no parsing and rewriting that could reorder members.
    EXPECT_EQ(event.data, offer);

    auto received = server.received();
    // Only what follows "ready" is counted, so the auth message is not among the three.
    ASSERT_EQ(received.size(), 3u);
    // A text that is not JSON is recorded as a JSON string and does not end the link.
    EXPECT_EQ(received[2].message, json("pas du JSON"));

    server.drop_agent(device.id);
    EXPECT_EQ(link.next().kind, Kind::Failed) << "dropped without a close frame";
    EXPECT_TRUE(server.wait_online(device.id, false, 5s));
    // Without a link the text is not queued for later; the call reports false.
    EXPECT_FALSE(server.send_to_agent(device.id, offer));
}

TEST(AgentLink, BadAuthenticationIsClosedBeforeReady) {
    Server server(test_options());
    TestDevice device;
    TestDevice other;
    register_and_pair(server, device);
    struct Case {
        const char* what;
        std::function<std::string(const std::string& nonce)> auth;
    };
    // Each row answers a real challenge wrongly. The first signs the right nonce with another
    // device's key and id, the second signs with the right key a nonce that was not issued.
    const Case cases[] = {
        {"another key", [&](const std::string& nonce) { return other.auth(nonce); }},
        {"another nonce", [&](const std::string&) { return device.auth("AAAA"); }},
        {"not an auth message",
         [](const std::string&) { return std::string(R"({"type":"ping"})"); }},
        {"not JSON", [](const std::string&) { return std::string("auth"); }},
    };
    for (const auto& c : cases) {
        WsClient link(server.url(), agent_target(device), kWithKey);
        json challenge = parse_text(link.next());
        ASSERT_TRUE(link.send(c.auth(challenge.value("nonce", ""))));
        // Closed means that a close frame came, where a link cut without one gives Failed.
        EXPECT_EQ(link.next().kind, Kind::Closed) << c.what;
    }
    // None of the four attempts brought the device online or left a message in the record.
    EXPECT_FALSE(server.device(device.id)->online);
    EXPECT_TRUE(server.received().empty());
}

TEST(AgentLink, UnknownOrUnpairedDeviceIsClosedWithoutChallenge) {
    Server server(test_options());
    TestDevice unpaired;
    register_device(server, unpaired);
    TestDevice unknown;
    // The upgrade itself succeeds, and the refusal comes as a close in place of the challenge. A
    // wrong API key is different: it stops the upgrade with 401.
    for (const auto* device : {&unknown, &unpaired}) {
        WsClient link(server.url(), agent_target(*device), kWithKey);
        EXPECT_EQ(link.status(), 101);
        EXPECT_EQ(link.next().kind, Kind::Closed) << device->id;
    }
    // A target without any device id is treated the same way.
    WsClient no_id(server.url(), "/api/remote/agent/ws", kWithKey);
    EXPECT_EQ(no_id.next().kind, Kind::Closed);
}

TEST(AgentLink, UpgradeRefusals) {
    Server server(test_options());
    TestDevice device;
    register_and_pair(server, device);
    EXPECT_EQ(WsClient(server.url(), agent_target(device), {{"x-api-key", "wrong"}}).status(), 401);
    EXPECT_EQ(WsClient(server.url(), agent_target(device), {}).status(), 401);
    // The key is right here, so the 404 is about the path.
    EXPECT_EQ(WsClient(server.url(), "/api/remote/other/ws", kWithKey).status(), 404);
    // The scripted status reaches the client as it is; even the 302 is reported and not followed.
    for (int status : {403, 404, 500, 302}) {
        server.set_agent_link_fault(AgentLinkFault::RefuseUpgrade, status);
        WsClient link(server.url(), agent_target(device), kWithKey);
        EXPECT_EQ(link.status(), status);
        EXPECT_FALSE(link.is_open());
    }
    // The headers of a refused upgrade are kept too.
    EXPECT_EQ(server.last_upgrade_target(), agent_target(device));
}

TEST(AgentLink, ScriptedFaults) {
    Server server(test_options());
    TestDevice device;
    register_and_pair(server, device);
    // What the link shows: first events before the challenge, then the answer to auth.
    struct Case {
        AgentLinkFault fault;
        std::vector<Kind> before_challenge;
        Kind after_auth;
        std::string after_auth_type;  // for a text answer
    };
    // A ping row lists no earlier event, because the client counts pings apart and next() does not
    // return them. "Closed" ends with a close frame, "Failed" without one.
    const Case cases[] = {
        {AgentLinkFault::None, {}, Kind::Text, "ready"},
        {AgentLinkFault::GarbageFirst, {Kind::Text}, Kind::Text, "ready"},
        {AgentLinkFault::BinaryFirst, {Kind::Binary}, Kind::Text, "ready"},
        {AgentLinkFault::PingFirst, {}, Kind::Text, "ready"},
        {AgentLinkFault::CloseAfterAuth, {}, Kind::Closed, ""},
        {AgentLinkFault::ResetAfterAuth, {}, Kind::Failed, ""},
        {AgentLinkFault::ErrorAfterAuth, {}, Kind::Text, "error"},
        {AgentLinkFault::SilentAfterAuth, {}, Kind::Timeout, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // Set before connecting, since some of these faults act before the challenge is sent.
        server.set_agent_link_fault(c.fault);
        WsClient link(server.url(), agent_target(device), kWithKey);
        // Takes the scripted events off the link first; authenticate() expects the challenge as
        // its next event.
        for (Kind kind : c.before_challenge) {
            auto event = link.next();
            EXPECT_EQ(event.kind, kind);
            if (kind == Kind::Text) {
                // The text sent ahead is not JSON at all, so it cannot be mistaken for a message.
                EXPECT_TRUE(json::parse(event.data, nullptr, false).is_discarded()) << event.data;
            }
        }
        // A silence is checked over a short time only.
        auto answer = authenticate(link, device, c.after_auth == Kind::Timeout ? 200ms : 10s);
        EXPECT_EQ(link.pings(), c.fault == AgentLinkFault::PingFirst ? 1 : 0);
        EXPECT_EQ(answer.kind, c.after_auth) << answer.data;
        if (c.after_auth == Kind::Text) {
            EXPECT_EQ(json::parse(answer.data).value("type", ""), c.after_auth_type);
        }
    }

    // Before any challenge: silence, or "ready" first.
    server.set_agent_link_fault(AgentLinkFault::Silent);
    // Nothing arrives although the upgrade went through; the short limit keeps the check quick.
    EXPECT_EQ(WsClient(server.url(), agent_target(device), kWithKey).next(200ms).kind,
              Kind::Timeout);
    server.set_agent_link_fault(AgentLinkFault::ReadyFirst);
    WsClient link(server.url(), agent_target(device), kWithKey);
    EXPECT_EQ(parse_text(link.next()).value("type", ""), "ready");
    // This "ready" came without a challenge or a signature, so it must not mark the device as
    // online.
    EXPECT_FALSE(server.device(device.id)->online);
}

// A device has one live link: a second one that authenticates replaces the first, as after a
// reconnect that the server notices before the old link's end.
TEST(AgentLink, NewerLinkTakesTheDeviceOver) {
    Server server(test_options());
    TestDevice device;
    register_and_pair(server, device);
    WsClient first(server.url(), agent_target(device), kWithKey);
    ASSERT_EQ(authenticate(first, device).kind, Kind::Text);
    WsClient second(server.url(), agent_target(device), kWithKey);
    ASSERT_EQ(authenticate(second, device).kind, Kind::Text);
    // The old link is cut without a close frame, as with drop_agent().
    EXPECT_EQ(first.next().kind, Kind::Failed);
    // The first link's end leaves the device online through the second.
    ASSERT_TRUE(server.send_to_agent(device.id, R"({"type":"close_session","session_id":"s"})"));
    // Shows that messages now go to the newer link.
    EXPECT_EQ(second.next().kind, Kind::Text);
    EXPECT_TRUE(server.device(device.id)->online);
}

// ---- TLS ----

TEST(Tls, VerifiedByTheTestCaOnly) {
    // Two separate certificate sets: the server uses one, and the other set's CA serves as one
    // that must not verify it.
    TempDir dir;
    make_test_certificates(dir.path());
    TempDir other_dir;
    make_test_certificates(other_dir.path());
    Options options = test_options();
    options.tls_cert = dir / "server.pem";
    options.tls_key = dir / "server.key";
    Server server(options);
    ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.url();

    {
        // Names the CA file that the client verifies against, for this block only.
        ScopedEnv ca("SSL_CERT_FILE", (dir / "ca.pem").c_str());
        TestDevice device;
        register_and_pair(server, device);
        WsClient link(server.url(), agent_target(device), kWithKey);
        EXPECT_EQ(parse_text(authenticate(link, device)).value("type", ""), "ready");
        // The certificate has to hold for the host name as well as for the address used above.
        const std::string by_name = "https://localhost:" + std::to_string(server.port());
        EXPECT_EQ(http_request(by_name, "GET", "/api/remote/status", "", kWithKey).status, 200);
        // The server speaks TLS only on this port, so a plain request gets no HTTP answer and
        // fails.
        EXPECT_THROW(http_request("http://127.0.0.1:" + std::to_string(server.port()), "GET",
                                  "/api/remote/status", "", kWithKey, 2s),
                     std::runtime_error)
            << "plain HTTP on the TLS port";
    }
    {
        ScopedEnv ca("SSL_CERT_FILE", (other_dir / "ca.pem").c_str());
        // Same server and same call; only the CA differs, so the exception comes from the
        // verification.
        EXPECT_THROW(http_request(server.url(), "GET", "/api/remote/status", "", kWithKey),
                     std::runtime_error);
    }
}

// ---- state file ----

TEST(StateFile, DevicesAndPairingsSurviveARestart) {
    TempDir dir;
    Options options = test_options();
    // The folder "state" is not made by the test, so the server has to create it.
    options.state_file = dir / "state" / "stand-in.json";
    TestDevice paired;
    TestDevice waiting;
    std::string code;
    {
        // The block ends the first server before the second one opens the same file.
        Server server(options);
        register_and_pair(server, paired);
        code = register_device(server, waiting);
    }
    Server server(options);
    ASSERT_EQ(server.devices().size(), 2u);
    EXPECT_TRUE(server.device(paired.id)->paired);
    // A code that was still waiting survives too, and pairs further down.
    EXPECT_EQ(server.device(waiting.id)->pairing_code, code);
    // The signature is checked against the public key read back from the file, so this shows that
    // the key was stored intact.
    WsClient link(server.url(), agent_target(paired), kWithKey);
    EXPECT_EQ(parse_text(authenticate(link, paired)).value("type", ""), "ready");
    EXPECT_TRUE(server.pair(code));
    EXPECT_EQ(post(server, "/api/remote/devices/register",
                   [&] {
                       TestDevice impostor;
                       // Same id, different key: the conflict can only be found by comparing with
                       // the key from before the restart.
                       impostor.id = paired.id;
                       return impostor.register_body();
                   }())
                  .status,
              409)
        << "the stored key still decides";

    test::write_text(*options.state_file, "{not json");
    // A damaged file stops the start with an exception; starting empty would lose the stored
    // devices without notice.
    EXPECT_THROW(Server{options}, std::runtime_error);
}

// ---- the program ----

TEST(Program, PrintsItsAddressServesAndStopsOnSigterm) {
    TempDir dir;
    int out[2];
    // Both ends close by themselves in the spawned program. The copy made on descriptor 1 does not
    // inherit that flag, so its output stays open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string state = (dir / "state.json").string();
    // Port 0 lets the system choose a free port, so the printed line is the only way to learn the
    // address.
    const char* argv[] = {VZ_STANDIN_PROGRAM, "--listen",    "127.0.0.1:0", "--api-key", kKey,
                          "--state",          state.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number directly, with 0 for success.
    ASSERT_EQ(posix_spawn(&pid, VZ_STANDIN_PROGRAM, &actions, nullptr,
                          const_cast<char* const*>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // The test must give up its own write end; otherwise read() would not report the end of output
    // when the program stops early.
    close(out[1]);

    // The first line, read with a deadline.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The line may arrive in pieces, so they are collected up to the newline. Each wait lasts at
    // most 100 ms, which keeps the deadline checked even when nothing is printed.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buffer[256];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            // 0 means that the program closed its output and a negative value an error; no more
            // text will come in either case.
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    const std::string prefix = "listening on http://127.0.0.1:";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string url =
        line.substr(0, line.find('\n')).substr(std::string("listening on ").size());
    if (line.rfind(prefix, 0) == 0) {
        EXPECT_EQ(http_request(url, "GET", "/api/remote/status", "", kWithKey).status, 200);
        // Shows that the key given on the command line is the one being enforced.
        EXPECT_EQ(http_request(url, "GET", "/api/remote/status").status, 401);
    }

    kill(pid, SIGTERM);
    int status = 0;
    // Collects the exit status, and leaves no finished child process behind.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A program killed by the signal itself would not count as exited, so this requires that it
    // handles SIGTERM and ends with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vz::standin
