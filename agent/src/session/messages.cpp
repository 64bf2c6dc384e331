/*
 * Turns channel payloads into typed Control and Message values, and session state into reply text.
 * A payload is parsed once by read_kind, which also takes out "t"; control_of or message_of then
 * matches that name and pulls the members through a FieldReader, whose fault flag decides whether
 * the whole value is dropped. In the other direction the builders return plain json values, and
 * reply_text serialises them with its own writer. Nothing is kept between calls.
 */
#include "session/messages.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "json_util.hpp"
#include "permission.hpp"
#include "session/session_context.hpp"

namespace vz {

namespace {

using nlohmann::json;

// A received object with the names of its members that were given more than once (the parsed
// value keeps only the last of them).
struct Members {
    json object;
    std::set<std::string, std::less<>> repeated;
};

// Messages are flat objects; one more level leaves room for a list or an object in a member that
// the kind does not know.
constexpr std::size_t kMaxDepth = 2;

std::optional<Members> read_members(std::string_view payload) {
    auto doc =
        read_json(payload, {.max_depth = kMaxDepth, .duplicates = JsonRules::Duplicates::Report});
    if (!doc || !doc->value.is_object()) {
        return std::nullopt;
    }
    Members m;
    m.object = std::move(doc->value);
    // {"t":"ping","id":1,"id":2} leaves id 2 in the object and "id" in `repeated`. Duplicates
    // inside a nested object are passed over, since no kind reads members there.
    for (auto& repeated : doc->duplicates) {
        if (repeated.object.empty()) {
            m.repeated.insert(std::move(repeated.key));
        }
    }
    return m;
}

// Reads the members of one kind; any fault clears ok() and the caller drops the whole message.
class FieldReader {
  public:
    // Keeps a reference only, so the Members must outlive the reader.
    explicit FieldReader(const Members& m) : m_(m) {}

    bool ok() const { return ok_; }

    double number(std::string_view name) {
        const json* v = required(name);
        // Integers count as numbers too: "x":1 reads as 1.0.
        if (!v || !v->is_number()) {
            return fail<double>();
        }
        return v->get<double>();
    }

    template <class U>
    U unsigned_int(std::string_view name) {
        // The zero given on a fault is only a placeholder: ok() is false by then, so it never
        // leaves in a result.
        return read_unsigned<U>(required(name)).value_or(U{});
    }

    // Missing or null: absent.
    template <class U>
    std::optional<U> optional_unsigned(std::string_view name) {
        const json* v = find(name);
        // A repeated member also arrives here as null, but find has already cleared ok_, so it
        // drops the message and does not pass for an absent one.
        if (!v || v->is_null()) {
            return std::nullopt;
        }
        return read_unsigned<U>(v);
    }

    bool boolean(std::string_view name) {
        const json* v = required(name);
        if (!v || !v->is_boolean()) {
            return fail<bool>();
        }
        return v->get<bool>();
    }

    std::string text(std::string_view name) {
        const json* v = required(name);
        if (!v || !v->is_string()) {
            return fail<std::string>();
        }
        return v->get<std::string>();
    }

  private:
    template <class T>
    T fail() {
        // Nothing sets the flag back to true, so a caller can read all members in a row and test
        // ok() once at the end.
        ok_ = false;
        return T{};
    }

    // The member, or null when it is missing; a repeated member fails the read.
    const json* find(std::string_view name) {
        // Tested before the lookup, because the object would offer the last of the repeated values
        // as if it were the only one.
        if (m_.repeated.contains(name)) {
            ok_ = false;
            return nullptr;
        }
        auto it = m_.object.find(name);
        // Points into the parsed object; nothing is copied until a typed read takes the value.
        return it == m_.object.end() ? nullptr : &*it;
    }

    const json* required(std::string_view name) {
        const json* v = find(name);
        if (!v) {
            ok_ = false;
        }
        return v;
    }

