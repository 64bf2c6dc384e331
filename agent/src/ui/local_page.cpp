#include "ui/local_page.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "json_util.hpp"
#include "network/url.hpp"

namespace vz {

namespace {

using nlohmann::json;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

HttpAnswer empty_answer(unsigned status) {
    HttpAnswer answer;
    answer.status = status;
    return answer;
}

HttpAnswer text_answer(unsigned status, std::string text) {
    HttpAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("content-type", kTextPlain);
    answer.body = std::move(text);
    return answer;
}

void set_header(HttpAnswer& answer, const std::string& name, const std::string& value) {
    std::erase_if(answer.headers, [&](const auto& h) { return h.first == name; });
    answer.headers.emplace_back(name, value);
}

// Printable ASCII (and tab): what a header value must be to be read as text at all.
bool visible_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if ((c < 0x20 || c > 0x7e) && c != '\t') {
            return false;
        }
    }
    return true;
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::string_view query_of(std::string_view target) {
    auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// ---- Query of GET /api/state -------------------------------------------------------------

// The visibility flag `v` of the query: 0 when absent; any other key is skipped.
Result<unsigned> read_state_query(std::string_view query) {
    std::optional<unsigned> v;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        auto eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        if (key != "v") {
            continue;
        }
        if (v) {
            return Error("duplicate field `v`");
        }
        std::string value =
            form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (value.empty()) {
            return Error("v: cannot parse integer from empty string");
        }
        unsigned n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') {
                return Error("v: invalid digit found in string");
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
            if (n > 255) {
                return Error("v: number too large to fit in target type");
            }
        }
        v = n;
    }
    return v.value_or(0);
}

// ---- JSON bodies ---------------------------------------------------------------------------

bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return low(x) == low(y); });
}

// "application/json" or "application/<anything>+json", in any letter case, with any parameters:
// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
bool is_json_media_type(const std::string* value) {
    if (!value || !visible_ascii(*value)) {
        return false;
    }
    std::string_view rest = trim_ows(*value);
    auto take_token = [&rest] {
        std::size_t n = 0;
        while (n < rest.size() && is_tchar(rest[n])) {
            ++n;
        }
        std::string_view token = rest.substr(0, n);
        rest.remove_prefix(n);
        return token;
    };
    std::string_view type = take_token();
    if (type.empty() || !rest.starts_with('/')) {
        return false;
    }
    rest.remove_prefix(1);
    std::string_view subtype = take_token();
    if (subtype.empty()) {
        return false;
    }
    for (rest = trim_ows(rest); !rest.empty(); rest = trim_ows(rest)) {
        if (rest.front() != ';') {
            return false;
        }
        rest = trim_ows(rest.substr(1));
        if (rest.empty() || rest.front() == ';') {
            continue;
        }
        if (take_token().empty() || !rest.starts_with('=')) {
            return false;
        }
        rest.remove_prefix(1);
        if (rest.starts_with('"')) {
            std::size_t i = 1;
            while (i < rest.size() && rest[i] != '"') {
                i += rest[i] == '\\' ? 2 : 1;
            }
            if (i >= rest.size()) {
                return false;
            }
            rest.remove_prefix(i + 1);
        } else if (take_token().empty()) {
            return false;
        }
    }
    return iequals(type, "application") &&
           (iequals(subtype, "json") ||
            (subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json")));
}

enum class FieldKind { Text, Bool };

struct BodyField {
    std::string_view name;
    FieldKind kind;
    bool required;
};

constexpr std::array<BodyField, 2> kConsentBody{{
    {"session_id", FieldKind::Text, true},
    {"accept", FieldKind::Bool, true},
}};
constexpr std::array<BodyField, 2> kAllowBody{{
    {"mouse", FieldKind::Bool, true},
    {"keyboard", FieldKind::Bool, true},
}};
constexpr std::array<BodyField, 2> kSetupBody{{
    {"server", FieldKind::Text, true},
    {"api_key", FieldKind::Text, false},
}};

std::string kind_of(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "number";
    }
}

bool fits(const json& value, FieldKind kind) {
    return kind == FieldKind::Text ? value.is_string() : value.is_boolean();
}

const char* expected(FieldKind kind) {
    return kind == FieldKind::Text ? "a string" : "a boolean";
}

// A refused body: 400 for text that is not one well-formed value of the record's shape, 422 for
// well-formed JSON that does not fit the record.
struct BodyRefusal {
    unsigned status;
    std::string message;
};

constexpr const char* kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr const char* kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

BodyRefusal data_error(std::string message) {
    return {422, kDataPrefix + std::move(message)};
}

// Reads the body as the record: an object (keys matched exactly, other keys skipped whatever
// their value, a field given twice refused) or an array of the values in field order. Gives one
// value per field, null for an optional field left out.
std::variant<std::vector<json>, BodyRefusal> read_record(std::string_view text,
                                                         std::span<const BodyField> fields) {
    const FreedMemoryRelease release(text.size());
    auto is_field = [&](const std::string& name) {
        return std::any_of(fields.begin(), fields.end(),
                           [&](const BodyField& f) { return f.name == name; });
    };
    // Only a repeated field of the outer object counts; other keys are skipped whatever they hold.
    auto doc = read_json(
        text, {.max_depth = kRecordMaxDepth, .duplicates = JsonRules::Duplicates::Report});
    if (!doc) {
        return BodyRefusal{400, kSyntaxPrefix + doc.error().text()};
    }
    json value = std::move(doc->value);
    std::optional<std::string> duplicate;
    for (const auto& repeated : doc->duplicates) {
        if (repeated.object.empty() && is_field(repeated.key)) {
            duplicate = repeated.key;
            break;
        }
    }

    std::vector<json> values(fields.size());
    if (value.is_object()) {
        if (duplicate) {
            return data_error("duplicate field `" + *duplicate + "`");
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& field = fields[i];
            auto found = value.find(std::string(field.name));
            if (found == value.end()) {
                if (field.required) {
                    return data_error("missing field `" + std::string(field.name) + "`");
                }
                continue;
            }
            if (!fits(*found, field.kind)) {
                return data_error("invalid type: " + kind_of(*found) + ", expected " +
                                  expected(field.kind) + " for `" + std::string(field.name) + "`");
            }
            values[i] = std::move(*found);
        }
        return values;
    }
    if (value.is_array()) {
        std::size_t given = value.size();
        std::size_t required = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required) {
                required = i + 1;
            }
            if (i >= given) {
                continue;
            }
            if (!fits(value[i], fields[i].kind)) {
                return data_error("invalid type: " + kind_of(value[i]) + ", expected " +
                                  expected(fields[i].kind) + " at position " + std::to_string(i));
            }
            values[i] = std::move(value[i]);
        }
        if (given < required) {
            return data_error("invalid length " + std::to_string(given) + ", expected " +
                              std::to_string(required) + " elements");
        }
        if (given > fields.size()) {
            return BodyRefusal{400, kSyntaxPrefix + std::string("trailing elements: at most ") +
                                        std::to_string(fields.size()) + " expected"};
        }
        return values;
    }
    return data_error("invalid type: " + kind_of(value) + ", expected an object or an array");
}

