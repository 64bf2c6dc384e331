// The agent's link against the in-process stand-in rendezvous server, over loopback, plain and
// TLS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/link.hpp"
#include "network/signing.hpp"
#include "rendezvous/stand_in.hpp"
#include "temp_dir.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The test CA is made once and trusted through SSL_CERT_FILE before any TLS context exists.
class TestCertificates : public testing::Environment {
  public:
    // The folder is made on first use and lasts until the program ends, so the tests share one
    // authority and one server certificate.
    static std::filesystem::path dir() {
        static test::TempDir certs;
        return certs.path();
    }
    void SetUp() override {
        standin::make_test_certificates(dir());
        ::setenv("SSL_CERT_FILE", (dir() / "ca.pem").c_str(), 1);
    }
};
// The initialiser registers the environment before main runs. GoogleTest takes ownership of the
// object, so it is not deleted here.
const auto* const kCerts = testing::AddGlobalTestEnvironment(new TestCertificates);

// One io_context for the whole test binary: a link opened in one run is used in the next.
asio::io_context& test_io() {
    static asio::io_context io;
    return io;
}

// Runs the io_context until the task is done (an open link keeps timers of its own pending).
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context& io = test_io();
    // An io_context that ran out of work in an earlier call is stopped, and run_one would return
    // at once without this.
    io.restart();
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    // The zero wait merely polls the future. Handlers are run one at a time until it is ready,
    // because io.run() would not return while an open link has timers pending.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.run_one();
    }
    // Also rethrows an exception that left the task.
    return done.get();
}

// Holds one server and one agent context per test. start_server must come before make_context,
// which reads the server's address. The context is declared last and so is destroyed first, while
// the server still exists.
class LinkTest : public testing::Test {
  protected:
    std::unique_ptr<standin::Server> server_;
    std::unique_ptr<AgentContext> ctx_;

    void start_server(standin::Options options = {}) {
        server_ = std::make_unique<standin::Server>(std::move(options));
    }

    void make_context(std::string api_key = "") {
        // A fixed seed gives each context the same key, so a device paired once is recognised on
        // later attempts. The key is handed over directly, and the seed text in the configuration
        // stays empty.
        std::array<unsigned char, 32> seed{};
        seed[0] = 7;
        // The sender goes to the interface state and the receiver to the context, so both ends
        // stay open as long as the context lives.
        auto [sender, receiver] = make_channel<AgentCommand>();
        Config config{"dev_00112233aabbccdd", "Poste d'Élodie", "",
                      std::nullopt,           std::nullopt,     std::nullopt};
        // The slash added to the address checks that joining it with the API path does not double
        // the separator. Designated initialisers must keep the order in which the members are
        // declared.
        ctx_ = std::make_unique<AgentContext>(AgentContext{
            .server = server_->url() + "/",
            .api_key = std::move(api_key),
            .config_path = {},
            .config = config,
            .signing_key = SigningKey(seed),
            .allowed = {Permission::ViewScreen, Permission::ControlMouse},
            .platform = "windows-laptop",
            .auto_accept = false,
            .ui = ui_shared_new(sender, 0,
                                new_agent_status(config.device_id, config.name, "fp", "x")),
            .commands = std::move(receiver),
            .blocking = nullptr,
            .timers = {},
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
            .pairing_deadline = std::nullopt,
        });
        // Short waits, so a server that stays silent costs a test about a second.
        ctx_->timers.challenge = 1s;
        ctx_->timers.network_step = 2s;
    }

    // Makes one connection attempt and discards what it prints. The result is a variant: an open
    // link, an unknown device, a refused identity or an error. GoogleTest allows one capture of
    // stdout at a time, so this must not be called inside another.
    AttemptResult attempt() {
        testing::internal::CaptureStdout();
        auto result = run(open_link(*ctx_));
        testing::internal::GetCapturedStdout();
        return result;
    }