    // Integers only: no fraction, no exponent, not negative, within U.
    template <class U>
    std::optional<U> read_unsigned(const json* v) {
        // The parser stores only non-negative whole literals as unsigned, so -1 and 3.0 both fail
        // here. The range is compared at 64 bits, before the cast: for a std::uint8_t 255 passes,
        // while 256 fails where a bare cast would have made it 0.
        if (!v || !v->is_number_unsigned() ||
            v->get<std::uint64_t>() > std::numeric_limits<U>::max()) {
            ok_ = false;
            return std::nullopt;
        }
        return static_cast<U>(v->get<std::uint64_t>());
    }

    const Members& m_;
    bool ok_ = true;
};

// The wire name in "t": present once and a text.
std::optional<std::string> kind_of(const Members& m) {
    // With two "t" members the kind would depend on which one the parser kept, so the payload has
    // no kind.
    if (m.repeated.contains("t")) {
        return std::nullopt;
    }
    auto it = m.object.find("t");
    if (it == m.object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Appends one number so that it still reads as floating point: 0.5 gives "0.5", 3 gives "3.0" and
// 1e20 gives "1e+20".
void write_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";  // JSON has no such numbers
        return;
    }
    // The limits on the plain form also bound its length: at most 16 digits before the point, or a
    // few zeros after it ahead of the significant digits. That is why 64 characters are enough and
    // the result's error code is not looked at.
    char buf[64];
    // Plain digits across the range our replies use; shortest scientific form beyond it.
    const double magnitude = std::fabs(v);
    // Zero lies below the lower limit and needs its own test.
    const bool plain = magnitude == 0 || (magnitude >= 1e-7 && magnitude < 1e16);
    auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                   : std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero; the length comes from the end pointer it returns.
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

void write_string(std::string& out, const std::string& s) {
    // The library does the quoting and escaping. Its default error handler would throw on invalid
    // UTF-8 instead of replacing it.
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Recurses through objects and arrays, appending to one string, so that floats at any depth go
// through write_double and texts through write_string.
void write_value(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            // nlohmann's objects are std::maps: their members come in ascending byte order.
            for (const auto& [name, item] : v.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                write_string(out, name);
                out += ':';
                write_value(out, item);
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) {
                    out += ',';
                }
                first = false;
                write_value(out, item);
            }
            out += ']';
            break;
        }
        case json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case json::value_t::number_float:
            write_double(out, v.get<double>());
            break;
        default:
            // Integers, booleans and null need no special form, so the library's own text serves.
            out += v.dump();
            break;
    }
}

json screen_json(const Screen& s) {
    return json{{"height", s.height}, {"index", s.index}, {"name", s.name}, {"primary", s.primary},
                {"width", s.width},   {"x", s.x},         {"y", s.y}};
}

// The Control of this kind; nothing for another kind or a faulty member.
std::optional<Control> control_of(const Members& m, std::string_view kind) {
    // Members are read without stopping at the first fault; the single ok() test below covers them
    // all. A "down" with button 300 is therefore built with button 0 and then dropped.
    FieldReader r(m);
    Control c;
    if (kind == "move") {
        c.kind = Control::Move{r.number("x"), r.number("y")};
    } else if (kind == "down") {
        c.kind =
            Control::Down{r.number("x"), r.number("y"), r.unsigned_int<std::uint8_t>("button")};
    } else if (kind == "up") {
        c.kind = Control::Up{r.number("x"), r.number("y"), r.unsigned_int<std::uint8_t>("button")};
    } else if (kind == "wheel") {
        c.kind = Control::Wheel{r.number("dx"), r.number("dy")};
    } else if (kind == "key") {
        c.kind = Control::Key{r.boolean("down"), r.text("code"), r.text("key")};
    } else {
        return std::nullopt;
    }
    if (!r.ok()) {
        return std::nullopt;
    }
    return c;
}

// The Message of this kind; nothing for another kind or a faulty member.
std::optional<Message> message_of(const Members& m, std::string_view kind) {
    FieldReader r(m);
    Message msg;
    if (kind == "ping") {
        msg.kind = Message::Ping{r.unsigned_int<std::uint64_t>("id")};
    } else if (kind == "stream") {
        // {"t":"stream","fps":30} sets fps and leaves the other two empty, as null would. A
        // present but faulty member, such as "fps":-1, drops the whole command rather than that
        // one setting.
        msg.kind = Message::Stream{r.optional_unsigned<std::uint32_t>("fps"),
                                   r.optional_unsigned<std::uint8_t>("quality"),
                                   r.optional_unsigned<std::uint32_t>("width")};
    } else if (kind == "screen") {
        // Only the number's form is checked here, not whether a screen with that index exists.
        msg.kind = Message::Screen{r.unsigned_int<std::size_t>("index")};
    } else if (kind == "clip") {
        msg.kind = Message::Clip{r.text("text")};
    } else {
        return std::nullopt;
    }
    if (!r.ok()) {
        return std::nullopt;
    }
    return msg;
}

// The members and the kind of one payload, read once.
std::optional<std::pair<Members, std::string>> read_kind(std::string_view payload) {
    auto m = read_members(payload);
    if (!m) {
        return std::nullopt;
    }
    auto kind = kind_of(*m);
    if (!kind) {
        return std::nullopt;
    }
    return std::pair{std::move(*m), std::move(*kind)};
}

}  // namespace

