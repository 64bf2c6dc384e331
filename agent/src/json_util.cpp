#include "json_util.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vz {

Result<nlohmann::json> parse_json_strict(std::string_view text) {
    using nlohmann::json;
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto check = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            case json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        json value = json::parse(text, check);
        if (duplicate) {
            return Error("clé « " + *duplicate + " » en double");
        }
        return value;
    } catch (const json::exception& e) {
        return Error(e.what());
    }
}

}  // namespace vz
