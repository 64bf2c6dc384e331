// The API client, the proxy and the settings commands against the stand-in rendezvous server on
// loopback (plain and TLS, with scripted answers), and a server that answers when the test says.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../agent/temp_dir.hpp"
#include "api_client.hpp"
#include "api_proxy.hpp"
#include "autostart.hpp"
#include "http_fixtures.hpp"
#include "identity.hpp"
#include "rendezvous/stand_in.hpp"
#include "settings_commands.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kKey = "controller-key-1";
const std::string kTimedOut = "Le serveur ne répond pas (délai dépassé).";

// The test CA is made once and trusted through SSL_CERT_FILE before any TLS context exists.
class TestCa : public testing::Environment {
  public:
    static const fs::path& dir() {
        static test::TempDir d;
        return d.path();
    }
    void SetUp() override {
        standin::make_test_certificates(dir());
        ::setenv("SSL_CERT_FILE", (dir() / "ca.pem").c_str(), 1);
    }
};
const auto* const kTestCa = testing::AddGlobalTestEnvironment(new TestCa);

// The stand-in with the controller key, plain or with the test certificates.
standin::Options keyed(bool tls = false, const char* listen = "127.0.0.1:0") {
    standin::Options options;
    options.listen = listen;
    options.api_key = kKey;
    if (tls) {
        options.tls_cert = TestCa::dir() / "server.pem";
        options.tls_key = TestCa::dir() / "server.key";
    }
    return options;
}

SettingsFile stored(std::string server, std::string key, std::string mode = "control",
                    bool autostart = false) {
    SettingsFile settings;
    settings.server = std::move(server);
    settings.key = std::move(key);
    settings.mode = std::move(mode);
    settings.autostart = autostart;
    return settings;
}

// Runs one coroutine to its end on a one-thread io_context.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

asio::awaitable<Result<ordered_json>> call(ApiClient client, ApiCall request) {
    co_return co_await api_call(client, std::move(request));
}

std::string outcome(const Result<ordered_json>& r) {
    return r ? "value " + r.value().dump() : "error " + r.error().text();
}

std::string get(const std::string& server, const std::string& key, const std::string& path,
                std::chrono::steady_clock::duration limit = 10s) {
    auto client = build_api_client(server, key, limit);
    if (!client) {
        return "error " + client.error().text();
    }
    return outcome(run(call(client.value(), api_get(path))));
}

TEST(ApiClient, AgainstTheStandIn) {
    standin::Server server(keyed());
    EXPECT_EQ(get(server.url(), kKey, "/status"), R"(value {"status":"ok"})");
    EXPECT_EQ(get(server.url() + "/api/remote/", kKey, "/devices"), R"(value {"devices":[]})");
    // The server's "detail" text wins over the shell's own.
    EXPECT_EQ(get(server.url(), "wrong", "/status"), "error Clé d'API invalide.");
    EXPECT_EQ(get(server.url(), kKey, "/nothing"), "error Not Found");
}

