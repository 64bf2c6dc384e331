// Session permissions. The enumerators follow the byte order of their wire names, so a
// std::set<Permission> lists them in the order in which they are always written.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

enum class Permission { ControlKeyboard, ControlMouse, ViewScreen };

using PermissionSet = std::set<Permission>;

std::string_view permission_name(Permission p);
std::optional<Permission> permission_from_name(std::string_view name);
std::vector<std::string> permission_names(const PermissionSet& set);

// A new set holding view_screen only.
PermissionSet default_permissions();

}  // namespace vz
