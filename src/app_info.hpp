// The program's identity, shared by the commands, the window and the tray.
#pragma once

namespace vz {

inline constexpr const char* kAppVersion = "0.5.2";
// Load-bearing: the agent finds the window by this exact title.
inline constexpr const char* kAppTitle = "VELMORA Zivaze";

}  // namespace vz