// A well-formed payload of the other union gives nothing here: {"t":"ping","id":1} is no Control.
std::optional<Control> parse_control(std::string_view payload) {
    auto read = read_kind(payload);
    return read ? control_of(read->first, read->second) : std::nullopt;
}

std::optional<Message> parse_message(std::string_view payload) {
    auto read = read_kind(payload);
    return read ? message_of(read->first, read->second) : std::nullopt;
}

std::optional<Incoming> parse_incoming(std::string_view payload) {
    auto read = read_kind(payload);
    if (!read) {
        return std::nullopt;
    }
    // An empty result means either another kind or a faulty member. Trying message_of next is
    // right in both cases because the two functions share no kind name: a faulty "move" finds no
    // match there either. A name added to both would go to Control first.
    if (auto control = control_of(read->first, read->second)) {
        return Incoming{std::move(*control)};
    }
    if (auto message = message_of(read->first, read->second)) {
        return Incoming{std::move(*message)};
    }
    return std::nullopt;
}

Replies denied_reply(std::string_view reason) {
    // nlohmann makes an object of a braced list when every element is a pair starting with a
    // string; the outer braces make the one-element list.
    return {json{{"reason", reason}, {"t", "denied"}}};
}

nlohmann::json pong_reply(std::uint64_t id) {
    return json{{"id", id}, {"t", "pong"}};
}

nlohmann::json build_info_message(const SessionContext& ctx) {
    const std::vector<Screen> screens = ctx.list_screens();
    // One snapshot serves both the size lookup and the "screen" member, so the two agree even if
    // the settings change meanwhile.
    const StreamSettings settings = ctx.settings.snapshot();
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // With two screens, index 1 takes its size from the list; index 2 falls through to the input
    // backend. Without a backend the size stays 0 by 0.
    if (settings.screen < screens.size()) {
        width = screens[settings.screen].width;
        height = screens[settings.screen].height;
    } else {
        std::lock_guard lock(ctx.input->mutex);
        if (ctx.input->backend) {
            Size size = ctx.input->backend->display_size();
            width = size.width;
            height = size.height;
        }
    }
    // Unlike object members, array items are written in the order they are added.
    json features = json::array({"ping", "stream", "screens"});
    if (has_permission(ctx.permissions, Permission::ControlKeyboard)) {
        features.push_back("clipboard");
    }
    features.push_back("pointer");
    features.push_back("stats");
    json screen_list = json::array();
    for (const Screen& s : screens) {
        screen_list.push_back(screen_json(s));
    }
    return json{{"features", std::move(features)},
                {"height", height},
                {"permissions", permission_names(ctx.permissions)},
                {"screen", settings.screen},
                {"screens", std::move(screen_list)},
                {"t", "info"},
                {"width", width}};
}

std::string reply_text(const nlohmann::json& reply) {
    std::string out;
    write_value(out, reply);
    return out;
}

}  // namespace vz
