// What input backends owe the X server, kept on the server itself: the keys and buttons each
// holds down through XTest, the auto-repeat it turned off, the spare keycodes it gave a keysym.
// An agent that dies without letting go (SIGKILL, a crash, a broken connection) leaves its record
// behind, and the next backend that settles the records undoes what it names. For the X11
// backend's own use.
//
// A record is a property of the root window named "_ZIVAZE_INPUT_" and a random token. The
// backend's connection owns the selection of the same name; the server drops that ownership when
// the connection closes, however the process ended. So a record whose selection has no owner is a
// dead backend's, and only such records are undone: another agent alive on the same display (the
// desktop program and the stand-alone agent may both run on one) keeps its keys. What a live
// backend cannot undo itself now (the repeat while another agent holds a key, a spare whose key
// is down) goes into the display's own record, "_ZIVAZE_INPUT_display", which no backend owns:
// whichever backend settles the records next pays it once it can.
//
// Every change of what a backend holds, and every settling, happens under a server grab
// (ServerGrab), with the record written in the same grab: no other agent ever sees a key down
// that the records do not explain, nor settles a record half written.
#pragma once

// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "error.hpp"

#include <X11/Xlib.h>

#include <array>
#include <cstddef>
#include <unordered_map>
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

// Holds the server for the scope: other clients' requests wait until it ends. The ungrab is
// flushed at once.
class ServerGrab {
  public:
    explicit ServerGrab(Display* d);
    ~ServerGrab();
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

  private:
    Display* d_;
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
    // the caller puts it in the same grab as the change it describes.
    void write(const InputDebt& debt);

    // Under a server grab, with this backend's record written: settles the records of the dead
    // (see settle_dead_records). True when a live backend other than this one holds a key.
    bool settle();

    // What the other backends alive on the display hold and have mapped, under a server grab.
    InputDebt held_by_others();

  private:
    Display* d_;
    Atom name_ = None;
    ::Window owner_ = None;
    InputDebt written_;                     // what the server has; empty when there is no record
    std::unordered_map<Atom, bool> known_;  // which root properties are records
};

// The keycodes down now, all keyboards together: one round trip.
std::array<bool, 256> keys_down(Display* d);

// Leaves a debt to the display: it goes into the one record that no backend owns, paid by the
// next settling that can. Under the caller's grab.
void leave_to_display(Display* d, const InputDebt& debt);

// Undoes what the records of dead backends on this display name, as far as the live ones let it:
// releases their keys and buttons, except those that a live record names; gives their spare
// keycodes back the empty mapping, unless a new layout took them over, a live record names them
// or their key is down (a live agent found the character there and holds it); turns the
// auto-repeat back on where they had turned it off, once no live backend holds a key. Removes
// each record once nothing of it is left, else keeps what is. Grabs the server meanwhile, so that
// two agents opening at once do not both act on one record. Needs XTest.
void settle_dead_records(Display* d);

}  // namespace vz::x11
