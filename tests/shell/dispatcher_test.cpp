/*
 * Calls the desktop program's commands by name through invoke_handler and compares their answers
 * as text. The fixture builds a shell over a host and a two-thread runner, with its configuration
 * and data folders inside a temporary directory, so settings and agent files stay within each
 * test. start gives a future for an answer and the thread it came from, call waits for it, and
 * text_of turns a value or an error into one string. On top of these, the tests check argument
 * errors, threads, hung servers and the agent's life from start to stop. Two tests start the host
 * directly with a run loop of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "../agent/temp_dir.hpp"
#include "agent/launch.hpp"
#include "dispatcher.hpp"
#include "http_fixtures.hpp"
#include "identity.hpp"
#include "settings_file.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the dispatcher as the program does: asynchronous commands on the runner's threads.
class DispatcherTest : public testing::Test {
  protected:
    // Declared first because the two environment overrides build their values from its path, and
    // destroyed last because members go in reverse order.
    test::TempDir dir_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().c_str()};
    test::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
    Host host_;
    // Two threads are few enough that calls which each held one while waiting would soon block the
    // rest, as AHungCallHoldsUpNothing checks.
    CommandRunner runner_{2};
    ShellState shell_{host_, runner_};

    // Stops an agent that a test left running while the temporary folder and the environment
    // overrides are still in place.
    void TearDown() override { host_stop(host_); }

    // Starts a call; the future holds its one answer and the thread that gave it.
    std::future<std::pair<Answer, std::thread::id>> start(std::string_view name,
                                                          const json& args = json::object()) {
        // Shared with the callback, because an answer may come after start has returned, or even
        // after call has given up and dropped the future.
        auto answered = std::make_shared<std::promise<std::pair<Answer, std::thread::id>>>();
        auto future = answered->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        bool known = invoke_handler(shell_, name, args, [answered, count](Answer a) {
            // Counted before the promise is set, since setting a promise twice throws: the failure
            // is then recorded with its reason first.
            EXPECT_EQ(++*count, 1) << "answered twice";
            answered->set_value({std::move(a), std::this_thread::get_id()});
        });
        // For an unknown name the answer is given here, so that a caller waiting on the future
        // gets a readable error and not a timeout.
        if (!known) {
            answered->set_value({Error("<not found>"), std::this_thread::get_id()});
        }
        return future;
    }

    // The one answer of a call.
    Answer call(std::string_view name, const json& args = json::object()) {
        auto future = start(name, args);
        if (future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << name << " not answered";
            return Error("<no answer>");
        }
        return future.get().first;
    }
};

// The dump keeps JSON quoting, so a text and a null stay apart: the version reads as value "0.5.2"
// with its quotes, an empty answer as value null.
std::string text_of(const Answer& a) {
    return a ? "value " + a.value().dump() : "error " + a.error().text();
}

TEST_F(DispatcherTest, ArgumentReadingAndAnswersTable) {
    struct Case {
        const char* name;
        const char* args;
        std::string expected;  // "value <json>" or "error <text>"
    };
    const std::string missing = "error Commande « ";
    // An argument that is null is not the same as one left out: {"command": null} is an invalid
    // value, {} a missing one, yet a null body passes. Unknown arguments such as x are ignored.
    // The first bad argument decides the error: {"pngBase64": 5} also lacks device, but only the
    // wrong type is reported. Reading comes before meaning, so "HOST" is a valid text and fails as
    // a mode, while ["host"] fails as a text.
    const Case cases[] = {
        {"app_version", "{}", "value \"0.5.2\""},
        {"app_version", R"({"x": 1, "command": null})", "value \"0.5.2\""},
        {"load_settings", "{}",
         R"(value {"server":"","configured":false,"mode":"control","autostart":false})"},
        {"agent_state", "{}", "value null"},
        {"agent_stop", "{}", "value null"},
        {"agent_command", R"({"command": {"type": "stop_session"}})",
         "error L'agent ne tourne pas."},
        {"agent_command", "{}",
         "error Commande « agent_command » : argument « command » manquant."},
        {"agent_command", R"({"command": null})",
         "error Commande « agent_command » : l'argument « command » est invalide : un objet est "
         "attendu, reçu null."},
        {"agent_command", R"({"command": {"type": "quit"}})",
         "error Commande « agent_command » : l'argument « command » est invalide : type de "
         "commande inconnu « quit » (attendu : consent, stop_session, set_allow, configure, "
         "new_pairing_code)."},
        {"set_autostart", R"({"enabled": "true"})",
         "error Commande « set_autostart » : l'argument « enabled » doit être true ou false, reçu "
         "un texte."},
        {"save_capture", R"({"pngBase64": 5})",
         "error Commande « save_capture » : l'argument « pngBase64 » doit être un texte, reçu un "
         "nombre."},
        {"save_capture", R"({"pngBase64": "iVBOR"})",
         "error Commande « save_capture » : argument « device » manquant."},
        {"save_settings", R"({"key": "k"})",
         "error Commande « save_settings » : argument « server » manquant."},
        {"save_settings", R"({"server": "s", "key": ""})", "error Saisis la clé du contrôleur."},
        {"set_mode", R"({"mode": "HOST"})", "error Mode inconnu."},
        {"set_mode", R"({"mode": ["host"]})",
         "error Commande « set_mode » : l'argument « mode » doit être un texte, reçu un tableau."},
        {"api_request", R"({"method": "GET"})",
         "error Commande « api_request » : argument « path » manquant."},
        {"api_request", R"({"method": "GET", "path": "/devices"})",
         "error Renseigne d'abord le serveur et la clé dans les réglages."},
        {"api_request", R"({"method": "GET", "path": "/devices", "body": null})",
         "error Renseigne d'abord le serveur et la clé dans les réglages."},
        {"clipboard_write", R"({"text": null})",
         "error Commande « clipboard_write » : l'argument « text » doit être un texte, reçu "
         "null."},
        // Without a clipboard (this test has no display).
        {"clipboard_read", "{}", "value null"},
        {"clipboard_write", R"({"text": ""})", "error Presse-papiers indisponible."},
        {"save_capture", R"({"pngBase64": "iVBORw0KGgo", "device": "PC"})",
         "error Capture illisible."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(call(c.name, json::parse(c.args))), c.expected)
            << c.name << " " << c.args;
    }
    // Arguments that are not an object read as an empty one.
    EXPECT_EQ(text_of(call("agent_command", json::array({1}))),
              "error Commande « agent_command » : argument « command » manquant.");
}

TEST_F(DispatcherTest, SaveCaptureWritesIntoThePicturesFolder) {
    // With HOME in the temporary folder and no pictures folder named by the environment, the
    // capture has to land in Pictures under HOME.
    test::ScopedEnv home("HOME", dir_.path().c_str());
    test::ScopedEnv pictures("XDG_PICTURES_DIR", nullptr);
    // The space and line break around the data are accepted and leave no trace in the file. The
    // same data without its final = is refused in the table above.
    Answer saved = call("save_capture", {{"pngBase64", " iVBORw0KGgo=\n"}, {"device", "PC Salon"}});
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(saved.value().is_string());
    fs::path path = saved.value().get<std::string>();
    EXPECT_EQ(path.parent_path(), dir_.path() / "Pictures");
    // The space in "PC Salon" becomes an underscore in the file name. What follows the prefix is
    // left unchecked.
    EXPECT_TRUE(path.filename().string().starts_with("VELMORA-Zivaze-PC_Salon-")) << path;
    EXPECT_EQ(test::read_text(path), "\x89PNG\r\n\x1a\n");
}

TEST_F(DispatcherTest, NamesAreExact) {
    // Fixes the size of the table, so adding or removing a command means revisiting this test and
    // the count of asynchronous ones below.
    ASSERT_EQ(command_table().size(), 13u);
    // Lookup ignores neither case nor surrounding spaces, and a prefix such as "app" does not
    // match. For an unknown name the callback must not be called at all; the false result is the
    // only sign.
    for (const char* name : {"App_version", "app_version ", " app_version", "app", "", "quit"}) {
        EXPECT_FALSE(invoke_handler(shell_, name, json::object(), [](Answer) { FAIL(); })) << name;
    }
    EXPECT_EQ(unknown_command_text("App_version"), "Commande inconnue : « App_version ».");
}

TEST_F(DispatcherTest, AsynchronousCommandsNeverRunOnTheCallersThread) {
    // One object holds the arguments of all the commands, which works because a command ignores
    // those it does not know. Whether a call succeeds does not matter here, only which thread
    // answers.
    json args = {{"server", ""},      {"key", ""},
                 {"mode", "control"}, {"method", "GET"},
                 {"path", "/"},       {"enabled", false},
                 {"text", ""},        {"pngBase64", ""},
                 {"device", ""},      {"command", {{"type", "stop_session"}}}};
    int asynchronous = 0;
    for (const auto& info : command_table()) {
        auto answer = start(info.name, args);
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << info.name;
        // Checked in both directions: a synchronous command must answer on the calling thread, an
        // asynchronous one must not.
        bool here = answer.get().second == std::this_thread::get_id();
        EXPECT_EQ(here, !info.asynchronous()) << info.name;
        asynchronous += info.asynchronous();
    }
    // save_settings, set_mode, api_request, agent_start, agent_stop, and the clipboard's two
    EXPECT_EQ(asynchronous, 7);
    // The loop went through agent_start as well, so this makes sure that no agent is left behind.
    EXPECT_FALSE(host_is_running(host_));
}

// A call to a server that never answers holds no thread that another command needs.
TEST_F(DispatcherTest, AHungCallHoldsUpNothing) {
    // Connections to it are completed by the kernel but never accepted, so a client connects and
    // then waits for an answer that does not come.
    test::Listener silent;
    SettingsFile settings;
    settings.server = silent.url();
    settings.key = "k";
    // Gives api_request a server and a key to work with; without them it fails at once and would
    // not hang.
    ASSERT_TRUE(write_settings_file(settings));
    std::vector<std::future<std::pair<Answer, std::thread::id>>> hung;
    // Sixteen waiting calls against two runner threads. The empty key in save_settings is not
    // refused here, because a key is already stored.
    for (int i = 0; i < 8; ++i) {
        hung.push_back(start("api_request", {{"method", "GET"}, {"path", "/devices"}}));
        hung.push_back(start("save_settings", {{"server", silent.url()}, {"key", ""}}));
    }
    EXPECT_EQ(text_of(call("agent_start")), "value null");
    // The answer still shows the stored settings, as the hanging save_settings calls have not
    // changed them. After the switch to control no agent runs, although agent_start has just
    // answered.
    EXPECT_EQ(text_of(call("set_mode", {{"mode", "control"}})),
              R"(value {"server":")" + silent.url() +
                  R"(","configured":true,"mode":"control","autostart":false})");
    EXPECT_FALSE(host_is_running(host_));
    EXPECT_EQ(text_of(call("agent_stop")), "value null");
    EXPECT_EQ(text_of(call("app_version")), "value \"0.5.2\"");
    for (auto& call : hung) {
        // A wait of zero only looks: all the calls are still pending, so the commands above were
        // answered during the hang and not after it.
        EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
    }
    // Closing the server's queue resets the waiting connections: every call ends.
    silent.close();
    for (auto& call : hung) {
        // Asserted before get, which would otherwise block without limit on a call that never
        // ends. In this loop call is the future, hiding the fixture's method.
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(text_of(call.get().first), "error Serveur injoignable (" + silent.url() + ").");
    }
}

TEST_F(DispatcherTest, AgentStartStateCommandStop) {
    EXPECT_EQ(text_of(call("agent_start")), "value null");
    ASSERT_TRUE(host_is_running(host_));
    // Kept to tell a running agent from a new one: the second agent_start must leave the same
    // thread in place.
    auto thread_id = host_.agent->thread.get_id();

    Answer state = call("agent_state");
    ASSERT_TRUE(state);
    // A reference into state, which therefore has to stay alive for the checks below.
    const json& s = state.value();
    EXPECT_EQ(s["version"], "1.10.0");
    // Without a server in the settings the agent runs but waits in "setup", with no pairing code,
    // consent request or session.
    EXPECT_EQ(s["link"], "setup");
    EXPECT_EQ(s["server"], "");
    EXPECT_TRUE(s["pairing_code"].is_null());
    EXPECT_TRUE(s["pairing_expires_ms"].is_null());
    EXPECT_TRUE(s["consent"].is_null());
    EXPECT_TRUE(s["session"].is_null());
    EXPECT_TRUE(s["events"].is_array());

    EXPECT_EQ(text_of(call("agent_start")), "value null");  // the same agent goes on
    EXPECT_EQ(host_.agent->thread.get_id(), thread_id);
    EXPECT_EQ(
        text_of(call("agent_command",
                     {{"command", {{"type", "set_allow"}, {"mouse", true}, {"keyboard", false}}}})),
        "value null");
    EXPECT_EQ(text_of(call("agent_stop")), "value null");
    EXPECT_FALSE(host_is_running(host_));
    // After an explicit stop the state is null, and stopping again is no error. An agent whose
    // loop ended by itself keeps its last state, as the last test shows.
    EXPECT_EQ(text_of(call("agent_state")), "value null");
    EXPECT_EQ(text_of(call("agent_stop")), "value null");
}

TEST_F(DispatcherTest, AgentStartFailureIsTheStartText) {
    // The lock lasts as long as this object, so it has to stay in scope during agent_start. It is
    // taken on the default configuration path, which lies in the temporary folder.
    auto lock = take_agent_lock(agent_config_path(std::nullopt));  // "another process"
    ASSERT_TRUE(lock);
    EXPECT_EQ(text_of(call("agent_start")), std::string("error ") + kAlreadyRunning);
    EXPECT_FALSE(host_is_running(host_));
}

// A run loop that shows a consent request and a session at once and ends on Quit.
asio::awaitable<Status> busy_agent(AgentContext& ctx) {
    // Fills the optional parts of the status, so that the sorted-keys test sees the nested objects
    // and lists with content.
    ctx.ui->with_status([](AgentStatus& s) {
        s.device_name = "Bureau";
        s.link = "online";
        s.pairing_code = "123456";
        s.pairing_expires_ms = 1700000000000;
        s.consent = ConsentInfo{"s2", {"control_mouse", "view_screen"}, 17};
        s.session = SessionInfo{"s1", {"view_screen"}, 12, "connected"};
        s.events = {{5, "un"}, {6, "deux"}};
    });
    // Commands other than Quit are read and dropped, and the status stays as written above.
    // Without the way out on Quit, stopping the host in TearDown would have nothing to end this
    // loop.
    for (;;) {
        auto command = co_await ctx.commands.async_receive(asio::use_awaitable);
        if (!command || std::holds_alternative<cmd::Quit>(*command)) {
            co_return ok();
        }
    }
}

TEST_F(DispatcherTest, AgentStateListsKeysSortedAtEveryLevel) {
    ASSERT_TRUE(host_start_with(host_, {}, busy_agent));
    // The loop writes its status on its own thread: wait for it.
    for (int i = 0; i < 500 && ui_state_snapshot(*host_.agent->ui).link != "online"; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    Answer state = call("agent_state");
    ASSERT_TRUE(state);
    std::string text = state.value().dump();
    // The fingerprint and device id are copied from the answer into the expected text, so the test
    // fixes their place among the keys but not their values.
    std::string fingerprint = state.value()["fingerprint"];
    std::string device_id = state.value()["device_id"];
    EXPECT_EQ(text,
              R"({"allow_keyboard":false,"allow_mouse":false,"consent":{"permissions":)"
              R"(["control_mouse","view_screen"],"session_id":"s2","since_ms":17},"device_id":")" +
                  device_id + R"(","device_name":"Bureau","events":[[5,"un"],[6,"deux"]],)" +
                  R"("fingerprint":")" + fingerprint +
                  R"(","link":"online","link_detail":"","pairing_code":"123456",)"
                  R"("pairing_expires_ms":1700000000000,"server":"","session":{"permissions":)"
                  R"(["view_screen"],"session_id":"s1","since_ms":12,"state":"connected"},)"
                  R"("version":"1.10.0"})");
}

TEST_F(DispatcherTest, CommandAfterTheLoopEndedIsNotSent) {
    AgentRunner ends_at_once = [](AgentContext&) -> asio::awaitable<Status> { co_return ok(); };
    ASSERT_TRUE(host_start_with(host_, {}, ends_at_once));
    // Without this wait the command could arrive while the loop is still ending, and the answer
    // would depend on timing.
    host_.agent->result.wait();
    EXPECT_EQ(text_of(call("agent_command", {{"command", {{"type", "new_pairing_code"}}}})),
              "error L'agent ne tourne pas.");
    // Its last state is still there to read.
    EXPECT_EQ(call("agent_state").value()["version"], "1.10.0");
}

}  // namespace
}  // namespace vz
