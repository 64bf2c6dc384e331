/*
 * Checks how read_agent_command turns a parsed JSON value into an AgentCommand or refuses it with
 * a French message. One table drives the test: a row's text goes through json::parse and then the
 * reader, and the outcome is either compared with the expected command or searched for a fragment
 * of the error.
 */
#include <gtest/gtest.h>

#include "agent_command_json.hpp"

namespace vz {
namespace {

using nlohmann::json;

TEST(AgentCommandJson, Table) {
    struct Case {
        const char* text;
        std::optional<AgentCommand> expected;  // nullopt: refused
        const char* error_part = "";
    };
    // A repeated key takes its last value, so mouse true then false gives SetAllow{false, true}.
    // Key order and unknown keys don't matter. Type names are case-sensitive, and a field of the
    // wrong JSON type is refused, not converted.
    const Case cases[] = {
        {R"({"accept": false, "session_id": "s1", "type": "consent"})", cmd::Consent{"s1", false}},
        {R"({"type": "set_allow", "mouse": true, "keyboard": true, "mouse": false})",
         cmd::SetAllow{false, true}},
        {R"({"type": "set_allow", "mouse": true, "keyboard": false, "other": [1]})",
         cmd::SetAllow{true, false}},
        {R"({"type": "stop_session", "session_id": "x"})", cmd::StopSession{}},
        {R"({"type": "new_pairing_code"})", cmd::NewPairingCode{}},
        {R"({"type": "configure", "server": "", "api_key": ""})", cmd::Configure{"", ""}},
        {R"({"type": "configure", "server": " h ", "api_key": " k "})",
         cmd::Configure{" h ", " k "}},
        {"null", std::nullopt, "un objet est attendu"},
        {"3", std::nullopt, "un objet est attendu"},
        {R"("consent")", std::nullopt, "un objet est attendu"},
        {"true", std::nullopt, "un objet est attendu"},
        {R"({"session_id": "s"})", std::nullopt, "« type »"},
        {R"({"type": "quit"})", std::nullopt, "consent, stop_session, set_allow, configure"},
        {R"({"type": "Consent", "session_id": "s", "accept": true})", std::nullopt, "inconnu"},
        {R"({"type": "consent", "session_id": "s"})", std::nullopt, "« accept » manquant"},
        {R"({"type": "consent", "session_id": "s", "accept": "true"})", std::nullopt, "« accept »"},
        {R"({"type": "consent", "session_id": 5, "accept": true})", std::nullopt, "« session_id »"},
        {R"({"type": "set_allow", "mouse": true, "keyboard": null})", std::nullopt, "« keyboard »"},
    };
    for (const auto& c : cases) {
        // json::parse throws on malformed text, so even the rows meant to be refused must hold
        // valid JSON.
        auto result = read_agent_command(json::parse(c.text));
        if (c.expected) {
            ASSERT_TRUE(result) << c.text << ": " << result.error().text();
            EXPECT_EQ(result.value(), *c.expected) << c.text;
        } else {
            ASSERT_FALSE(result) << c.text;
            // A row that left error_part at its empty default would match any message here.
            EXPECT_NE(result.error().text().find(c.error_part), std::string::npos)
                << c.text << ": " << result.error().text();
        }
    }
}

}  // namespace
}  // namespace vz
