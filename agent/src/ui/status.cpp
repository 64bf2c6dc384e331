#include "ui/status.hpp"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

#include "text.hpp"

namespace vz {

std::uint64_t to_unix_ms(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() {
    return to_unix_ms(std::chrono::system_clock::now());
}

AgentStatus new_agent_status(const std::string& device_id, const std::string& device_name,
                             const std::string& fingerprint, const std::string& server) {
    AgentStatus s;
    s.device_name = device_name;
    s.device_id = device_id;
    s.fingerprint = fingerprint;
    s.server = server;
    s.link = server.empty() ? "setup" : "connecting";
    return s;
}

UiRef ui_shared_new(CommandSender commands, std::uint16_t port, AgentStatus status) {
    if (sodium_init() < 0) {
        throw std::runtime_error("source aléatoire du système indisponible");
    }
    unsigned char bytes[24];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);

    auto ui = std::make_shared<UiShared>();
    ui->token = hex;
    ui->commands = std::move(commands);
    ui->port = port;
    ui->agent_status = std::move(status);
    return ui;
}

void push_event(UiShared& ui, std::string text) {
    std::lock_guard lock(ui.status_mutex);
    auto& events = ui.agent_status.events;
    events.emplace_back(now_ms(), std::move(text));
    if (events.size() > kMaxEvents) {
        events.erase(events.begin());
    }
}

void agent_log(const UiRef& ui, std::string text) {
    print_line(stdout, "[agent] " + text);
    if (ui) {
        push_event(*ui, std::move(text));
    }
}

void set_link(const UiRef& ui, std::string_view state, std::string detail) {
    if (state == "error") {
        print_line(stderr, "[agent] " + detail);
    }
    if (ui) {
        ui->with_status([&](AgentStatus& s) {
            s.link = std::string(state);
            s.link_detail = std::move(detail);
        });
    }
}

void set_link_error(const UiRef& ui, std::string detail) {
    set_link(ui, "error", std::move(detail));
}

UiState ui_state_snapshot(const UiShared& ui) {
    UiState state;
    {
        std::lock_guard lock(ui.status_mutex);
        static_cast<AgentStatus&>(state) = ui.agent_status;
    }
    state.version = kUiStateVersion;
    return state;
}

namespace {

template <class Json>
Json optional_json(const auto& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <class Json>
Json ui_state_json(const UiState& s) {
    Json j;
    j["version"] = s.version;
    j["device_name"] = s.device_name;
    j["device_id"] = s.device_id;
    j["fingerprint"] = s.fingerprint;
    j["server"] = s.server;
    j["link"] = s.link;
    j["link_detail"] = s.link_detail;
    j["pairing_code"] = optional_json<Json>(s.pairing_code);
    j["pairing_expires_ms"] = optional_json<Json>(s.pairing_expires_ms);
    j["allow_mouse"] = s.allow_mouse;
    j["allow_keyboard"] = s.allow_keyboard;
    if (s.consent) {
        Json c;
        c["session_id"] = s.consent->session_id;
        c["permissions"] = s.consent->permissions;
        c["since_ms"] = s.consent->since_ms;
        j["consent"] = std::move(c);
    } else {
        j["consent"] = nullptr;
    }
    if (s.session) {
        Json c;
        c["session_id"] = s.session->session_id;
        c["permissions"] = s.session->permissions;
        c["since_ms"] = s.session->since_ms;
        c["state"] = s.session->state;
        j["session"] = std::move(c);
    } else {
        j["session"] = nullptr;
    }
    Json events = Json::array();
    for (const auto& [ms, text] : s.events) {
        events.push_back(Json::array({ms, text}));
    }
    j["events"] = std::move(events);
    return j;
}

}  // namespace

nlohmann::ordered_json ui_state_json_ordered(const UiState& state) {
    return ui_state_json<nlohmann::ordered_json>(state);
}

nlohmann::json ui_state_json_sorted(const UiState& state) {
    return ui_state_json<nlohmann::json>(state);
}

bool push_agent_command(const CommandSender& sender, AgentCommand command) {
    return sender.send(std::move(command));
}

bool push_agent_command(const UiShared& ui, AgentCommand command) {
    return push_agent_command(ui.commands, std::move(command));
}

}  // namespace vz