    // Returns what was printed on stdout and drops stderr. The outcome itself is read from
    // state(), since the registration reports through the interface state. With announce the code
    // is shown and the link state changes; without it there is just a log entry.
    std::string register_now(bool announce) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run(register_device(*ctx_, announce));
        testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }

    UiState state() const { return ui_state_snapshot(*ctx_->ui); }

    // For a result that is not an error, gives the index of the variant's alternative, so a failed
    // comparison still tells what came out.
    std::string error_text(const AttemptResult& r) {
        auto* e = std::get_if<Error>(&r);
        return e ? e->text() : "<no error: outcome " + std::to_string(r.index()) + ">";
    }

    // Registers, pairs and connects: the online link.
    OnlineLink pair_and_connect() {
        // The steps must run in this order: the attempt finds the device unknown, registration
        // yields a code, the server pairs that code, and the next attempt gets through. EXPECT is
        // used because ASSERT cannot return from a function that has a result.
        EXPECT_TRUE(std::holds_alternative<UnknownDevice>(attempt()));
        register_now(true);
        auto code = state().pairing_code;
        EXPECT_TRUE(code && server_->pair(*code));
        auto result = attempt();
        EXPECT_TRUE(std::holds_alternative<OnlineLink>(result)) << error_text(result);
        // The agent may consider itself online a little before the server has noted it, so tests
        // that send from the server need this wait.
        EXPECT_TRUE(server_->wait_online(ctx_->config.device_id, true, 5s));
        // Moves the link out to the caller, who must keep it for as long as the connection is
        // needed. If the attempt failed, std::get throws and ends the test.
        return std::get<OnlineLink>(std::move(result));
    }
};

// Walks through the whole first contact in order: unknown, registered, waiting for the pairing,
// online, grant sent. Later checks rely on the state left by earlier ones.
TEST_F(LinkTest, UnknownDeviceRegistersThenGoesOnlineAfterPairing) {
    start_server();
    make_context();
    ASSERT_TRUE(std::holds_alternative<UnknownDevice>(attempt()));
    EXPECT_EQ(server_->last_upgrade_target(),
              "/api/remote/agent/ws?device_id=dev_00112233aabbccdd");
    // The key header must be present even when no key is configured, with an empty value.
    bool key_header_sent = false;
    for (const auto& [name, value] : server_->last_upgrade_headers()) {
        key_header_sent = key_header_sent || (name == "x-api-key" && value.empty());
    }
    EXPECT_TRUE(key_header_sent);

    std::string printed = register_now(true);
    auto s = state();
    ASSERT_TRUE(s.pairing_code);
    EXPECT_EQ(s.pairing_code->size(), 6u);
    EXPECT_EQ(s.link, "unpaired");
    EXPECT_EQ(s.events.back().second,
              "en attente de l'appairage : saisis le code dans VELMORA Zivaze");
    EXPECT_NE(printed.find("\n  Code d'appairage : " + *s.pairing_code + "\n"), std::string::npos);
    EXPECT_NE(printed.find("Il vaut 10 minutes.\n\n"), std::string::npos);
    // The code is announced for 10 minutes, but the deadline is set 10 seconds earlier, so at most
    // 590 seconds remain. The lower bound leaves room for a slow run.
    auto until = *ctx_->pairing_deadline - std::chrono::steady_clock::now();
    EXPECT_GT(until, 580s);
    EXPECT_LE(until, 590s);
    auto device = server_->device(ctx_->config.device_id);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "Poste d'Élodie");
    EXPECT_EQ(device->platform, "windows-laptop");
    EXPECT_EQ(device->public_key, public_key_b64(ctx_->signing_key));

    // The registration body: sorted members, a fresh 24-character nonce each time.
    auto body = nlohmann::ordered_json::parse(server_->registrations().at(0));
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "name", "nonce", "platform",
                                              "public_key", "signature", "timestamp"}));
    // The characters must be from the URL-safe Base64 alphabet, without padding.
    EXPECT_EQ(body["nonce"].get<std::string>().size(), 24u);
    EXPECT_EQ(body["nonce"].get<std::string>().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    // While the code is valid a further attempt without a challenge only shows "unpaired".
    set_link(ctx_->ui, "connecting", "");
    register_now(true);
    EXPECT_EQ(server_->registrations().size(), 1u);
    EXPECT_EQ(state().link, "unpaired");

    ASSERT_TRUE(server_->pair(*s.pairing_code));
    auto result = attempt();
    ASSERT_TRUE(std::holds_alternative<OnlineLink>(result)) << error_text(result);
    auto& link = std::get<OnlineLink>(result);
    // A new snapshot is needed, as the earlier one does not follow later changes. Going online
    // must clear the code, its expiry and the deadline, so that a code already used is no longer
    // shown.
    s = state();
    EXPECT_EQ(s.link, "online");
    EXPECT_EQ(s.link_detail, "");
    EXPECT_FALSE(s.pairing_code);
    EXPECT_FALSE(s.pairing_expires_ms);
    EXPECT_EQ(s.events.back().second, "connecté à Korvash");
    EXPECT_FALSE(ctx_->pairing_deadline);
    EXPECT_TRUE(server_->wait_online(ctx_->config.device_id, true, 5s));

    // The grant is the first queued message.
    auto first = link.outgoing.try_receive();
    ASSERT_TRUE(first);
    // The permissions are in alphabetical order, although the context was given ViewScreen first.
    EXPECT_EQ(std::get<cli::Grant>(*first),
              (cli::Grant{{"control_mouse", "view_screen"}, "windows-laptop"}));
    // Opening the link just queues the grant. This test takes the place of the sending side and
    // passes it on itself.
    ASSERT_TRUE(run(send_client_message(*link.ws, *first)));
    auto grant = server_->wait_message("grant", 0, 5s);
    ASSERT_TRUE(grant);
    EXPECT_EQ(
        grant->message.dump(),
        R"({"permissions":["control_mouse","view_screen"],"platform":"windows-laptop","type":"grant"})");
}

