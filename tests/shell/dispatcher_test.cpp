#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <thread>

#include "../agent/temp_dir.hpp"
#include "agent/launch.hpp"
#include "dispatcher.hpp"
#include "identity.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the dispatcher as the program does: asynchronous commands on a worker thread.
class DispatcherTest : public testing::Test {
  protected:
    test::TempDir dir_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().c_str()};
    test::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
    Host host_;
    std::vector<std::thread> workers_;
    ShellState shell_{host_, [this](std::function<void()> task) {
                          workers_.emplace_back([this, task = std::move(task)] { task(); });
                      }};

    void TearDown() override {
        for (auto& w : workers_) {
            w.join();
        }
        host_stop(host_);
    }

    // The one answer of a call; fails the test when the call is not answered exactly once.
    Answer call(std::string_view name, const json& args = json::object()) {
        auto answers = std::make_shared<std::vector<Answer>>();
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        bool known = invoke_handler(shell_, name, args, [answers, done](Answer a) {
            answers->push_back(std::move(a));
            done->set_value();
        });
        if (!known) {
            return Error("<not found>");
        }
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
        for (auto& w : workers_) {
            w.join();
        }
        workers_.clear();
        EXPECT_EQ(answers->size(), 1u) << name;
        return answers->empty() ? Answer(Error("<no answer>")) : std::move(answers->front());
    }
};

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
        {"set_autostart", R"({"enabled": true})",
         "error La commande « set_autostart » n'est pas disponible dans cette version."},
        {"save_capture", R"({"pngBase64": 5})",
         "error Commande « save_capture » : l'argument « pngBase64 » doit être un texte, reçu un "
         "nombre."},
        {"save_capture", R"({"pngBase64": "iVBOR"})",
         "error Commande « save_capture » : argument « device » manquant."},
        {"save_settings", R"({"key": "k"})",
         "error Commande « save_settings » : argument « server » manquant."},
        {"save_settings", R"({"server": "s", "key": "k"})",
         "error La commande « save_settings » n'est pas disponible dans cette version."},
        {"set_mode", R"({"mode": ["host"]})",
         "error Commande « set_mode » : l'argument « mode » doit être un texte, reçu un tableau."},
        {"api_request", R"({"method": "GET"})",
         "error Commande « api_request » : argument « path » manquant."},
        {"api_request", R"({"method": "GET", "path": "/devices"})",
         "error La commande « api_request » n'est pas disponible dans cette version."},
        {"api_request", R"({"method": "GET", "path": "/devices", "body": null})",
         "error La commande « api_request » n'est pas disponible dans cette version."},
        {"clipboard_write", R"({"text": null})",
         "error Commande « clipboard_write » : l'argument « text » doit être un texte, reçu "
         "null."},
        {"clipboard_read", "{}",
         "error La commande « clipboard_read » n'est pas disponible dans cette version."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(call(c.name, json::parse(c.args))), c.expected)
            << c.name << " " << c.args;
    }
    // Arguments that are not an object read as an empty one.
    EXPECT_EQ(text_of(call("agent_command", json::array({1}))),
              "error Commande « agent_command » : argument « command » manquant.");
}

TEST_F(DispatcherTest, NamesAreExact) {
    ASSERT_EQ(command_table().size(), 13u);
    for (const char* name : {"App_version", "app_version ", " app_version", "app", "", "quit"}) {
        EXPECT_FALSE(invoke_handler(shell_, name, json::object(), [](Answer) { FAIL(); })) << name;
    }
    EXPECT_EQ(unknown_command_text("App_version"), "Commande inconnue : « App_version ».");
}

TEST_F(DispatcherTest, AsynchronousCommandsNeverRunOnTheCallersThread) {
    std::deque<std::function<void()>> queued;
    ShellState deferred{host_, [&](std::function<void()> task) { queued.push_back(task); }};
    int answers = 0;
    for (const auto& info : command_table()) {
        json args = {
            {"server", ""}, {"key", ""}, {"mode", "control"}, {"method", "GET"}, {"path", "/"}};
        int before = answers;
        ASSERT_TRUE(invoke_handler(deferred, info.name, args, [&](Answer) { ++answers; }));
        EXPECT_EQ(answers - before, info.asynchronous ? 0 : 1) << info.name;
    }
    EXPECT_EQ(queued.size(), 5u);  // save_settings, set_mode, api_request, agent_start, agent_stop
    int sync_answers = answers;
    // In queue order: agent_start, then agent_stop.
    for (auto& task : queued) {
        task();
    }
    EXPECT_EQ(answers, sync_answers + 5);
    EXPECT_FALSE(host_is_running(host_));
}

TEST_F(DispatcherTest, AgentStartStateCommandStop) {
    EXPECT_EQ(text_of(call("agent_start")), "value null");
    ASSERT_TRUE(host_is_running(host_));
    auto thread_id = host_.agent->thread.get_id();

    Answer state = call("agent_state");
    ASSERT_TRUE(state);
    const json& s = state.value();
    EXPECT_EQ(s["version"], "1.10.0");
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
    EXPECT_EQ(text_of(call("agent_state")), "value null");
    EXPECT_EQ(text_of(call("agent_stop")), "value null");
}

TEST_F(DispatcherTest, AgentStartFailureIsTheStartText) {
    auto lock = take_agent_lock(agent_config_path(std::nullopt));  // "another process"
    ASSERT_TRUE(lock);
    EXPECT_EQ(text_of(call("agent_start")), std::string("error ") + kAlreadyRunning);
    EXPECT_FALSE(host_is_running(host_));
}

// A run loop that shows a consent request and a session at once and ends on Quit.
asio::awaitable<Status> busy_agent(AgentContext& ctx) {
    ctx.ui->with_status([](AgentStatus& s) {
        s.device_name = "Bureau";
        s.link = "online";
        s.pairing_code = "123456";
        s.pairing_expires_ms = 1700000000000;
        s.consent = ConsentInfo{"s2", {"control_mouse", "view_screen"}, 17};
        s.session = SessionInfo{"s1", {"view_screen"}, 12, "connected"};
        s.events = {{5, "un"}, {6, "deux"}};
    });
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
    host_.agent->result.wait();
    EXPECT_EQ(text_of(call("agent_command", {{"command", {{"type", "new_pairing_code"}}}})),
              "error L'agent ne tourne pas.");
    // Its last state is still there to read.
    EXPECT_EQ(call("agent_state").value()["version"], "1.10.0");
}

}  // namespace
}  // namespace vz
