// The JSON messages of the "control" and "pointer" channels: what the controller sends (input
// events and commands), read strictly, and the replies the agent writes.
//
// Every message is one JSON object whose member "t" names its kind. Replies are compact JSON with
// the members of every object in ascending byte order and floating-point numbers in the shortest
// form that reads back exactly, a whole value with ".0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "network/data_channel.hpp"

namespace vz {

struct SessionContext;

// Incoming messages larger than this are dropped before they are read: the channel's own limit.
inline constexpr std::size_t kMaxIncomingMessage = kMaxChannelMessage;

// Input events. (The kinds carry no member initialisers: a nested type with them is not yet
// default-constructible inside its enclosing class, which the variant needs.)
struct Control {
    // Positions are fractions of the shown screen: 0 left or top, 1 right or bottom.
    struct Move {
        double x;
        double y;
    };
    // Buttons: 0 left, 1 middle, 2 right, 3 back, 4 forward; larger numbers read but are refused.
    struct Down {
        double x;
        double y;
        std::uint8_t button;
    };
    struct Up {
        double x;
        double y;
        std::uint8_t button;
    };
    // Wheel deltas in the controller's pixels; positive dy scrolls down, positive dx right.
    struct Wheel {
        double dx;
        double dy;
    };
    // `code`: the physical key in the browser's KeyboardEvent.code form; `key`: what it typed.
    struct Key {
        bool down;
        std::string code;
        std::string key;
    };

    std::variant<Move, Down, Up, Wheel, Key> kind;
};

// Commands.
struct Message {
    struct Ping {
        std::uint64_t id;
    };
    // Absent members keep their current value.
    struct Stream {
        std::optional<std::uint32_t> fps;
        std::optional<std::uint8_t> quality;
        std::optional<std::uint32_t> width;
    };
    struct Screen {
        std::size_t index;
    };
    struct Clip {
        std::string text;
    };

    std::variant<Ping, Stream, Screen, Clip> kind;
};

// Reads one payload (text or binary alike) as a Control / a Message; nothing when it is not one:
// not a single JSON object, no kind of that union in "t", a required field missing, a known
// member given twice, a field of the wrong type or out of its range. Unknown members are ignored.
std::optional<Control> parse_control(std::string_view payload);
std::optional<Message> parse_message(std::string_view payload);

// Either kind, as a "control" channel carries them.
using Incoming = std::variant<Control, Message>;

// Reads one payload once and gives the Control or the Message its "t" names, on the same terms
// as parse_control and parse_message.
std::optional<Incoming> parse_incoming(std::string_view payload);

// A list of replies, sent in order on "control".
using Replies = std::vector<nlohmann::json>;

// The French reasons of a "denied" reply.
namespace denied {
inline constexpr const char* kUnreadable = "commande illisible";
inline constexpr const char* kPermission = "permission refusée";
inline constexpr const char* kNoInput = "saisie indisponible";
inline constexpr const char* kUnknownButton = "bouton inconnu";
inline constexpr const char* kUnknownKey = "touche non prise en charge";
inline constexpr const char* kUnknownScreen = "écran inconnu";
inline constexpr const char* kNoClipboard = "presse-papiers indisponible";
inline constexpr const char* kClipTooBig = "texte trop gros pour le presse-papiers";
}  // namespace denied

// The one "denied" reply with that reason.
Replies denied_reply(std::string_view reason);

// The "pong" answering a "ping" with this id.
nlohmann::json pong_reply(std::uint64_t id);

// The "info" reply: the screens, the one shown and its size, the granted permissions and the
// features. Lists the screens afresh; takes the settings lock and, when the shown screen is not
// in the list, the input lock, one after the other.
nlohmann::json build_info_message(const SessionContext& ctx);

// A reply as the controller reads it (see the top of this file). Texts keep non-ASCII characters
// as UTF-8; invalid UTF-8 in a text is replaced with U+FFFD.
std::string reply_text(const nlohmann::json& reply);

}  // namespace vz
