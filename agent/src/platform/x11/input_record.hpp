// What an input backend owes the X server, kept on the server itself: the keys and buttons it
// holds down through XTest, the auto-repeat it turned off, the spare keycodes it gave a keysym.
// An agent that dies without letting go (SIGKILL, a crash, a broken connection) leaves its record
// behind, and the next backend that opens on the display undoes what it names. For the X11
// backend's own use.
//
// A record is a property of the root window named "_ZIVAZE_INPUT_" and a random token. The
// backend's connection owns the selection of the same name; the server drops that ownership when
// the connection closes, however the process ended. So a record whose selection has no owner is a
// dead backend's, and only such records are undone: another agent alive on the same display (the
// desktop program and the stand-alone agent may both run on one) keeps its keys.
#pragma once

// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "error.hpp"

#include <X11/Xlib.h>

#include <cstddef>
#include <vector>

namespace vz::x11 {

struct InputDebt {
    struct Spare {
        int keycode = 0;
        unsigned long keysym = 0;  // what we put there; the keycode had no symbols before

        bool operator==(const Spare&) const = default;
    };

    std::vector<int> keys;          // keycodes down through XTest
    std::vector<unsigned> buttons;  // buttons down through XTest
    bool repeat_was_on = false;     // we turned the server's auto-repeat off, and it was on
    std::vector<Spare> spares;

    bool empty() const {
        return keys.empty() && buttons.empty() && !repeat_was_on && spares.empty();
    }
    bool operator==(const InputDebt&) const = default;
};

// One backend's record. Made and used on the backend's own connection.
class InputRecord {
  public:
    // Takes the selection that tells other agents this backend is alive: one round trip.
    explicit InputRecord(Display* d);
    // Removes the record (queued: the display's close sends it).
    ~InputRecord();
    InputRecord(const InputRecord&) = delete;
    InputRecord& operator=(const InputRecord&) = delete;

    // Replaces the record with what is owed now, or removes it when nothing is. Queued, not sent:
    // the caller puts it in the same flush as the change it describes, so that no kill can come
    // between the two.
    void write(const InputDebt& debt);

  private:
    Display* d_;
    Atom name_ = None;
    ::Window owner_ = None;
    InputDebt written_;  // what the server has; empty when there is no record
};

// Undoes the records of dead backends on this display: releases their keys and buttons, except
// those that a live record names; gives their spare keycodes back the empty mapping, unless a new
// layout took them over or a live record names them; turns the auto-repeat back on where they
// had turned it off; then removes them. The server is grabbed meanwhile, so that two agents
// opening at once do not both act on one record. Needs XTest.
void settle_dead_records(Display* d);

}  // namespace vz::x11