// Scripted answers of the stand-in, as the client reads them.
TEST(ApiClient, AnswersOfEveryKind) {
    auto script = [](int status, std::string body, std::string type = "application/json") {
        standin::ReplyScript r;
        r.status = status;
        r.body = std::move(body);
        r.content_type = std::move(type);
        return r;
    };
    auto cut = script(200, "{}");
    cut.cut_body = true;
    auto dropped = script(200, "{}");
    dropped.drop = true;
    struct Case {
        standin::ReplyScript reply;
        std::string expected;
    };
    const Case cases[] = {
        {script(200, "null"), "value null"},
        {script(200, R"({"z":1,"a":2})"), R"(value {"z":1,"a":2})"},
        {script(200, ""), "error Réponse inattendue du serveur."},
        {script(200, "<html>ok</html>", "text/html"), "error Réponse inattendue du serveur."},
        {script(502, "<html>Bad gateway</html>", "text/html"),
         "error Le serveur de rendez-vous est indisponible."},
        {script(429, ""), "error Trop d'essais : patiente quelques instants."},
        {script(401, "{}"), "error Clé du contrôleur refusée par le serveur."},
        {script(403, R"({"detail": "Clé révoquée."})"), "error Clé révoquée."},
        {script(404, "Not here", "text/plain"),
         "error Ce serveur ne répond pas comme un serveur de rendez-vous (adresse incorrecte ?)."},
        {script(500, R"({"detail": "Base de données en panne."})"),
         "error Base de données en panne."},
        {script(500, "\xff\xfe"), "error Erreur du serveur (code 500)."},
        {script(302, ""), "error Erreur du serveur (code 302)."},  // not followed
        // A body past the limit, or cut short, counts as no body.
        {script(200, std::string(kApiMaxBody + 1, ' ')), "error Réponse inattendue du serveur."},
        {script(500, R"({"detail": "x")" + std::string(kApiMaxBody, ' ') + "}"),
         "error Erreur du serveur (code 500)."},
        {cut, "error Réponse inattendue du serveur."},
        {dropped, "error Serveur injoignable (SERVER)."},
    };
    standin::Server server(keyed());
    const std::string path = "/api/remote/sessions/s1/signaling";
    for (const auto& c : cases) {
        server.set_reply_script(path, c.reply);
        std::string expected = c.expected;
        if (auto at = expected.find("SERVER"); at != std::string::npos) {
            expected.replace(at, 6, server.url());
        }
        std::size_t before = server.requests().size();
        EXPECT_EQ(get(server.url(), kKey, "/sessions/s1/signaling?after=3"), expected)
            << c.reply.status << " " << c.reply.body.substr(0, 40);
        // One request; the key travels in its header only; the target is the path as given.
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, "GET");
        EXPECT_EQ(requests.back().target, path + "?after=3");
        EXPECT_EQ(requests.back().header("x-api-key"), kKey);
    }
}

TEST(ApiClient, NoAnswer) {
    // A server that accepts the connection and never answers: the injected limit ends the call.
    standin::Server server(keyed());
    standin::ReplyScript hang;
    hang.hang = true;
    server.set_reply_script("/api/remote/status", hang);
    EXPECT_EQ(get(server.url(), kKey, "/status", 150ms), "error " + kTimedOut);

    // A closed port.
    std::string closed;
    {
        test::Listener gone;
        closed = gone.url();
    }
    EXPECT_EQ(get(closed, kKey, "/status"), "error Serveur injoignable (" + closed + ").");

    // A key holding a control character fails before anything is sent.
    std::size_t before = server.requests().size();
    for (const char* key : {"a\nb", "a\rb", "k\x01", "k\x7f"}) {
        EXPECT_EQ(get(server.url(), key, "/devices"),
                  "error Serveur injoignable (" + server.url() + ").");
    }
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(get(server.url(), "tab\tkey", "/devices"), "error Clé d'API invalide.");
    EXPECT_EQ(server.requests().size(), before + 1);
}

TEST(ApiClient, Tls) {
    standin::Server server(keyed(true));
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(get("https://127.0.0.1:" + port, kKey, "/status"), R"(value {"status":"ok"})");
    EXPECT_EQ(get("localhost:" + port, kKey, "/status"), R"(value {"status":"ok"})");
    // Plain HTTP to a TLS server gets no answer it can read.
    EXPECT_EQ(get("http://127.0.0.1:" + port, kKey, "/status").rfind("error ", 0), 0u);

    // The same certificate on an address it does not name is refused.
    standin::Server other(keyed(true, "127.0.0.2:0"));
    const std::string wrong = "https://127.0.0.2:" + std::to_string(other.port());
    EXPECT_EQ(get(wrong, kKey, "/status"), "error Serveur injoignable (" + wrong + ").");
}