// A message that cannot be understood gives an error for that one read and leaves the link usable;
// the end of the link is a separate result.
TEST_F(LinkTest, ReadsPassOverBadMessagesAndEndWithTheLink) {
    start_server();
    make_context();
    auto link = pair_and_connect();
    const std::string id = ctx_->config.device_id;
    // The three messages are sent before any is read. A WebSocket keeps their order, so the reads
    // below get them one by one in this order.
    ASSERT_TRUE(server_->send_to_agent(id, "pas du json"));
    // Does not parse as a valid message, so it ends up quoted in an error. It carries a credential
    // to show that the quotation masks it.
    ASSERT_TRUE(server_->send_to_agent(
        id, R"({"type":"open_session","ice_servers":[{"urls":["t"],"credential":"s3cret"}]})"));
    ASSERT_TRUE(server_->send_to_agent(id, R"({"type":"close_session","session_id":"s1"})"));

    auto bad = run(recv_server_message(*link.ws));
    ASSERT_TRUE(std::holds_alternative<Error>(bad));
    EXPECT_TRUE(std::get<Error>(bad).text().starts_with("message inconnu : pas du json: "));
    auto masked = run(recv_server_message(*link.ws));
    ASSERT_TRUE(std::holds_alternative<Error>(masked));
    EXPECT_EQ(std::get<Error>(masked).text().find("s3cret"), std::string::npos);
    EXPECT_NE(std::get<Error>(masked).text().find(R"("credential":"***")"), std::string::npos);
    auto good = run(recv_server_message(*link.ws));
    ASSERT_TRUE(std::holds_alternative<ServerMessage>(good));
    EXPECT_EQ(std::get<srv::CloseSession>(std::get<ServerMessage>(good)).session_id, "s1");

    server_->drop_agent(id);
    // The first read after the drop may report either an error or the end, depending on how the
    // connection broke. From the second read on it must be the end.
    EXPECT_FALSE(std::holds_alternative<ServerMessage>(run(recv_server_message(*link.ws))));
    EXPECT_TRUE(std::holds_alternative<LinkEnded>(run(recv_server_message(*link.ws))));
}

TEST_F(LinkTest, HandshakeFaults) {
    using F = standin::AgentLinkFault;
    struct Case {
        F fault;
        int status;
        std::string expect;  // "unknown", "online", "refused", or the start of the error text
    };
    start_server();
    make_context();
    // Pairs the device first, so an attempt goes online unless the fault prevents it. The returned
    // link is dropped at once.
    pair_and_connect();
    const std::string unexpected = "réponse inattendue du serveur : ";
    // Contains the port, so it can only be built once the server is running.
    const std::string refused =
        "connexion impossible (Korvash éteint, mauvaise adresse ou "
        "pare-feu ?): ouverture WebSocket sur 127.0.0.1:" +
        std::to_string(server_->port()) + ": réponse HTTP ";
    // A server that sends no challenge, or garbage in its place, counts as not knowing the device,
    // which leads to registration. Binary messages and pings are passed over while waiting. 401,
    // 403 and 404 have messages of their own; other statuses share the general one, and a redirect
    // is not followed.
    const Case cases[] = {
        {F::RefuseUpgrade, 401, "clé d'API refusée par Korvash (401) : vérifie la clé saisie"},
        {F::RefuseUpgrade, 403, "clé d'API incorrecte (403) : vérifie la clé saisie"},
        {F::RefuseUpgrade, 404,
         "le plugin « Contrôle à distance » n'est pas activé dans Korvash (404) : active-le dans "
         "la page Plugins"},
        {F::RefuseUpgrade, 500, refused + "500 Internal Server Error"},
        {F::RefuseUpgrade, 302, refused + "302 Found"},
        {F::Silent, 0, "unknown"},
        {F::GarbageFirst, 0, "unknown"},
        {F::BinaryFirst, 0, "online"},
        {F::PingFirst, 0, "online"},
        {F::ReadyFirst, 0, unexpected + "Some(Ok(Ready { ice_servers: [] }))"},
        {F::CloseAfterAuth, 0, "refused"},
        {F::ErrorAfterAuth, 0, unexpected + "Some(Ok(Error { detail: "},
        {F::ResetAfterAuth, 0, unexpected + "Some(Err("},
    };
    for (const auto& c : cases) {
        server_->set_agent_link_fault(c.fault, c.status);
        auto result = attempt();
        // Reduces the four possible outcomes to one string, so a single prefix check serves the
        // whole table.
        std::string got = std::holds_alternative<UnknownDevice>(result)     ? "unknown"
                          : std::holds_alternative<OnlineLink>(result)      ? "online"
                          : std::holds_alternative<IdentityRefused>(result) ? "refused"
                                                                            : error_text(result);
        EXPECT_TRUE(got.starts_with(c.expect))
            << static_cast<int>(c.fault) << "/" << c.status << ": " << got;
    }
}

