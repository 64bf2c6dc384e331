/*
 * Checks the status record that the agent and its interface share: the state it starts with, what
 * log lines and link changes do to it, its JSON forms, and the commands pushed through it. A
 * typical test builds a record with make_ui, acts on it, then reads the outcome through
 * ui_state_snapshot. Printed text is checked by capturing the stream around the call: agent_log
 * writes to standard output, link errors go to standard error. Both also accept a null record, in
 * which case printing is their only effect.
 */
#include <gtest/gtest.h>

#include "ui/status.hpp"

namespace vz {
namespace {

// The receiver dies when this returns, so a record made here suits tests of state and output only;
// the push test keeps its own channel.
UiRef make_ui(std::string server = "") {
    auto [sender, receiver] = make_channel<AgentCommand>();
    return ui_shared_new(sender, 0,
                         new_agent_status("dev_0011223344556677", "Poste", "abcd", server));
}

TEST(Status, NewStatusLinkDependsOnServer) {
    EXPECT_EQ(new_agent_status("d", "n", "f", "").link, "setup");
    EXPECT_EQ(new_agent_status("d", "n", "f", "http://x").link, "connecting");
}

TEST(Status, TokenIs48HexDigitsAndDiffersPerBundle) {
    auto a = make_ui(), b = make_ui();
    EXPECT_EQ(a->token.size(), 48u);
    // Finding no character outside the set means lowercase hex only; 48 such digits carry 24
    // bytes.
    EXPECT_EQ(a->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a->token, b->token);
}

TEST(Status, EventListKeepsTheLastTwelveInOrder) {
    auto ui = make_ui();
    for (int i = 1; i <= 20; ++i) {
        // Reading the capture also ends it, so each turn starts a new one and checks exactly its
        // own line.
        testing::internal::CaptureStdout();
        agent_log(ui, "event " + std::to_string(i));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[agent] event " + std::to_string(i) + "\n");
    }
    auto state = ui_state_snapshot(*ui);
    ASSERT_EQ(state.events.size(), 12u);
    // Twenty events into twelve places drop the oldest eight, so the list now begins at 9.
    EXPECT_EQ(state.events.front().second, "event 9");
    EXPECT_EQ(state.events.back().second, "event 20");
}

TEST(Status, LogAndLinkWithoutUiOnlyPrint) {
    testing::internal::CaptureStdout();
    agent_log(nullptr, "seul");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[agent] seul\n");

    testing::internal::CaptureStderr();
    set_link(nullptr, "error", "");
    // Only the error call prints, even with an empty detail: the expected text is one bare prefix,
    // and "ignored" appears nowhere.
    set_link(nullptr, "online", "ignored");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[agent] \n");
}

TEST(Status, PrintedLinesCarryNoControlCharacters) {
    // Details and log texts may hold a server's words: one call is one line, and no escape
    // sequence reaches the terminal.
    testing::internal::CaptureStdout();
    agent_log(nullptr, "le serveur signale : \x1b[2Jfaux\n[agent] connecté");
    // The escape byte becomes U+FFFD (EF BF BD in UTF-8), which leaves "[2J" as harmless text, and
    // the newline becomes a space, so the forged prefix stays on the same line. The accented
    // letter passes unchanged.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[agent] le serveur signale : \xEF\xBF\xBD[2Jfaux [agent] connecté\n");
    testing::internal::CaptureStderr();
    // The literal is split because a hex escape takes every hex digit that follows: joined, it
    // would be read as \x9b31. The byte 0x9b is the one-byte form of ESC [.
    set_link(nullptr, "error",
             "\x9b"
             "31m");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[agent] \xEF\xBF\xBD"
              "31m\n");
}

TEST(Status, SetLinkReplacesStateAndDetailWithoutEvent) {
    auto ui = make_ui();
    testing::internal::CaptureStderr();
    set_link_error(ui, "refusé");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[agent] refusé\n");
    auto state = ui_state_snapshot(*ui);
    EXPECT_EQ(state.link, "error");
    EXPECT_EQ(state.link_detail, "refusé");
    EXPECT_TRUE(state.events.empty());

    // An empty detail must overwrite the old one, or "refusé" would still show beside an online
    // link.
    set_link(ui, "online", "");
    state = ui_state_snapshot(*ui);
    EXPECT_EQ(state.link, "online");
    EXPECT_EQ(state.link_detail, "");
}

TEST(Status, NowMsBefore1970IsZero) {
    using namespace std::chrono;
    // Five seconds before the epoch would be -5000 ms; the conversion stops at zero instead.
    EXPECT_EQ(to_unix_ms(system_clock::time_point(seconds(-5))), 0u);
    EXPECT_EQ(to_unix_ms(system_clock::time_point(milliseconds(1234))), 1234u);
    EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

TEST(Status, JsonEmptyStateHasEveryKeyWithNulls) {
    auto ui = make_ui();
    auto ordered = ui_state_json_ordered(ui_state_snapshot(*ui));
    // Comparing the whole dump fixes key order too. Unset optional values appear as null rather
    // than being left out, while empty strings stay "" and an empty list stays [].
    EXPECT_EQ(ordered.dump(),
              R"({"version":"1.10.0","device_name":"Poste","device_id":"dev_0011223344556677",)"
              R"("fingerprint":"abcd","server":"","link":"setup","link_detail":"",)"
              R"("pairing_code":null,"pairing_expires_ms":null,"allow_mouse":false,)"
              R"("allow_keyboard":false,"consent":null,"session":null,"events":[]})");
}

TEST(Status, JsonFullStateInBothKeyOrders) {
    UiState s;
    s.version = "1.10.0";
    s.device_name = "P";
    s.link = "online";
    s.pairing_code = "123456";
    s.pairing_expires_ms = 99;
    s.allow_mouse = true;
    s.consent = ConsentInfo{"s1", {"control_mouse", "view_screen"}, 5};
    s.session = SessionInfo{"s2", {"view_screen"}, 6, "connected"};
    s.events = {{7, "a"}, {8, "b"}};

    EXPECT_EQ(ui_state_json_ordered(s).dump(),
              R"({"version":"1.10.0","device_name":"P","device_id":"","fingerprint":"",)"
              R"("server":"","link":"online","link_detail":"","pairing_code":"123456",)"
              R"("pairing_expires_ms":99,"allow_mouse":true,"allow_keyboard":false,)"
              R"("consent":{"session_id":"s1","permissions":["control_mouse","view_screen"],)"
              R"("since_ms":5},"session":{"session_id":"s2","permissions":["view_screen"],)"
              R"("since_ms":6,"state":"connected"},"events":[[7,"a"],[8,"b"]]})");
    // Sorting reaches nested objects: "permissions" now comes before "session_id". Arrays keep
    // their order, since it carries meaning: each event is a [time, text] pair.
    EXPECT_EQ(ui_state_json_sorted(s).dump(),
              R"({"allow_keyboard":false,"allow_mouse":true,)"
              R"("consent":{"permissions":["control_mouse","view_screen"],"session_id":"s1",)"
              R"("since_ms":5},"device_id":"","device_name":"P",)"
              R"("events":[[7,"a"],[8,"b"]],"fingerprint":"","link":"online","link_detail":"",)"
              R"("pairing_code":"123456","pairing_expires_ms":99,"server":"",)"
              R"("session":{"permissions":["view_screen"],"session_id":"s2","since_ms":6,)"
              R"("state":"connected"},"version":"1.10.0"})");
}

TEST(Status, PushCommandFailsOnceTheLoopIsGone) {
    auto [sender, receiver] = make_channel<AgentCommand>();
    auto ui = ui_shared_new(sender, 0, AgentStatus{});
    EXPECT_TRUE(push_agent_command(*ui, cmd::StopSession{}));
    // The command can be taken at once, without running any executor.
    EXPECT_TRUE(std::holds_alternative<cmd::StopSession>(*receiver.try_receive()));
    { auto gone = std::move(receiver); }
    // The receiver was moved into a block that has just closed, so the channel has lost its
    // reader; pushing through the record and through the bare sender must both report it.
    EXPECT_FALSE(push_agent_command(*ui, cmd::Quit{}));
    EXPECT_FALSE(push_agent_command(sender, cmd::Quit{}));
}

}  // namespace
}  // namespace vz