// The settings file and the agent's files live in a private folder per test.
class SettingsTest : public testing::Test {
  protected:
    test::TempDir dir_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().c_str()};
    test::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
    Host host_;
    CommandRunner runner_{2};
    ShellState shell_{host_, runner_};

    void TearDown() override { host_stop(host_); }

    std::string save(const std::string& server, const std::string& key) {
        auto r = run(save_settings(shell_, server, key));
        return r ? serialize_settings(r.value()).dump() : "error " + r.error().text();
    }
    std::string proxy(const std::string& method, const std::string& path, json body = nullptr) {
        return outcome(run(api_request(method, path, std::move(body), 5s)));
    }
    static std::string view(const Result<Settings>& r) {
        return r ? serialize_settings(r.value()).dump() : "error " + r.error().text();
    }
};

TEST_F(SettingsTest, SaveSettings) {
    standin::Server server(keyed());
    ASSERT_TRUE(write_settings_file(stored("", "", "both", true)));

    EXPECT_EQ(save(server.url(), "  "), "error Saisis la clé du contrôleur.");
    EXPECT_EQ(save("ftp://x", "  "),
              "error L'adresse doit commencer par https:// (ou http:// "
              "sur un réseau local).");
    EXPECT_EQ(
        save(" " + server.url() + "/api/remote/ ", " " + std::string(kKey) + " "),
        R"({"server":")" + server.url() + R"(","configured":true,"mode":"both","autostart":true})");
    SettingsFile stored = load_settings_file();
    EXPECT_EQ(stored.key, kKey);
    EXPECT_EQ(test::read_text(settings_path()).find(kKey), std::string::npos);  // sealed

    // A blank key tests and keeps the stored one.
    EXPECT_EQ(save(server.url(), " \t"), R"({"server":")" + server.url() +
                                             R"(","configured":true,"mode":"both",)"
                                             R"("autostart":true})");
    EXPECT_EQ(load_settings_file(), stored);

    // A refused key or an unreachable server writes nothing.
    const std::string before = test::read_text(settings_path());
    EXPECT_EQ(save(server.url(), "wrong"), "error Clé d'API invalide.");
    standin::ReplyScript refused;
    refused.status = 401;
    server.set_reply_script("/api/remote/status", refused);
    EXPECT_EQ(save(server.url(), kKey), "error Clé du contrôleur refusée par le serveur.");
    EXPECT_EQ(test::read_text(settings_path()), before);
}

TEST_F(SettingsTest, ModeChangedDuringASaveSurvivesIt) {
    test::OneShotServer slow(test::http_answer(200, "{}"), /*hold=*/true);
    auto saving = std::async(std::launch::async, [&] { return save(slow.url(), kKey); });
    // The save has read the file and waits for the server: change the mode and the flag now.
    ASSERT_EQ(slow.request().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(set_mode(shell_, "both"));
    slow.release();
    EXPECT_EQ(saving.get(), R"({"server":")" + slow.url() +
                                R"(","configured":true,"mode":"both","autostart":false})");
    SettingsFile stored = load_settings_file();
    EXPECT_EQ(stored.mode, "both");
    EXPECT_EQ(stored.key, kKey);
}

TEST_F(SettingsTest, SetModeStartsAndStopsTheAgent) {
    for (const char* wrong : {"Host", " host", "", "both "}) {
        EXPECT_EQ(view(set_mode(shell_, wrong)), "error Mode inconnu.") << wrong;
    }
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_FALSE(host_is_running(host_));

    EXPECT_EQ(view(set_mode(shell_, "host")),
              R"({"server":"","configured":false,"mode":"host","autostart":false})");
    EXPECT_TRUE(host_is_running(host_));
    EXPECT_EQ(view(set_mode(shell_, "both")),
              R"({"server":"","configured":false,"mode":"both","autostart":false})");
    EXPECT_TRUE(host_is_running(host_));
    EXPECT_EQ(view(set_mode(shell_, "control")),
              R"({"server":"","configured":false,"mode":"control","autostart":false})");
    EXPECT_FALSE(host_is_running(host_));

    // Another process holds the agent: the start fails with its text, the mode stays written.
    auto lock = take_agent_lock(agent_config_path(std::nullopt));
    ASSERT_TRUE(lock);
    EXPECT_EQ(view(set_mode(shell_, "host")), std::string("error ") + kAlreadyRunning);
    EXPECT_EQ(load_settings_file().mode, "host");
    EXPECT_FALSE(host_is_running(host_));
}

