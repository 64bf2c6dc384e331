// The stand-alone agent's Yes/No dialog: zenity, started without a shell.
#pragma once

#include <string>

#include "agent/consent.hpp"

namespace vz {

// Opens `<program> --question --no-markup --ok-label=Oui --cancel-label=Non --title <caption>
// --text <text>` for each request,
// looked up in PATH when `program` has no "/". It gives no dialog (null) when there is no
// display (DISPLAY and WAYLAND_DISPLAY unset or empty) or the program cannot be started. The exit
// status 0 is a Yes, anything else a No; a dialog closed by the agent answers nothing.
ConsentDialogOpener zenity_consent_dialog(std::string program = "zenity");

}  // namespace vz
