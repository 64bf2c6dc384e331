/*
 * Turns the server's JSON texts into typed messages, client messages into JSON, and server
 * messages into text for diagnostics. An incoming text is parsed with a depth limit, its "type" is
 * looked up in a table of kinds, repeated fields of that kind are refused, and then its fields are
 * read, the first fault ending the work. Descriptions and raw texts get a placeholder where a
 * credential stood; the raw text is scanned by hand, as it may be unreadable JSON and must
 * otherwise keep its bytes. The functions share constant tables but no mutable state.
 */
#include "network/messages.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "json_util.hpp"
#include "text.hpp"

namespace vz {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both the message reader and mask_credentials pass this limit to read_json, so they agree on
// which texts count as readable.
constexpr std::size_t kMaxDepth = 127;
// The objects whose repeated members matter: the message, and each entry of its "ice_servers".
constexpr std::string_view kIceServerEntry = "/ice_servers/*";
// read_json is asked to report repetitions in these objects; repeated_field tests for the same two
// places, so a path added here needs a test there too.
constexpr std::string_view kFieldObjects[] = {"", kIceServerEntry};

// A message kind: its "type" on the wire and the members whose repetition is refused. The list
// does not make a member required; read_kind decides that.
struct Kind {
    const char* wire;
    std::vector<const char*> fields;
};
// A new kind needs three changes: an entry here, a branch in read_kind (without one it would be
// read as an "error" message), and its name in the text for unknown types in
// deserialize_server_message.
const Kind kKinds[] = {
    {"challenge", {"nonce"}},
    {"ready", {"ice_servers"}},
    {"open_session", {"session_id", "permissions", "ice_servers"}},
    {"offer", {"session_id", "sdp"}},
    {"ice", {"session_id", "candidate"}},
    {"reconnect", {"session_id"}},
    {"close_session", {"session_id"}},
    {"error", {"detail"}},
};
// The members that ice_servers reads from an entry; keep the two in step, or a repeated member
// would go unnoticed.
const char* const kIceServerFields[] = {"urls", "username", "credential"};

// The key is a string_view, so the C strings are compared by content and not by address.
bool is_one_of(std::string_view key, const auto& names) {
    return std::find(std::begin(names), std::end(names), key) != std::end(names);
}

// A repeated member is an error only where it is a field: of the message's kind at the top, of
// an ICE server entry inside the kind's "ice_servers"; any other repetition is ignored like any
// other unknown member.
std::optional<std::string> repeated_field(const Kind& kind,
                                          const std::vector<JsonDuplicate>& duplicates) {
    // An entry's members count only for kinds that read "ice_servers": "urls" given twice in an
    // entry is an error in "ready", but is ignored in "offer".
    bool has_ice = is_one_of("ice_servers", kind.fields);
    for (const auto& d : duplicates) {
        // "type" belongs to all kinds and is not in their field lists, hence its own test.
        if (d.object.empty() && (d.key == "type" || is_one_of(d.key, kind.fields))) {
            return d.key;
        }
        if (has_ice && d.object == kIceServerEntry && is_one_of(d.key, kIceServerFields)) {
            return d.key;
        }
    }
    return std::nullopt;
}

// An absent member gives an empty list, while one that is present but not a list, null included,
// is an error. One faulty entry refuses the whole list.
Result<std::vector<IceServerConfig>> ice_servers(const json& obj) {
    if (!obj.contains("ice_servers")) {
        return std::vector<IceServerConfig>();
    }
    const json& list = obj["ice_servers"];
    if (!list.is_array()) {
        return Error("« ice_servers » : une liste est attendue");
    }
    std::vector<IceServerConfig> out;
    for (const auto& entry : list) {
        if (!entry.is_object()) {
            return Error("« ice_servers » : une liste d'objets est attendue");
        }
        auto urls = json_text_list(entry, "urls");
        if (!urls) {
            return std::move(urls).error();
        }
        auto username = json_optional_text(entry, "username");
        if (!username) {
            return std::move(username).error();
        }
        auto credential = json_optional_text(entry, "credential");
        if (!credential) {
            return std::move(credential).error();
        }
        out.push_back(
            {std::move(urls).value(), std::move(username).value(), std::move(credential).value()});
    }
    return out;
}

// Reads the listed text members in order, stopping at the first fault.
template <std::size_t N>
std::optional<Error> read_texts(const json& obj, const char* const (&names)[N],
                                std::string* const (&fields)[N]) {
    // N is deduced from both arrays, so a name without its destination does not compile. Fields
    // before the faulty one are already written by then; callers drop the half-filled message.
    for (std::size_t i = 0; i < N; ++i) {
        auto value = json_text(obj, names[i]);
        if (!value) {
            return std::move(value).error();
        }
        *fields[i] = std::move(value).value();
    }
    return std::nullopt;
}

// Expects a kind found in kKinds: the name is not checked again, and the last case takes whatever
// the tests above it leave.
Result<ServerMessage> read_kind(const std::string& kind, const json& obj) {
    if (kind == "challenge") {
        srv::Challenge m;
        if (auto e = read_texts(obj, {"nonce"}, {&m.nonce})) {
            return *e;
        }
        return ServerMessage(m);
    }
    if (kind == "ready") {
        auto servers = ice_servers(obj);
        if (!servers) {
            return std::move(servers).error();
        }
        return ServerMessage(srv::Ready{std::move(servers).value()});
    }
    // The members are read in a fixed order, so with several faults the one reported is the first
    // of session_id, permissions and ice_servers.
    if (kind == "open_session") {
        srv::OpenSession m;
        if (auto e = read_texts(obj, {"session_id"}, {&m.session_id})) {
            return *e;
        }
        auto permissions = json_text_list(obj, "permissions");
        if (!permissions) {
            return std::move(permissions).error();
        }
        m.permissions = std::move(permissions).value();
        auto servers = ice_servers(obj);
        if (!servers) {
            return std::move(servers).error();
        }
        m.ice_servers = std::move(servers).value();
        return ServerMessage(std::move(m));
    }
    if (kind == "offer") {
        srv::Offer m;
        if (auto e = read_texts(obj, {"session_id", "sdp"}, {&m.session_id, &m.sdp})) {
            return *e;
        }
        return ServerMessage(std::move(m));
    }
    if (kind == "ice") {
        srv::Ice m;
        if (auto e = read_texts(obj, {"session_id", "candidate"}, {&m.session_id, &m.candidate})) {
            return *e;
        }
        return ServerMessage(std::move(m));
    }
    if (kind == "reconnect") {
        srv::Reconnect m;
        if (auto e = read_texts(obj, {"session_id"}, {&m.session_id})) {
            return *e;
        }
        return ServerMessage(std::move(m));
    }
    if (kind == "close_session") {
        srv::CloseSession m;
        if (auto e = read_texts(obj, {"session_id"}, {&m.session_id})) {
            return *e;
        }
        return ServerMessage(std::move(m));
    }
    // No test here: of the kinds in the table, "error" is the one left.
    srv::Error m;
    if (auto e = read_texts(obj, {"detail"}, {&m.detail})) {
        return *e;
    }
    return ServerMessage(std::move(m));
}

// Rust-like quoting for the diagnostic text; no control character is left as it is.
std::string quote(std::string_view s) {
    std::string out = "\"";
    // next_code_point moves i forward, so the loop has no step of its own.
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    append_utf8(out, c);
                }
        }
    }
    return out + "\"";
}

