// What the tray shows of the agent: one short French status text, the "stop" item's state, and
// when to bring the window forward for a new consent request.
//
// TrayStatusTracker is owned by the tray's status thread; it holds what the previous pass applied
// so that an unchanged state costs no interface work.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vz {

struct TrayStatus {
    std::string text;
    bool session = false;  // "stop" is enabled exactly while a session exists
    bool operator==(const TrayStatus&) const = default;
};

// The text for an agent state (nothing: no agent runs).
TrayStatus tray_status(const std::optional<nlohmann::json>& state);

// The text as a menu item must be given to show as written: a "&" would mark a keyboard
// accelerator, so each is doubled ("R&D" stays "R&D" on screen).
std::string menu_item_text(std::string_view text);

// The pending consent request's session_id, when the state has one as a text.
std::optional<std::string> consent_request_id(const std::optional<nlohmann::json>& state);

class TrayStatusTracker {
  public:
    struct Pass {
        std::optional<TrayStatus> apply;  // set when the text differs from the last one applied
        bool show_window = false;         // a consent request that the last pass did not have
    };

    Pass next(const std::optional<nlohmann::json>& state);

  private:
    std::string last_text_;  // empty at start, so the first pass always applies its text
    std::optional<std::string> last_consent_;
};

}  // namespace vz
