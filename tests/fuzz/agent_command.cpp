// The AgentCommand JSON form, as the page sends it within agent_command's arguments.
#include "agent_command_json.hpp"
#include "fuzz_check.hpp"

// Every input that parses goes through read_agent_command. A refusal must carry a text; an
// accepted command is held against the JSON it was read from. Kinds other than Consent, SetAllow
// and Configure get only the checks on Quit and on "type".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz;
    using nlohmann::json;
    json value = json::parse(fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        return 0;
    }
    auto command = read_agent_command(value);
    if (!command) {
        fuzz::check(!command.error().text().empty(), "refusal without a text");
        return 0;
    }
    fuzz::check(!std::holds_alternative<cmd::Quit>(command.value()), "Quit read from the page");
    // The order counts: [] with a key throws on an array or a number, so is_object() has to come
    // first.
    fuzz::check(value.is_object() && value.contains("type") && value["type"].is_string(),
                "a command without a kind");
    // The fields are the ones given, unchanged.
    if (const auto* c = std::get_if<cmd::Consent>(&command.value())) {
        // On this non-const value, [] adds a null for an absent key, so a string or flag made up
        // by the reader compares unequal and fails.
        fuzz::check(value["session_id"] == c->session_id && value["accept"] == c->accept,
                    "consent fields changed");
    } else if (const auto* a = std::get_if<cmd::SetAllow>(&command.value())) {
        fuzz::check(value["mouse"] == a->mouse && value["keyboard"] == a->keyboard,
                    "allow fields changed");
    } else if (const auto* s = std::get_if<cmd::Configure>(&command.value())) {
        fuzz::check(value["server"] == s->server && value["api_key"] == s->api_key,
                    "configure fields changed");
    }
    return 0;
}