using UseRecord = std::function<HttpAnswer(std::vector<json>)>;

// The content type is checked on the header; the body is read only when it passes.
HttpStep read_json_body(const HttpHead& head, std::span<const BodyField> fields, UseRecord use) {
    if (!is_json_media_type(head.header("content-type"))) {
        return text_answer(415, "Expected request with `Content-Type: application/json`");
    }
    return HttpNeedBody{kLocalPageBodyLimit, [fields, use = std::move(use)](HttpBody body) {
                            const std::string kBuffer = "Failed to buffer the request body: ";
                            switch (body.failure) {
                                case HttpBody::Failure::TooLarge:
                                    return text_answer(413, kBuffer + body.cause);
                                case HttpBody::Failure::Unreadable:
                                    return text_answer(400, kBuffer + body.cause);
                                case HttpBody::Failure::None:
                                    break;
                            }
                            auto record = read_record(body.text, fields);
                            if (auto* refusal = std::get_if<BodyRefusal>(&record)) {
                                return text_answer(refusal->status, std::move(refusal->message));
                            }
                            return use(std::get<std::vector<json>>(std::move(record)));
                        }};
}

// ---- Routes ----------------------------------------------------------------------------------

// 204 when the loop took the command, 503 when it has ended.
HttpAnswer queue(const UiShared& ui, AgentCommand command) {
    return empty_answer(push_agent_command(ui, std::move(command)) ? 204 : 503);
}

HttpStep handle_get_index(const UiRef&, const HttpHead&) {
    HttpAnswer answer;
    answer.headers.emplace_back("content-type", "text/html; charset=utf-8");
    answer.body = kLocalPageHtml;
    return answer;
}

HttpStep handle_get_state(const UiRef& ui, const HttpHead& head) {
    auto v = read_state_query(query_of(head.target));
    if (!v) {
        return text_answer(400, "Failed to deserialize query string: " + v.error().text());
    }
    if (*v == 1) {
        std::lock_guard lock(ui->poll_mutex);
        ui->last_visible_poll = std::chrono::steady_clock::now();
    }
    HttpAnswer answer;
    answer.headers.emplace_back("content-type", "application/json");
    // Texts are UTF-8 already; a stray invalid byte must not cost the page its state.
    answer.body = ui_state_json_ordered(ui_state_snapshot(*ui))
                      .dump(-1, ' ', false, json::error_handler_t::replace);
    return answer;
}