TEST_F(LinkTest, BadKeysAndUnreachableServers) {
    standin::Options options;
    options.api_key = "right";
    start_server(options);
    make_context("wrong");
    EXPECT_EQ(error_text(attempt()), "clé d'API refusée par Korvash (401) : vérifie la clé saisie");

    // A line break cannot stand in an HTTP header value. The message differs from a refusal by the
    // server, because this key is never judged there.
    ctx_->api_key = "a\nb";
    auto invalid = error_text(attempt());
    EXPECT_TRUE(invalid.starts_with("clé d'API invalide: ")) << invalid;

    // Copied before the server goes away, so the context points to a port that was in use a moment
    // ago.
    std::string url = server_->url();
    server_.reset();  // nothing listens there any more
    ctx_->server = url;
    ctx_->api_key = "right";
    auto refused = error_text(attempt());
    EXPECT_TRUE(refused.starts_with(
        "connexion impossible (Korvash éteint, mauvaise adresse ou pare-feu ?): "))
        << refused;
    // The same unreachable server seen from the registration, which puts the failure in the link
    // state instead of returning it.
    register_now(true);
    EXPECT_EQ(state().link, "error");
    EXPECT_TRUE(state().link_detail.starts_with("serveur injoignable: ")) << state().link_detail;
}

// Covers refusals by status, answers that are no valid JSON, wrong types, a missing or repeated
// key, and one good answer. Each refusal must leave the state at "error" with the reason and no
// deadline.
TEST_F(LinkTest, RegistrationAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // empty: success
    };
    // Invalid bytes in a refusal's body are shown as U+FFFD. An unknown extra member is accepted,
    // a repeated one is not. In the good row 119 seconds are announced as 1 minute, since the
    // division rounds down.
    const Case cases[] = {
        {404, "nope", "enregistrement refusé (404 Not Found) : nope"},
        {599, "x", "enregistrement refusé (599 <unknown status code>) : x"},
        {500, "\xff", "enregistrement refusé (500 Internal Server Error) : \xEF\xBF\xBD"},
        {204, "", "réponse inattendue: "},
        {200, R"({"pairing_code":"123456","expires_in":600.5})", "réponse inattendue: "},
        {200, R"({"pairing_code":123456,"expires_in":600})", "réponse inattendue: "},
        {200, R"({"pairing_code":"123456"})", "réponse inattendue: "},
        {200, R"({"pairing_code":"123456","expires_in":-1})", "réponse inattendue: "},
        {200, R"({"pairing_code":"1","pairing_code":"2","expires_in":1})", "réponse inattendue: "},
        {200, R"({"pairing_code":"654321","expires_in":119,"extra":true})", ""},
    };
    start_server();
    make_context();
    for (const auto& c : cases) {
        server_->set_registration_script({c.status, c.body});
        // With a deadline still ahead the call would skip the registration, and the scripted
        // answer would not be used.
        ctx_->pairing_deadline.reset();
        set_link(ctx_->ui, "connecting", "");
        std::string printed = register_now(true);
        auto s = state();
        if (c.error.empty()) {
            EXPECT_EQ(s.link, "unpaired");
            EXPECT_EQ(s.pairing_code, "654321");
            EXPECT_NE(printed.find("Il vaut 1 minutes."), std::string::npos);
        } else {
            EXPECT_EQ(s.link, "error") << c.body;
            EXPECT_TRUE(s.link_detail.starts_with(c.error)) << s.link_detail;
            // Without a deadline the next attempt registers again instead of waiting for a code
            // that does not exist.
            EXPECT_FALSE(ctx_->pairing_deadline);
        }
    }

    // A short lifetime leaves no margin: the deadline is now, so the next try registers again.
    server_->set_registration_script({200, R"({"pairing_code":"111111","expires_in":5})"});
    ctx_->pairing_deadline.reset();
    register_now(true);
    ASSERT_TRUE(ctx_->pairing_deadline);
    EXPECT_LE(*ctx_->pairing_deadline, std::chrono::steady_clock::now());

    // The new-code command only logs; a failure leaves the link as it was.
    server_->set_registration_script({503, "plus tard"});
    // Sets the state that must survive: the same failure with announce would have turned it to
    // "error".
    set_link(ctx_->ui, "online", "");
    register_now(false);
    EXPECT_EQ(state().link, "online");
    EXPECT_EQ(state().events.back().second,
              "code d'appairage impossible : enregistrement refusé (503 Service Unavailable) : "
              "plus tard");
    server_->set_registration_script({});
    register_now(false);
    EXPECT_EQ(state().events.back().second,
              "nouveau code d'appairage : saisis-le dans VELMORA Zivaze");
}

