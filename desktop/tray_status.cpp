/*
 * Turns the agent's JSON state into what the tray displays. tray_status and consent_request_id are
 * pure readers that tolerate missing or mistyped members, and TrayStatusTracker::next compares
 * their results with the previous pass to decide what has to be done.
 */
#include "tray_status.hpp"

#include "app_info.hpp"

namespace vz {

using nlohmann::json;

namespace {

bool member_is_object(const json& state, const char* key) {
    auto it = state.find(key);
    return it != state.end() && it->is_object();
}

}  // namespace

// The order of the tests is the priority: session, then consent, then link. With device_name "PC",
// a null session, a consent object and link "online", the result is "PC : demande de contrôle"
// with session false, since null is not an object.
TrayStatus tray_status(const std::optional<json>& state) {
    if (!state || !state->is_object()) {
        return {kAppTitle, false};
    }
    std::string name = "Cet appareil";
    if (auto it = state->find("device_name"); it != state->end() && it->is_string()) {
        name = it->get<std::string>();
    }
    if (member_is_object(*state, "session")) {
        return {name + " : contrôlé à distance", true};
    }
    if (member_is_object(*state, "consent")) {
        return {name + " : demande de contrôle", false};
    }
    if (auto it = state->find("link"); it != state->end() && *it == "online") {
        return {name + " : disponible", false};
    }
    return {name + " : connexion\u2026", false};
}

std::string menu_item_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '&') {
            out += '&';
        }
    }
    return out;
}

std::optional<std::string> consent_request_id(const std::optional<json>& state) {
    if (!state || !state->is_object() || !member_is_object(*state, "consent")) {
        return std::nullopt;
    }
    // Indexing a const json with an absent key is undefined, so the member check above has to come
    // first.
    const json& consent = (*state)["consent"];
    auto it = consent.find("session_id");
    if (it == consent.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

TrayStatusTracker::Pass TrayStatusTracker::next(const std::optional<json>& state) {
    Pass pass;
    TrayStatus status = tray_status(state);
    // Comparing the text is enough: the session text has an ending no other status shares, so the
    // flag cannot change alone.
    if (status.text != last_text_) {
        last_text_ = status.text;
        pass.apply = std::move(status);
    }
    auto consent = consent_request_id(state);
    pass.show_window = consent && consent != last_consent_;
    // Stored even when empty, so ids A, A, none, A give show_window true, false, false, true.
    last_consent_ = std::move(consent);
    return pass;
}

}  // namespace vz