HttpStep handle_post_consent(const UiRef& ui, const HttpHead& head) {
    return read_json_body(head, kConsentBody, [ui](std::vector<json> v) {
        return queue(*ui, cmd::Consent{v[0].get<std::string>(), v[1].get<bool>()});
    });
}

HttpStep handle_post_stop(const UiRef& ui, const HttpHead&) {
    return queue(*ui, cmd::StopSession{});
}

HttpStep handle_post_allow(const UiRef& ui, const HttpHead& head) {
    return read_json_body(head, kAllowBody, [ui](std::vector<json> v) {
        return queue(*ui, cmd::SetAllow{v[0].get<bool>(), v[1].get<bool>()});
    });
}

HttpStep handle_post_setup(const UiRef& ui, const HttpHead& head) {
    return read_json_body(head, kSetupBody, [ui](std::vector<json> v) {
        std::string key = v[1].is_null() ? std::string() : v[1].get<std::string>();
        return queue(*ui, cmd::Configure{v[0].get<std::string>(), std::move(key)});
    });
}

HttpStep handle_post_pairing_code(const UiRef& ui, const HttpHead&) {
    return queue(*ui, cmd::NewPairingCode{});
}

HttpStep handle_post_quit(const UiRef& ui, const HttpHead&) {
    return queue(*ui, cmd::Quit{});
}

struct Route {
    std::string_view method;
    std::string_view path;
    HttpStep (*handle)(const UiRef&, const HttpHead&);
};

constexpr std::array<Route, 8> kRoutes{{
    {"GET", "/", handle_get_index},
    {"GET", "/api/state", handle_get_state},
    {"POST", "/api/consent", handle_post_consent},
    {"POST", "/api/stop", handle_post_stop},
    {"POST", "/api/allow", handle_post_allow},
    {"POST", "/api/setup", handle_post_setup},
    {"POST", "/api/pairing-code", handle_post_pairing_code},
    {"POST", "/api/quit", handle_post_quit},
}};

// Exact paths, case included; the query plays no part.
HttpStep route(const UiRef& ui, const HttpHead& head, std::string_view path) {
    const Route* other_method = nullptr;
    for (const auto& r : kRoutes) {
        if (r.path != path) {
            continue;
        }
        if (r.method == head.method) {
            return r.handle(ui, head);
        }
        other_method = &r;
    }
    if (other_method) {
        HttpAnswer answer = empty_answer(405);
        answer.headers.emplace_back("allow", std::string(other_method->method));
        return answer;
    }
    return empty_answer(404);
}

void add_page_headers(HttpAnswer& answer) {
    set_header(answer, "cache-control", "no-store");
    set_header(answer, "x-frame-options", "DENY");
}

// Refused by the guard: nothing else, and the connection ends with this answer.
HttpStep refuse(unsigned status) {
    HttpAnswer answer = empty_answer(status);
    answer.close = true;
    return answer;
}

bool token_matches(const std::string* given, const std::string& token) {
    if (!given || !visible_ascii(*given) || given->size() != token.size()) {
        return false;
    }
    // Constant time over the whole length: the comparison tells nothing of where it differs.
    return sodium_memcmp(given->data(), token.data(), token.size()) == 0;
}

// Runs on the header, before any body is read. Reads only the token and the port, which never
// change, and takes no lock.
HttpStep ui_guard(const UiRef& ui, const HttpHead& head) {
    const std::string* host = head.header("host");
    const std::string port = std::to_string(ui->port);
    if (!host || !visible_ascii(*host) ||
        (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) {
        return refuse(403);
    }
    std::string_view path = path_of(head.target);
    // The page itself needs no token: the browser loads it from the address that carries it.
    if (path != "/" && !token_matches(head.header("x-token"), ui->token)) {
        return refuse(401);
    }
    HttpStep step = route(ui, head, path);
    if (auto* answer = std::get_if<HttpAnswer>(&step)) {
        add_page_headers(*answer);
        return step;
    }
    auto& need = std::get<HttpNeedBody>(step);
    need.then = [then = std::move(need.then)](HttpBody body) {
        HttpAnswer answer = then(std::move(body));
        add_page_headers(answer);
        return answer;
    };
    return step;
}

}  // namespace

Result<UiRef> start_web_ui(const boost::asio::any_io_executor& executor, AgentStatus status,
                           CommandSender commands, HttpServerLimits limits) {
    auto listener = http_listen(executor, "127.0.0.1", 0);
    if (!listener) {
        return std::move(listener).error();
    }
    UiRef ui = ui_shared_new(std::move(commands), listener->port(), std::move(status));
    http_serve(
        std::move(listener).value(), [ui](const HttpHead& head) { return ui_guard(ui, head); },
        limits);
    return ui;
}

std::string local_page_url(const UiShared& ui) {
    return "http://127.0.0.1:" + std::to_string(ui.port) + "/?t=" + ui.token;
}

}  // namespace vz