// The registration and the WebSocket both go over TLS here, with the test authority trusted
// through the environment set up above.
TEST_F(LinkTest, TlsWithAVerifiedCertificate) {
    standin::Options options;
    options.tls_cert = TestCertificates::dir() / "server.pem";
    options.tls_key = TestCertificates::dir() / "server.key";
    start_server(options);
    ASSERT_TRUE(server_->url().starts_with("https://"));
    make_context();
    auto link = pair_and_connect();
    EXPECT_EQ(state().link, "online");
}

TEST_F(LinkTest, TlsRefusesACertificateFromAnUnknownAuthority) {
    // A second, separate authority. SSL_CERT_FILE still names the first, so the chain cannot be
    // verified although the certificate is otherwise made the same way.
    test::TempDir other;
    standin::make_test_certificates(other.path());  // a CA nobody trusts
    standin::Options options;
    options.tls_cert = other / "server.pem";
    options.tls_key = other / "server.key";
    start_server(options);
    make_context();
    auto refused = error_text(attempt());
    EXPECT_TRUE(refused.starts_with(
        "connexion impossible (Korvash éteint, mauvaise adresse ou pare-feu ?): "))
        << refused;
    // Checks that the registration verifies the certificate too, not just the WebSocket.
    register_now(true);
    EXPECT_TRUE(state().link_detail.starts_with("serveur injoignable: ")) << state().link_detail;
}

TEST_F(LinkTest, TlsRefusesACertificateForAnotherName) {
    // The certificate names localhost and 127.0.0.1; every name here leads to 127.0.0.1.
    standin::Options options;
    options.tls_cert = TestCertificates::dir() / "server.pem";
    options.tls_key = TestCertificates::dir() / "server.key";
    start_server(options);
    make_context();
    // Replaces name resolution, so the test needs no DNS and any host name reaches the local
    // server.
    ctx_->lookup = [](const std::string&, std::uint16_t port) -> Result<Endpoints> {
        return Endpoints{{asio::ip::make_address("127.0.0.1"), port}};
    };
    const std::string port = std::to_string(server_->port());
    // The certificate comes from the trusted authority, so the name is the one thing left to
    // refuse. The message gives the name that was asked for, not the address reached.
    ctx_->server = "https://autre.example:" + port;
    auto refused = error_text(attempt());
    EXPECT_TRUE(
        refused.starts_with("connexion impossible (Korvash éteint, mauvaise adresse ou "
                            "pare-feu ?): négociation TLS avec autre.example: "))
        << refused;
    // The same server under a name its certificate holds.
    ctx_->server = "https://localhost:" + port;
    // An unknown device is the server's own answer, so the TLS handshake went through; this device
    // has not been registered in this test.
    EXPECT_TRUE(std::holds_alternative<UnknownDevice>(attempt()));
}

// https becomes wss and http becomes ws. A port and a base path are kept, and trailing slashes are
// dropped before the API path is added.
TEST(WebsocketUrl, Table) {
    struct Case {
        const char* server;
        const char* url;
    };
    const Case cases[] = {
        {"https://h:8443/", "wss://h:8443/api/remote/agent/ws?device_id=dev_1"},
        {"http://h", "ws://h/api/remote/agent/ws?device_id=dev_1"},
        {"http://h:8000/base///", "ws://h:8000/base/api/remote/agent/ws?device_id=dev_1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(websocket_url(c.server, "dev_1"), c.url);
    }
}

}  // namespace
}  // namespace vz