// Items are quoted one by one, so a comma inside an item cannot pass for a separator: a and b give
// ["a", "b"], and no items give [].
std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + quote(items[i]);
    }
    return out + "]";
}

std::string describe_ice(const std::vector<IceServerConfig>& servers) {
    std::string out = "[";
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[i];
        out += i ? ", " : "";
        // The credential's value never enters the text: Some(...) around the placeholder tells
        // that one was given, None that there was none. URLs and the username are shown in full.
        out += "IceServerConfig { urls: " + list(s.urls) + ", username: " +
               (s.username ? "Some(" + quote(*s.username) + ")" : std::string("None")) +
               ", credential: " +
               (s.credential ? std::string("Some(") + kCredentialPlaceholder + ")" : "None") + " }";
    }
    return out + "]";
}

// Joins several lambdas into one visitor, so that std::visit picks the one for the alternative
// held. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the lambdas' types, which cannot be written out, from the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// End of the JSON string that starts at text[start] == '"' (the index of its closing quote);
// npos when unterminated.
std::size_t string_end(std::string_view text, std::size_t start) {
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// Skips the four characters JSON allows as white space. The result may be text.size(), so callers
// check it before reading there unless the JSON is known to go on.
std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    return i;
}

// One past the end of the JSON value that starts at text[i], in a text known to be valid JSON.
std::size_t value_end(std::string_view text, std::size_t i) {
    if (text[i] == '"') {
        return string_end(text, i) + 1;
    }
    if (text[i] != '{' && text[i] != '[') {
        constexpr std::string_view kAfterLiteral = ",}] \t\r\n";
        // A number, true, false or null has no closing mark: it ends before the first separator,
        // bracket or space, or at the end of the text.
        while (i < text.size() && kAfterLiteral.find(text[i]) == std::string_view::npos) {
            ++i;
        }
        return i;
    }
    // One counter serves braces and brackets alike, since valid JSON pairs them correctly.
    std::size_t depth = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '"') {
            // Brackets inside strings must not count, so strings are jumped over whole. In [1,"]"]
            // the string runs from 3 to 5, the bracket at 6 closes the list, and the result is 7.
            i = string_end(text, i);
        } else if (text[i] == '{' || text[i] == '[') {
            ++depth;
        } else if ((text[i] == '}' || text[i] == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return text.size();
}

// The decoded text of the JSON string token text[start..end] (both quotes included).
std::string string_token(std::string_view text, std::size_t start, std::size_t end) {
    // The text between the quotes: for "ab" at 0 to 3, two characters from 1.
    std::string_view raw = text.substr(start + 1, end - start - 1);
    if (raw.find('\\') == std::string_view::npos) {
        return std::string(raw);
    }
    return json::parse(text.substr(start, end - start + 1)).get<std::string>();
}

}  // namespace

