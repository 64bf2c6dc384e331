/*
 * Answers the REST calls and agent texts of the rendezvous server without touching the network. A
 * request is recorded, checked for its key, then answered by a script set for its path or by the
 * handler that a route table picks. A handler reads or changes the shared Registry and Sessions,
 * and leaves texts for agents in the reply. Opening a session has no answer at first: the reply
 * names the session, and the outcome is read once the agent's message has moved it out of PENDING
 * or the wait has run out. From there a session goes through ACCEPTED, OFFERED and ANSWERED, and
 * it may become DISCONNECTED from any state.
 */
#include "api.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "error.hpp"
#include "identity.hpp"
#include "json_util.hpp"
#include "network/signing.hpp"
#include "network/url.hpp"

namespace vz::standin {

using ordered_json = nlohmann::ordered_json;

namespace {

// Exactly 24 characters from letters, digits, "-" and "_"; padding with "=" is refused. The lambda
// takes unsigned char because isalnum is undefined for negative values, which a plain char may
// hold for non-ASCII bytes.
bool is_url_safe_nonce(const std::string& nonce) {
    return nonce.size() == 24 && std::all_of(nonce.begin(), nonce.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '_';
           });
}

// The ordered JSON type keeps members in the order they are written in the code, so the text of an
// answer is predictable.
HttpReply json_reply(int status, const ordered_json& body) {
    HttpReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

// The success answer of the calls whose answer the controller does not read.
HttpReply done_reply() {
    return json_reply(200, ordered_json::object());
}

// Empty segments are kept: "sessions/" gives "sessions" and "", and an empty path gives one empty
// segment. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> segments;
    for (;;) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

// The body as a JSON object whose listed members are strings, or the error that refuses it.
Result<nlohmann::json> object_with_strings(const std::string& text,
                                           std::initializer_list<std::string_view> strings) {
    auto parsed = parse_json_strict(text, kRecordMaxDepth);
    if (!parsed) {
        return Error("Corps illisible : " + parsed.error().text());
    }
    if (!parsed->is_object()) {
        return Error("Le corps doit être un objet JSON.");
    }
    // Only the listed members are checked; further ones are let through, so a caller must test
    // them itself, as open_session does for permissions. After success the listed members can be
    // read as strings without a type error.
    for (auto name : strings) {
        auto it = parsed->find(name);
        if (it == parsed->end() || !it->is_string()) {
            return Error("Champ texte attendu : " + std::string(name));
        }
    }
    return parsed;
}

ordered_json ice_servers_json(const std::vector<IceServer>& servers) {
    auto list = ordered_json::array();
    for (const auto& server : servers) {
        ordered_json entry{{"urls", server.urls}};
        // An absent username or credential is left out of the entry rather than written as null.
        if (server.username) {
            entry["username"] = *server.username;
        }
        if (server.credential) {
            entry["credential"] = *server.credential;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

std::string agent_text(std::string_view type, std::string_view session_id) {
    return ordered_json{{"type", type}, {"session_id", session_id}}.dump();
}

// DISCONNECTED is final here: each change below first checks the state, so an ended session is not
// revived and its end reason is not overwritten.
bool ended(const SessionInfo& session) {
    return session.state == "DISCONNECTED";
}

// Whether the text is a non-negative decimal number that fits a size_t.
std::optional<std::size_t> read_count(const std::string& text) {
    // At most 18 digits: the largest, 999999999999999999, is below 2^63, so stoull cannot overflow
    // and throw. Signs, spaces and an empty text fail the test too.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoull(text));
}

}  // namespace

// The comparison is case-sensitive, so a caller must give the name in the spelling that the
// headers are stored with. The first match is returned.
std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// The path is copied as it came; only the query's keys and values are decoded. "/a?x=1&x=2&y"
// gives the path "/a", x as "1" and y as an empty text.
Target split_target(std::string_view target) {
    Target out;
    auto question = target.find('?');
    out.path = std::string(target.substr(0, question));
    if (question == std::string_view::npos) {
        return out;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        // The pair is cut at "&" and "=" before decoding, so an encoded "&" or "=" inside a value
        // does not split it.
        std::string key = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
        // emplace leaves an existing key alone, so the first of several equal parameters counts.
        out.query.emplace(std::move(key), std::move(value));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return out;
}

// One routed request: the request, its split target and the path's segments below
// "/api/remote/".
struct Api::Call {
    // References and views only: a Call is valid while the request and target that route received
    // are alive, so a handler must copy what it keeps.
    const Request& request;
    const Target& target;
    std::vector<std::string_view> segments;
};

// The options, registry and sessions are held by reference and must outlive this object. The tag
// is fixed here once; it starts every text whose signature is checked below, so the signer has to
// use the same one.
Api::Api(const Options& options, Registry& registry, Sessions& sessions)
    : options_(options),
      registry_(registry),
      sessions_(sessions),
      tag_(options.signing_tag.empty() ? vz::signing_tag() : options.signing_tag) {}

// With no key configured every request passes. Otherwise the lengths are compared first, because
// sodium_memcmp reads the same number of bytes from both sides; it then takes the same time
// wherever the first difference lies.
bool Api::api_key_ok(const Request& request) const {
    if (!options_.api_key) {
        return true;
    }
    auto given = request.header("x-api-key");
    return given && given->size() == options_.api_key->size() &&
           sodium_memcmp(given->data(), options_.api_key->data(), given->size()) == 0;
}

HttpReply Api::detail_reply(int status, std::string_view detail) {
    return json_reply(status, ordered_json{{"detail", detail}});
}

// The order matters: the request is recorded before the key check, so refused ones are visible to
// tests as well, while a script is looked up only after that check and so cannot replace the 401.
HttpReply Api::handle(const Request& request) const {
    const Target target = split_target(request.target);
    registry_.add_request(request);
    if (request.method == "POST" && target.path == kRegisterPath) {
        // Kept whatever the answer, so that tests see every attempt the agent made.
        registry_.add_registration(request.body);
    }
    if (!api_key_ok(request)) {
        return detail_reply(401, "Clé d'API invalide.");
    }
    const ReplyScript script = registry_.reply_script(target.path);
    HttpReply reply;
    // A script with status 0 has no answer of its own, so the real handler runs with its effects
    // on the registry and sessions. With any other status the handler is skipped, and nothing is
    // changed or sent to an agent.
    if (script.status != 0) {
        reply.status = script.status;
        reply.body = script.body;
        reply.content_type = script.content_type;
    } else {
        reply = route(request, target);
    }
    // These apply to scripted and real answers alike, so a test can delay or cut a genuine reply.
    reply.delay = script.delay;
    reply.drop = script.drop;
    reply.cut_body = script.cut_body;
    reply.hang = script.hang;
    return reply;
}

// Finds the row whose pattern and method both fit. A path that fits some row with another method
// gives 405, and one that fits none gives 404: GET on "devices/register" is a 405, GET on
// "devices/x" a 404.
HttpReply Api::route(const Request& request, const Target& target) const {
    using Handler = HttpReply (Api::*)(const Call&) const;
    struct Route {
        std::string_view method;
        std::string_view pattern;  // segments below "/api/remote/"; "*" is any one segment
        Handler handler;
    };
    static constexpr std::array routes{
        Route{"POST", "devices/register", &Api::register_device},
        Route{"GET", "devices", &Api::list_devices},
        Route{"POST", "pair", &Api::pair},
        Route{"GET", "status", &Api::status},
        Route{"POST", "sessions", &Api::open_session},
        Route{"GET", "ice-servers", &Api::ice_servers},
        Route{"POST", "signaling/offer", &Api::offer},
        Route{"POST", "signaling/ice", &Api::controller_ice},
        Route{"GET", "sessions/*/signaling", &Api::signaling_view},
        Route{"POST", "sessions/*/reconnect", &Api::reconnect},
        Route{"DELETE", "sessions/*", &Api::delete_session},
    };
    constexpr std::string_view prefix = "/api/remote/";
    if (target.path.compare(0, prefix.size(), prefix) != 0) {
        return detail_reply(404, "Not Found");
    }
    const Call call{request, target, split(std::string_view(target.path).substr(prefix.size()))};
    bool path_known = false;
    for (const auto& route : routes) {
        const auto pattern = split(route.pattern);
        const bool match = pattern.size() == call.segments.size() &&
                           std::equal(pattern.begin(), pattern.end(), call.segments.begin(),
                                      [](std::string_view want, std::string_view got) {
                                          // A wildcard refuses an empty segment, so DELETE on
                                          // "/api/remote/sessions/" is a 404 and not a call with
                                          // an empty session id.
                                          return want == "*" ? !got.empty() : want == got;
                                      });
        if (!match) {
            continue;
        }
        // The search goes on after a method mismatch, so the same pattern may be listed again for
        // another method.
        path_known = true;
        if (route.method == request.method) {
            return (this->*route.handler)(call);
        }
    }
    if (path_known) {
        return detail_reply(405, "Method Not Allowed");
    }
    return detail_reply(404, "Not Found");
}

// Checks go from form to content: the exact set of members and their types, then key, nonce and
// time, then the signature. The registry is reached only when all have passed, so a refused
// attempt registers no device.
HttpReply Api::register_device(const Call& call) const {
    static constexpr std::array<std::string_view, 7> members{
        "device_id", "name", "nonce", "platform", "public_key", "signature", "timestamp"};
    auto parsed = parse_json_strict(call.request.body, kRecordMaxDepth);
    if (!parsed) {
        return detail_reply(400, "Corps illisible : " + parsed.error().text());
    }
    const nlohmann::json& body = *parsed;
    if (!body.is_object()) {
        return detail_reply(400, "Le corps doit être un objet JSON.");
    }
    for (const auto& [key, value] : body.items()) {
        if (std::find(members.begin(), members.end(), key) == members.end()) {
            return detail_reply(400, "Champ inattendu : " + key);
        }
    }
    for (auto name : members) {
        auto it = body.find(name);
        if (it == body.end()) {
            return detail_reply(400, "Champ manquant : " + std::string(name));
        }
        // Only a non-negative integer counts as a timestamp; -5, 1.5 and "5" are refused. Once
        // this loop is done, the typed reads below cannot throw.
        bool right_type = name == "timestamp" ? it->is_number_unsigned() : it->is_string();
        if (!right_type) {
            return detail_reply(400, "Type incorrect : " + std::string(name));
        }
    }
    const auto device_id = body["device_id"].get<std::string>();
    const auto name = body["name"].get<std::string>();
    const auto nonce = body["nonce"].get<std::string>();
    const auto platform = body["platform"].get<std::string>();
    const auto public_key = body["public_key"].get<std::string>();
    const auto signature = body["signature"].get<std::string>();
    const auto timestamp = body["timestamp"].get<std::uint64_t>();
    auto key_bytes = base64_decode(public_key);
    if (device_id.empty() || !key_bytes || key_bytes->size() != 32) {
        return detail_reply(400, "Identifiant ou clé publique invalide.");
    }
    if (!is_url_safe_nonce(nonce)) {
        return detail_reply(400, "Nonce invalide.");
    }
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // The values are unsigned, so the smaller is taken from the larger; a plain now - timestamp
    // would wrap for a clock that runs ahead. With now at 10000, 10600 and 9400 are accepted,
    // 10601 and 9399 refused.
    if ((timestamp > now ? timestamp - now : now - timestamp) > 600) {
        return detail_reply(400, "Horodatage hors délai.");
    }
    // The signer must build this text byte for byte: same parts, same order, the timestamp in
    // plain decimal.
    const std::string text = tag_ + "|register|" + device_id + "|" + name + "|" +
                             std::to_string(timestamp) + "|" + nonce;
    if (!verify_b64(public_key, text, signature)) {
        return detail_reply(400, "Signature invalide.");
    }
    // No code comes back when the identifier is already held with a different key, which the
    // caller sees as a conflict.
    auto code = registry_.register_device(device_id, name, platform, public_key);
    if (!code) {
        return detail_reply(409,
                            "Cet identifiant d'appareil est déjà enregistré avec "
                            "une autre clé.");
    }
    return json_reply(
        200, ordered_json{{"pairing_code", *code}, {"expires_in", options_.pairing_expires_in}});
}

HttpReply Api::list_devices(const Call&) const {
    auto list = nlohmann::json::array();
    for (const auto& device : registry_.devices()) {
        list.push_back(registry_.device_json(device));
    }
    return json_reply(200, ordered_json{{"devices", list}});
}

HttpReply Api::pair(const Call& call) const {
    // With exceptions turned off, unreadable text gives a discarded value, which is not an object,
    // so it ends in the same 400 as a wrong shape.
    auto body = nlohmann::json::parse(call.request.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) {
        return detail_reply(400, "Corps attendu : {\"code\": \"123456\"}.");
    }
    auto device = registry_.pair(body["code"].get<std::string>());
    if (!device) {
        return detail_reply(404, "Code d'appairage inconnu ou expiré.");
    }
    return json_reply(200, ordered_json{{"device", registry_.device_json(*device)}});
}

HttpReply Api::status(const Call&) const {
    return json_reply(200, ordered_json{{"status", "ok"}});
}

// ---- controller sessions ----

HttpReply Api::open_session(const Call& call) const {
    auto body = object_with_strings(call.request.body, {"device_id"});
    if (!body) {
        return detail_reply(400, body.error().text());
    }
    const auto permissions = body->find("permissions");
    // An empty list is accepted, since all_of holds for no elements; a missing list is not.
    if (permissions == body->end() || !permissions->is_array() ||
        !std::all_of(permissions->begin(), permissions->end(),
                     [](const nlohmann::json& name) { return name.is_string(); })) {
        return detail_reply(400, "Liste de permissions attendue : permissions");
    }
    const auto device_id = (*body)["device_id"].get<std::string>();
    const auto device = registry_.device(device_id);
    if (!device) {
        return detail_reply(404, "Appareil inconnu.");
    }
    if (!device->paired) {
        return detail_reply(403, "Cet appareil n'est pas appairé.");
    }
    if (!device->online) {
        return detail_reply(409, "L'appareil n'est pas en ligne.");
    }
    auto names = permissions->get<std::vector<std::string>>();
    // The session is created before the agent's text is queued, so the agent's reply finds it by
    // its id.
    const std::string id = sessions_.open(device_id, names);
    registry_.log("session " + id + " requested for device " + device_id);
    HttpReply reply;
    reply.to_agents.push_back(
        {device_id, ordered_json{{"type", "open_session"},
                                 {"session_id", id},
                                 {"permissions", names},
                                 {"ice_servers", ice_servers_json(registry_.ice_servers())}}
                        .dump()});
    // The status and body stay at their defaults here; the real answer comes later from
    // consent_outcome or expire_consent.
    reply.await_consent = id;
    return reply;
}

// Reads the session without changing it, so it can be asked repeatedly. Consent is tested before
// the state: a session that was accepted and then ended still gives 200, because the question was
// whether the agent agreed.
std::optional<HttpReply> Api::consent_outcome(const std::string& session_id) const {
    const auto session = sessions_.get(session_id);
    if (!session) {
        return detail_reply(404, "Session inconnue.");
    }
    if (session->accepted == true) {
        return json_reply(200, ordered_json{{"session_id", session_id}});
    }
    if (session->accepted == false) {
        return detail_reply(
            403, session->end_reason.empty() ? "Connexion refusée." : session->end_reason);
    }
    // An expired request is also DISCONNECTED, so this test must precede the general one below,
    // which would turn the 408 into a 409. What remains for that one is a session deleted, or
    // ended by the agent's bye, before any reply.
    if (session->end_reason == "expired") {
        return detail_reply(408, "L'appareil n'a pas répondu à la demande.");
    }
    if (ended(*session)) {
        return detail_reply(409, "La session est terminée.");
    }
    return std::nullopt;
}

// Only a session that is still PENDING is closed. If the agent replied just before the limit, its
// reply stands and is what the controller receives.
HttpReply Api::expire_consent(const std::string& session_id) const {
    std::string device_id;
    sessions_.update(session_id, [&](SessionInfo& session) {
        if (session.state == "PENDING") {
            session.state = "DISCONNECTED";
            session.end_reason = "expired";
            device_id = session.device_id;
        }
    });
    // The dereference relies on the update above: the session is now unknown, ended or accepted,
    // and consent_outcome has an answer for each. A new state that is none of these would break
    // it.
    HttpReply reply = *consent_outcome(session_id);
    // The device id is set only if this call closed the session, so the agent is not told to close
    // one that it accepted or that had already ended.
    if (!device_id.empty()) {
        registry_.log("session " + session_id + ": no answer from the device, request closed");
        reply.to_agents.push_back({device_id, agent_text("close_session", session_id)});
    }
    return reply;
}

// The session id is optional and only checked for existence; the list is the same with or without
// it.
HttpReply Api::ice_servers(const Call& call) const {
    auto id = call.target.query.find("session_id");
    if (id != call.target.query.end() && !sessions_.get(id->second)) {
        return detail_reply(404, "Session inconnue.");
    }
    return json_reply(200,
                      ordered_json{{"ice_servers", ice_servers_json(registry_.ice_servers())}});
}

std::optional<HttpReply> Api::change_live_session(
    const std::string& session_id, const std::function<void(SessionInfo&)>& change) const {
    const auto session = sessions_.get(session_id);
    if (!session) {
        return detail_reply(404, "Session inconnue.");
    }
    if (!registry_.is_online(session->device_id)) {
        return detail_reply(409, "L'appareil n'est pas en ligne.");
    }
    std::optional<HttpReply> refusal;
    // The state is tested inside the update, on the session being changed, since it may have moved
    // on after the lookup above. On a refusal the change is not run, so values that callers
    // capture in it stay empty.
    sessions_.update(session_id, [&](SessionInfo& live) {
        if (ended(live)) {
            refusal = detail_reply(409, "La session est terminée.");
        } else if (live.state == "PENDING") {
            refusal = detail_reply(409, "La session n'a pas encore été acceptée.");
        } else {
            change(live);
        }
    });
    return refusal;
}

HttpReply Api::offer(const Call& call) const {
    auto body = object_with_strings(call.request.body, {"session_id", "sdp"});
    if (!body) {
        return detail_reply(400, body.error().text());
    }
    const auto id = (*body)["session_id"].get<std::string>();
    const auto sdp = (*body)["sdp"].get<std::string>();
    std::string device_id;
    // A new offer starts the negotiation again: the answer and the agent's candidates of the
    // previous one are gone, and the controller's cursor starts at 0.
    auto refusal = change_live_session(id, [&](SessionInfo& session) {
        // Allowed from ACCEPTED, OFFERED and ANSWERED, so a controller may renegotiate at any time
        // while the session lives. The offers count is not reset and tells how often that
        // happened.
        session.state = "OFFERED";
        session.offer = sdp;
        session.answer.clear();
        session.agent_ice.clear();
        ++session.offers;
        device_id = session.device_id;
    });
    if (refusal) {
        return *refusal;
    }
    HttpReply reply = done_reply();
    reply.to_agents.push_back(
        {device_id, ordered_json{{"type", "offer"}, {"session_id", id}, {"sdp", sdp}}.dump()});
    return reply;
}

// The candidate is both stored and passed on to the agent. The state stays as it is, so candidates
// are taken as soon as the session is accepted, even ahead of the first offer.
HttpReply Api::controller_ice(const Call& call) const {
    auto body = object_with_strings(call.request.body, {"session_id", "candidate"});
    if (!body) {
        return detail_reply(400, body.error().text());
    }
    const auto id = (*body)["session_id"].get<std::string>();
    const auto candidate = (*body)["candidate"].get<std::string>();
    std::string device_id;
    auto refusal = change_live_session(id, [&](SessionInfo& session) {
        session.controller_ice.push_back(candidate);
        device_id = session.device_id;
    });
    if (refusal) {
        return *refusal;
    }
    HttpReply reply = done_reply();
    reply.to_agents.push_back(
        {device_id,
         ordered_json{{"type", "ice"}, {"session_id", id}, {"candidate", candidate}}.dump()});
    return reply;
}

// The controller polls this and passes the last "next" back as "after". With five candidates
// stored, after=3 returns the last two and next 5. An ended session can still be read, which is
// how the controller learns of its state.
HttpReply Api::signaling_view(const Call& call) const {
    const std::string id(call.segments[1]);
    std::size_t after = 0;
    if (auto given = call.target.query.find("after"); given != call.target.query.end()) {
        auto count = read_count(given->second);
        if (!count) {
            return detail_reply(400, "Paramètre after invalide.");
        }
        after = *count;
    }
    const auto session = sessions_.get(id);
    if (!session) {
        return detail_reply(404, "Session inconnue.");
    }
    const auto& ice = session->agent_ice;
    // A cursor past the end is clamped to the size, giving an empty list instead of an iterator
    // out of range.
    const auto first = ice.begin() + static_cast<std::ptrdiff_t>(std::min(after, ice.size()));
    return json_reply(200, ordered_json{{"state", session->state},
                                        {"next", ice.size()},
                                        {"ice", std::vector<std::string>(first, ice.end())},
                                        {"answer", session->answer}});
}

// Nothing in the session is changed; the call borrows the live-session checks and their refusals,
// and takes the device id on the way.
HttpReply Api::reconnect(const Call& call) const {
    const std::string id(call.segments[1]);
    std::string device_id;
    auto refusal =
        change_live_session(id, [&](SessionInfo& session) { device_id = session.device_id; });
    if (refusal) {
        return *refusal;
    }
    HttpReply reply = done_reply();
    reply.to_agents.push_back({device_id, agent_text("reconnect", id)});
    return reply;
}

// Deleting twice is harmless: the second call also gives 200, but sends no text and keeps the
// first end reason. A session still waiting for consent can be deleted too, and its opener then
// gets the 409 of consent_outcome.
HttpReply Api::delete_session(const Call& call) const {
    const std::string id(call.segments[1]);
    std::string device_id;
    const bool known = sessions_.update(id, [&](SessionInfo& session) {
        if (!ended(session)) {
            session.state = "DISCONNECTED";
            session.end_reason = "deleted";
            device_id = session.device_id;
        }
    });
    if (!known) {
        return detail_reply(404, "Session inconnue.");
    }
    HttpReply reply = done_reply();
    if (!device_id.empty()) {
        registry_.log("session " + id + " closed by the controller");
        reply.to_agents.push_back({device_id, agent_text("close_session", id)});
    }
    return reply;
}

// Messages that are malformed, of an unknown type or out of turn are dropped without an answer, so
// the agent gets no sign of it from here.
void Api::agent_message(const std::string& device_id, const std::string& text) const {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string() ||
        !message.contains("session_id") || !message["session_id"].is_string()) {
        return;
    }
    const auto type = message["type"].get<std::string>();
    const auto id = message["session_id"].get<std::string>();
    auto text_member = [&](const char* name) -> std::optional<std::string> {
        auto it = message.find(name);
        if (it == message.end() || !it->is_string()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    // Only the session's own device speaks for it.
    auto update_own = [&](const std::function<void(SessionInfo&)>& change) {
        sessions_.update(id, [&](SessionInfo& session) {
            if (session.device_id == device_id) {
                change(session);
            }
        });
    };

    if (type == "session_reply") {
        auto accepted = message.find("accepted");
        if (accepted == message.end() || !accepted->is_boolean()) {
            return;
        }
        const bool yes = accepted->get<bool>();
        const std::string reason = text_member("reason").value_or("");
        update_own([&](SessionInfo& session) {
            // Only the first reply counts, and one that arrives after the request expired or was
            // deleted changes nothing.
            if (session.state != "PENDING") {
                return;
            }
            session.accepted = yes;
            session.state = yes ? "ACCEPTED" : "DISCONNECTED";
            session.end_reason = yes ? "" : reason;
        });
    } else if (type == "answer") {
        const auto sdp = text_member("sdp");
        const auto signature = text_member("signature");
        const auto device = registry_.device(device_id);
        if (!sdp || !signature || !device) {
            return;
        }
        bool refused = false;
        update_own([&](SessionInfo& session) {
            // ANSWERED is allowed as well, so a later valid answer to the same offer replaces the
            // earlier one.
            if (session.state != "OFFERED" && session.state != "ANSWERED") {
                return;
            }
            // The hash of the current offer is part of the signed text, so an answer made for a
            // previous offer fails once a new one is stored. It is computed inside the update so
            // that offer and state belong together.
            const std::string signed_text =
                tag_ + "|answer|" + id + "|" + sha256_hex(session.offer) + "|" + sha256_hex(*sdp);
            if (!verify_b64(device->public_key, signed_text, *signature)) {
                // A refused answer is counted but leaves the state and any earlier answer in
                // place, so the agent may try again.
                ++session.refused_answers;
                refused = true;
                return;
            }
            session.state = "ANSWERED";
            session.answer = *sdp;
        });
        if (refused) {
            registry_.log("device " + device_id + ": answer for session " + id +
                          " refused, its signature does not verify");
        }
    } else if (type == "ice") {
        const auto candidate = text_member("candidate");
        if (!candidate) {
            return;
        }
        update_own([&](SessionInfo& session) {
            // Candidates are kept from acceptance onwards, also before an answer; they are
            // appended in order of arrival, which the cursor of signaling_view depends on.
            if (!ended(session) && session.state != "PENDING") {
                session.agent_ice.push_back(*candidate);
            }
        });
    } else if (type == "bye") {
        // A bye is valid in PENDING too. It leaves "accepted" untouched, so a waiting open request
        // ends with a 409 and not as a refusal.
        update_own([&](SessionInfo& session) {
            if (!ended(session)) {
                session.state = "DISCONNECTED";
                session.end_reason = "bye";
            }
        });
    }
}

// ---- agent WebSocket ----

std::string Api::fresh_nonce() {
    std::array<unsigned char, 32> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    return base64_encode(bytes.data(), bytes.size());
}

std::string Api::challenge_text(const std::string& nonce) {
    return ordered_json{{"type", "challenge"}, {"nonce", nonce}}.dump();
}

// The server list is read at each call, so an agent gets the one in force when it connects.
std::string Api::ready_text() const {
    return ordered_json{{"type", "ready"},
                        {"ice_servers", ice_servers_json(registry_.ice_servers())}}
        .dump();
}

std::string Api::error_text(std::string_view detail) {
    return ordered_json{{"type", "error"}, {"detail", detail}}.dump();
}

// The nonce must be the one sent in this connection's challenge; a signature over another nonce
// fails. The words "agent", "register" and "answer" after the tag keep the three kinds of signed
// text apart, so a signature made for one does not verify for another.
bool Api::auth_ok(const DeviceInfo& device, const std::string& nonce,
                  const std::string& text) const {
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "auth" ||
        !message.contains("signature") || !message["signature"].is_string()) {
        return false;
    }
    return verify_b64(device.public_key, tag_ + "|agent|" + device.device_id + "|" + nonce,
                      message["signature"].get<std::string>());
}

}  // namespace vz::standin
