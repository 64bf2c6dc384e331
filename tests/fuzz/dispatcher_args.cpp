// The argument object of the page's calls, as the bridge receives its JSON text, read for every
// command of the table.
#include "agent_command_json.hpp"
#include "dispatcher.hpp"
#include "fuzz_check.hpp"

namespace {

using nlohmann::json;

// Whether an argument of that type may hold this value (absent: nullptr).
bool acceptable(vz::ArgType type, const json* value) {
    // Only OptionalJson may be absent. A key present with null is not absent, but is still refused
    // as Text or Flag. For Command the answer comes from read_agent_command itself, so that case
    // tests that read_args agrees with it, not the command's own rules.
    switch (type) {
        case vz::ArgType::Text:
            return value && value->is_string();
        case vz::ArgType::Flag:
            return value && value->is_boolean();
        case vz::ArgType::OptionalJson:
            return true;
        case vz::ArgType::Command:
            return value && vz::read_agent_command(*value).ok();
    }
    return false;
}

}  // namespace

// One object is read against every command of the table. What should be accepted is worked out
// from the argument types first, then read_args must give the same verdict, and on success the
// same values in the table's order.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz;
    const json given = read_call_args(fuzz::as_text(data, size));
    fuzz::check(given.is_object(), "arguments not an object");
    for (const CommandInfo& info : command_table()) {
        bool expected = true;
        for (const ArgInfo& arg : info.args) {
            auto it = given.find(arg.key);
            expected = expected && acceptable(arg.type, it == given.end() ? nullptr : &*it);
        }
        auto args = read_args(info, given);
        fuzz::check(args.ok() == expected, "arguments read against their types", info.name);
        if (!args) {
            fuzz::check(!args.error().text().empty(), "refusal without a text", info.name);
            continue;
        }
        // Has to come before the loop, which indexes values by the positions of info.args.
        fuzz::check(args.value().values.size() == info.args.size(), "argument count", info.name);
        for (std::size_t i = 0; i < info.args.size(); ++i) {
            auto it = given.find(info.args[i].key);
            // An absent argument is expected as null; after a successful read only an OptionalJson
            // can be absent. The conditional gives a temporary, which the reference keeps alive
            // for the rest of the loop body.
            const json& expected_value = it == given.end() ? json(nullptr) : *it;
            fuzz::check(args.value().values[i] == expected_value, "argument changed", info.name);
            if (info.args[i].type == ArgType::Command) {
                fuzz::check(args.value().command.has_value(), "command not read", info.name);
            }
        }
    }
    return 0;
}
