#include "network/messages.hpp"

#include <nlohmann/json.hpp>
#include <set>

namespace vz {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kMaxDepth = 127;
constexpr const char* kKinds[] = {"challenge", "ready",     "open_session",  "offer",
                                  "ice",       "reconnect", "close_session", "error"};

struct TooDeep {};

// Parses the text, noting duplicate members where they matter: in the message object itself and
// in the entries of its "ice_servers" list (other members are ignored anyway).
struct ParsedObject {
    json value;
    std::optional<std::string> duplicate;
};

Result<ParsedObject> parse_message_json(std::string_view text) {
    struct Frame {
        bool is_object = false;
        bool tracked = false;   // an object whose duplicate members are errors
        bool ice_list = false;  // the array under the message's "ice_servers"
        std::string last_key;
        std::set<std::string> keys;
    };
    std::vector<Frame> stack;
    std::optional<std::string> duplicate;
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                if (static_cast<int>(stack.size()) >= kMaxDepth) {
                    throw TooDeep{};
                }
                Frame f;
                f.is_object = event == json::parse_event_t::object_start;
                if (f.is_object) {
                    f.tracked = stack.empty() || (stack.back().ice_list && stack.size() == 2);
                } else {
                    f.ice_list = stack.size() == 1 && stack.back().is_object &&
                                 stack.back().last_key == "ice_servers";
                }
                stack.push_back(std::move(f));
                break;
            }
            case json::parse_event_t::key: {
                Frame& f = stack.back();
                f.last_key = parsed.get<std::string>();
                if (f.tracked && !f.keys.insert(f.last_key).second && !duplicate) {
                    duplicate = f.last_key;
                }
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                stack.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        ParsedObject out{json::parse(text, callback), duplicate};
        return out;
    } catch (const TooDeep&) {
        return Error("imbrication trop profonde (plus de 127 niveaux)");
    } catch (const json::exception& e) {
        return Error(std::string("JSON illisible : ") + e.what());
    }
}

Error missing(std::string_view name) {
    return Error("champ « " + std::string(name) + " » manquant");
}

Result<std::string> text_member(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        return missing(name);
    }
    if (!it->is_string()) {
        return Error(std::string("« ") + name + " » : un texte est attendu");
    }
    return it->get<std::string>();
}

Result<std::vector<std::string>> text_list(const json& value, const char* name) {
    if (!value.is_array()) {
        return Error(std::string("« ") + name + " » : une liste est attendue");
    }
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) {
            return Error(std::string("« ") + name + " » : une liste de textes est attendue");
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::optional<std::string>> optional_text(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return Error(std::string("« ") + name + " » : un texte est attendu");
    }
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::vector<IceServerConfig>> ice_servers(const json& obj) {
    auto it = obj.find("ice_servers");
    if (it == obj.end()) {
        return std::vector<IceServerConfig>();
    }
    if (!it->is_array()) {
        return Error("« ice_servers » : une liste est attendue");
    }
    std::vector<IceServerConfig> out;
    for (const auto& entry : *it) {
        if (!entry.is_object()) {
            return Error("« ice_servers » : une liste d'objets est attendue");
        }
        auto urls_it = entry.find("urls");
        if (urls_it == entry.end()) {
            return missing("urls");
        }
        auto urls = text_list(*urls_it, "urls");
        if (!urls) {
            return std::move(urls).error();
        }
        auto username = optional_text(entry, "username");
        if (!username) {
            return std::move(username).error();
        }
        auto credential = optional_text(entry, "credential");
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
    for (std::size_t i = 0; i < N; ++i) {
        auto value = text_member(obj, names[i]);
        if (!value) {
            return std::move(value).error();
        }
        *fields[i] = std::move(value).value();
    }
    return std::nullopt;
}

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
    if (kind == "open_session") {
        srv::OpenSession m;
        if (auto e = read_texts(obj, {"session_id"}, {&m.session_id})) {
            return *e;
        }
        auto it = obj.find("permissions");
        if (it == obj.end()) {
            return missing("permissions");
        }
        auto permissions = text_list(*it, "permissions");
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
    srv::Error m;
    if (auto e = read_texts(obj, {"detail"}, {&m.detail})) {
        return *e;
    }
    return ServerMessage(std::move(m));
}

// Rust-like quoting for the diagnostic text.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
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
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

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
        out += "IceServerConfig { urls: " + list(s.urls) + ", username: " +
               (s.username ? "Some(" + quote(*s.username) + ")" : std::string("None")) +
               ", credential: " +
               (s.credential ? std::string("Some(") + kCredentialPlaceholder + ")" : "None") + " }";
    }
    return out + "]";
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// End of the JSON string that starts at text[start] == '"'; npos when unterminated.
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

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    return i;
}

}  // namespace

Result<ServerMessage> deserialize_server_message(std::string_view text) {
    auto parsed = parse_message_json(text);
    if (!parsed) {
        return std::move(parsed).error();
    }
    const json& obj = parsed->value;
    if (!obj.is_object()) {
        return Error("un objet JSON est attendu");
    }
    if (parsed->duplicate) {
        return Error("champ « " + *parsed->duplicate + " » en double");
    }
    auto type = obj.find("type");
    if (type == obj.end()) {
        return missing("type");
    }
    if (!type->is_string()) {
        return Error("« type » : un texte est attendu");
    }
    const std::string kind = type->get<std::string>();
    bool known = false;
    for (const char* k : kKinds) {
        known = known || kind == k;
    }
    if (!known) {
        return Error("type de message inconnu « " + kind +
                     " » (attendus : challenge, ready, open_session, offer, ice, reconnect, "
                     "close_session, error)");
    }
    return read_kind(kind, obj);
}

std::string serialize_client_message(const ClientMessage& message) {
    ordered_json j;
    std::visit(Overloaded{
                   [&](const cli::Auth& m) {
                       j["type"] = "auth";
                       j["signature"] = m.signature;
                   },
                   [&](const cli::Grant& m) {
                       j["type"] = "grant";
                       j["permissions"] = m.permissions;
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
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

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

std::string describe_receive_outcome(const ReceiveOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const LinkEnded&) { return std::string("None"); },
            [](const ServerMessage& m) { return "Some(Ok(" + describe_server_message(m) + "))"; },
            [](const Error& e) {
                const auto& chain = e.chain();
                std::string text = chain.empty() ? "" : chain.front();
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

std::string mask_credentials(std::string_view text) {
    if (!json::accept(text)) {
        auto at = text.find("credential");
        if (at == std::string_view::npos) {
            return std::string(text);
        }
        if (at > 0 && text[at - 1] == '"') {
            --at;
        }
        return std::string(text.substr(0, at));
    }
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') {
            continue;
        }
        std::size_t end = string_end(text, i);  // valid JSON: always found
        std::string name = json::parse(text.substr(i, end - i + 1)).get<std::string>();
        std::size_t colon = skip_space(text, end + 1);
        if (name == "credential" && colon < text.size() && text[colon] == ':') {
            std::size_t value = skip_space(text, colon + 1);
            if (value < text.size() && text[value] == '"') {
                std::size_t value_end = string_end(text, value);
                out.append(text.substr(copied, value - copied));
                out += '"';
                out += kCredentialPlaceholder;
                out += '"';
                copied = value_end + 1;
                i = value_end;
                continue;
            }
        }
        i = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace vz