Result<ServerMessage> deserialize_server_message(std::string_view text) {
    // Declared first, so it is destroyed last, after the parsed tree below has been freed.
    const FreedMemoryRelease release(text.size());
    auto parsed = read_json(text, {.max_depth = kMaxDepth,
                                   .duplicates = JsonRules::Duplicates::Report,
                                   .report_in = kFieldObjects});
    if (!parsed) {
        return std::move(parsed).error().context("JSON illisible");
    }
    // A reference into parsed, which must therefore stay alive until read_kind has returned.
    const json& obj = parsed->value;
    if (!obj.is_object()) {
        return Error("un objet JSON est attendu");
    }
    auto type = json_text(obj, "type");
    if (!type) {
        return std::move(type).error();
    }
    const std::string& wire = type.value();
    auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                             [&](const Kind& k) { return wire == k.wire; });
    if (kind == std::end(kKinds)) {
        return Error("type de message inconnu « " + wire +
                     " » (attendus : challenge, ready, open_session, offer, ice, reconnect, "
                     "close_session, error)");
    }
    // This has to wait for the kind, which decides what counts as a field: a second "sdp" is
    // refused in an "offer" and ignored in a "ready". It comes before the fields are read, so a
    // repetition is reported ahead of a missing or mistyped field.
    if (auto repeated = repeated_field(*kind, parsed->duplicates)) {
        return Error("champ « " + *repeated + " » en double");
    }
    return read_kind(wire, obj);
}

std::string serialize_client_message(const ClientMessage& message) {
    // The ordered variant keeps members in the order they are added, so "type" comes first; plain
    // json would sort them by name.
    ordered_json j;
    std::visit(Overloaded{
                   [&](const cli::Auth& m) {
                       j["type"] = "auth";
                       j["signature"] = m.signature;
                   },
                   [&](const cli::Grant& m) {
                       j["type"] = "grant";
                       j["permissions"] = m.permissions;
                       // An empty platform is left out altogether rather than sent as an empty
                       // text.
                       if (!m.platform.empty()) {
                           j["platform"] = m.platform;
                       }
                   },
                   [&](const cli::SessionReply& m) {
                       j["type"] = "session_reply";
                       j["session_id"] = m.session_id;
                       j["accepted"] = m.accepted;
                       j["reason"] = m.reason;
                   },
                   [&](const cli::Answer& m) {
                       j["type"] = "answer";
                       j["session_id"] = m.session_id;
                       j["sdp"] = m.sdp;
                       j["signature"] = m.signature;
                   },
                   [&](const cli::Ice& m) {
                       j["type"] = "ice";
                       j["session_id"] = m.session_id;
                       j["candidate"] = m.candidate;
                   },
                   [&](const cli::Bye& m) {
                       j["type"] = "bye";
                       j["session_id"] = m.session_id;
                   },
                   [&](const cli::Resume& m) {
                       j["type"] = "resume";
                       j["session_id"] = m.session_id;
                   },
                   [&](const cli::Ping&) { j["type"] = "ping"; },
               },
               message);
    // Compact output on one line, with non-ASCII text kept as UTF-8. Invalid UTF-8 becomes U+FFFD;
    // the default handler would throw instead.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Texts pass through quote, so even an SDP with its line breaks stays on one line, and ICE servers
// pass through describe_ice, which hides their credentials.
std::string describe_server_message(const ServerMessage& message) {
    return std::visit(
        Overloaded{
            [](const srv::Challenge& m) { return "Challenge { nonce: " + quote(m.nonce) + " }"; },
            [](const srv::Ready& m) {
                return "Ready { ice_servers: " + describe_ice(m.ice_servers) + " }";
            },
            [](const srv::OpenSession& m) {
                return "OpenSession { session_id: " + quote(m.session_id) +
                       ", permissions: " + list(m.permissions) +
                       ", ice_servers: " + describe_ice(m.ice_servers) + " }";
            },
            [](const srv::Offer& m) {
                return "Offer { session_id: " + quote(m.session_id) + ", sdp: " + quote(m.sdp) +
                       " }";
            },
            [](const srv::Ice& m) {
                return "Ice { session_id: " + quote(m.session_id) +
                       ", candidate: " + quote(m.candidate) + " }";
            },
            [](const srv::Reconnect& m) {
                return "Reconnect { session_id: " + quote(m.session_id) + " }";
            },
            [](const srv::CloseSession& m) {
                return "CloseSession { session_id: " + quote(m.session_id) + " }";
            },
            [](const srv::Error& m) { return "Error { detail: " + quote(m.detail) + " }"; },
        },
        message);
}

// Renders the three outcomes as None for an ended link, Some(Ok(...)) for a message and
// Some(Err(...)) for an error.
std::string describe_receive_outcome(const ReceiveOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const LinkEnded&) { return std::string("None"); },
            [](const ServerMessage& m) { return "Some(Ok(" + describe_server_message(m) + "))"; },
            [](const Error& e) {
                const auto& chain = e.chain();
                std::string text = chain.empty() ? "" : chain.front();
                // The first text of the chain stands alone and the others follow as causes: "a"
                // and "b" give a, an empty line, "Caused by:" and an indented b. A chain of one
                // gets no such heading.
                if (chain.size() > 1) {
                    text += "\n\nCaused by:";
                    for (std::size_t i = 1; i < chain.size(); ++i) {
                        text += "\n    " + chain[i];
                    }
                }
                return "Some(Err(" + text + "))";
            },
        },
        outcome);
}

