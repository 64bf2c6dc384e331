// The desktop program's Yes/No dialog for session requests: a QMessageBox on the GUI thread.
//
// The agent calls the opener on its own thread. The box is made, shown and closed on the GUI
// thread only, through the gate: the agent's thread touches nothing of Qt. The box is not modal,
// so the GUI thread never waits for the user.
#pragma once

#include "agent/consent.hpp"
#include "gui_gate.hpp"

namespace vz {

// Opens one box per request ("Oui" accepts; "Non", Escape or closing the window refuses) and
// returns at once. Destroying the returned dialog closes its box when the user has not answered;
// its answer then never comes. Once the gate is closed (the program is quitting) the opener gives
// no dialog, and a box still on screen answers nothing.
ConsentDialogOpener qt_consent_dialog(GuiGateRef gate);

}  // namespace vz
