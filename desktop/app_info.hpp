// The program's identity, shared by the commands, the window and the tray.
#pragma once

#include "platform/window.hpp"

namespace vz {

inline constexpr const char* kAppVersion = "0.5.2";
// Load-bearing: the agent finds the window by this exact title, so there is one constant for
// both sides.
inline constexpr const char* kAppTitle = kAppWindowTitle;

}  // namespace vz