// Replaces the value of each "credential" member, at whatever depth, and copies the rest of a
// valid JSON text byte for byte. Parsing and dumping again would lose its spacing and its repeated
// members.
std::string mask_credentials(std::string_view text) {
    // The parsed value is dropped: what matters is whether the text is valid JSON, which
    // string_end, value_end and string_token rely on below.
    if (!read_json(text, {.max_depth = kMaxDepth,
                          .duplicates = JsonRules::Duplicates::Report,
                          .report_in = {}})) {
        // Not JSON: a "credential" member cannot be found with certainty. Without the word and
        // without a \u escape (the only way to spell it otherwise) there is none; else the text
        // is cut before the first of them.
        std::size_t cut = std::min(text.find("credential"), text.find("\\u"));
        if (cut == std::string_view::npos) {
            return std::string(text);
        }
        // The key's opening quote goes too: an unfinished {"credential": "x is cut at 1 and gives
        // {…
        if (cut > 0 && text[cut - 1] == '"') {
            --cut;
        }
        return std::string(text.substr(0, cut)) + "…";
    }
    // Valid JSON: every string is a whole token, so scanning from one to the next is exact.
    std::string out;
    // Everything before this index is already in out, copied or replaced. Text is appended at a
    // replacement and once at the end.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') {
            continue;
        }
        std::size_t end = string_end(text, i);
        std::size_t colon = skip_space(text, end + 1);
        // In valid JSON a colon follows a string only when that string is a key, so a value that
        // reads "credential" is left alone.
        bool is_key = colon < text.size() && text[colon] == ':';
        if (is_key) {
            std::size_t value = skip_space(text, colon + 1);  // valid JSON: a value follows
            // A null stays visible, as it holds nothing to hide; in valid JSON no other value
            // starts with these four letters. The key is compared after decoding its escapes.
            if (text.substr(value, 4) != "null" && string_token(text, i, end) == "credential") {
                out.append(text.substr(copied, value - copied));
                out += '"';
                out += kCredentialPlaceholder;
                out += '"';
                // The value is skipped whole, whatever its type, so nothing nested in it is
                // copied. In {"credential":"x"} the value starts at 14, so text up to there is
                // copied, and copying resumes at 17, the closing brace.
                copied = value_end(text, value);
                // One less, because the loop's own step adds it back.
                i = copied - 1;
                continue;
            }
        }
        // Moves to the closing quote, which would otherwise be taken for the start of another
        // string.
        i = end;
    }
    // The tail after the last replacement, or the whole text when nothing was replaced.
    out.append(text.substr(copied));
    return out;
}

}  // namespace vz