// A sealing key that others may read: the key reads as absent, the rest as stored; the commands
// that write change their own member only, and the key comes back once its sealing key is private.
TEST_F(SettingsTest, UnsafeSealingKeyWipesNothing) {
    ASSERT_TRUE(write_settings_file(stored("https://h.example", kKey, "host", false)));
    const std::string sealed = json::parse(test::read_text(settings_path()))["key"];
    fs::permissions(default_protection_key_path(), fs::perms(0644));
    EXPECT_EQ(
        view(settings_view(load_settings_file())),
        R"({"server":"https://h.example","configured":false,"mode":"host","autostart":false})");

    EXPECT_EQ(view(set_mode(shell_, "control")),
              R"({"server":"https://h.example","configured":false,"mode":"control",)"
              R"("autostart":false})");
    EXPECT_EQ(view(set_autostart(shell_, true)),
              R"({"server":"https://h.example","configured":false,"mode":"control",)"
              R"("autostart":true})");
    EXPECT_EQ(save("https://h.example", ""), "error Saisis la clé du contrôleur.");
    EXPECT_EQ(proxy("GET", "/devices"),
              "error Renseigne d'abord le serveur et la clé dans les réglages.");
    const json file = json::parse(test::read_text(settings_path()));
    EXPECT_EQ(file["server"], "https://h.example");
    EXPECT_EQ(file["key"], sealed);

    fs::permissions(default_protection_key_path(), fs::perms(0600));
    EXPECT_EQ(load_settings_file(), stored("https://h.example", kKey, "control", true));
}

TEST_F(SettingsTest, ApiRequest) {
    const std::string not_configured =
        "error Renseigne d'abord le serveur et la clé dans les réglages.";
    EXPECT_EQ(proxy("GET", "/status"), not_configured);
    EXPECT_EQ(proxy("PUT", "/nothing"), not_configured);
    ASSERT_TRUE(write_settings_file(stored("https://h.example", "")));
    EXPECT_EQ(proxy("GET", "/status"), not_configured);

    // An address written by hand is checked again at every call.
    ASSERT_TRUE(write_settings_file(stored("http://h.example", kKey)));
    EXPECT_EQ(proxy("GET", "/status"),
              "error Un serveur sur Internet doit utiliser https:// : la clé ne doit pas circuler "
              "en clair.");

    standin::Server server(keyed());
    ASSERT_TRUE(write_settings_file(stored(server.url(), kKey)));
    EXPECT_EQ(proxy("GET", "/devices"), R"(value {"devices":[]})");
    EXPECT_EQ(proxy("GET", "/devices/register"), "error Appel non autorisé.");
    EXPECT_EQ(proxy("POST", "/pair", {{"code", "000000"}}),
              "error Code d'appairage inconnu ou expiré.");

    // What goes on the wire: POST without a body sends {}, DELETE never sends one.
    struct Case {
        const char* method;
        const char* path;
        json body;
        const char* target;
        const char* sent_body;
    };
    const Case cases[] = {
        {"POST", "/sessions", nullptr, "/api/remote/sessions", "{}"},
        {"POST", "/pair", {{"code", "123456"}}, "/api/remote/pair", R"({"code":"123456"})"},
        {"DELETE", "/sessions/s1", {{"x", 1}}, "/api/remote/sessions/s1", ""},
        {"GET",
         "/ice-servers?session_id=s-1",
         {{"x", 1}},
         "/api/remote/ice-servers?session_id=s-1",
         ""},
    };
    standin::ReplyScript empty_object;
    empty_object.status = 200;
    empty_object.body = "{}";
    for (const auto& c : cases) {
        std::string target = c.target;
        server.set_reply_script(target.substr(0, target.find('?')), empty_object);
        EXPECT_EQ(proxy(c.method, c.path, c.body), "value {}") << c.path;
        auto request = server.requests().back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.body, c.sent_body) << c.method;
        EXPECT_EQ(request.header("content-type").has_value(), std::string(c.method) == "POST");
    }
}

}  // namespace
}  // namespace vz
