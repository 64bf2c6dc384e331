#include "permission.hpp"

namespace vz {

std::string_view permission_name(Permission p) {
    switch (p) {
        case Permission::ControlKeyboard:
            return "control_keyboard";
        case Permission::ControlMouse:
            return "control_mouse";
        case Permission::ViewScreen:
            return "view_screen";
    }
    return "";
}

std::optional<Permission> permission_from_name(std::string_view name) {
    for (auto p : {Permission::ControlKeyboard, Permission::ControlMouse, Permission::ViewScreen}) {
        if (permission_name(p) == name) {
            return p;
        }
    }
    return std::nullopt;
}

std::vector<std::string> permission_names(const PermissionSet& set) {
    std::vector<std::string> names;
    for (auto p : set) {
        names.emplace_back(permission_name(p));
    }
    return names;
}

PermissionSet default_permissions() {
    return {Permission::ViewScreen};
}

}  // namespace vz
