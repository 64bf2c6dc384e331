#include "api.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "identity.hpp"
#include "json_util.hpp"
#include "network/signing.hpp"

namespace vz::standin {

using ordered_json = nlohmann::ordered_json;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool is_url_safe_nonce(const std::string& nonce) {
    return nonce.size() == 24 && std::all_of(nonce.begin(), nonce.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '_';
           });
}

HttpReply json_reply(int status, const ordered_json& body) {
    HttpReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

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
        std::string key = percent_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
        out.query.emplace(std::move(key), std::move(value));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return out;
}

Api::Api(const Options& options, Registry& registry)
    : options_(options),
      registry_(registry),
      tag_(options.signing_tag.empty() ? vz::signing_tag() : options.signing_tag) {}

bool Api::api_key_ok(const HttpRequest& request) const {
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

HttpReply Api::handle(const HttpRequest& request) const {
    using Handler = HttpReply (Api::*)(const HttpRequest&) const;
    struct Route {
        std::string_view method;
        std::string_view path;
        Handler handler;
    };
    static constexpr std::array routes{
        Route{"POST", "/api/remote/devices/register", &Api::register_device},
        Route{"GET", "/api/remote/devices", &Api::list_devices},
        Route{"POST", "/api/remote/pair", &Api::pair},
        Route{"GET", "/api/remote/status", &Api::status},
    };

    const Target target = split_target(request.target);
    if (request.method == "POST" && target.path == routes[0].path) {
        // Kept whatever the answer, so that tests see every attempt the agent made.
        registry_.add_registration(request.body);
    }
    if (!api_key_ok(request)) {
        return detail_reply(401, "Clé d'API invalide.");
    }
    bool path_known = false;
    for (const auto& route : routes) {
        if (route.path != target.path) {
            continue;
        }
        path_known = true;
        if (route.method == request.method) {
            return (this->*route.handler)(request);
        }
    }
    if (path_known) {
        return detail_reply(405, "Method Not Allowed");
    }
    return detail_reply(404, "Not Found");
}

HttpReply Api::register_device(const HttpRequest& request) const {
    const RegistrationScript script = registry_.registration_script();
    HttpReply reply;
    if (script.status != 0) {
        reply.status = script.status;
        reply.body = script.body;
    } else {
        reply = [&]() -> HttpReply {
            static constexpr std::array<std::string_view, 7> members{
                "device_id", "name", "nonce", "platform", "public_key", "signature", "timestamp"};
            auto parsed = parse_json_strict(request.body);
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
            if ((timestamp > now ? timestamp - now : now - timestamp) > 600) {
                return detail_reply(400, "Horodatage hors délai.");
            }
            const std::string text = tag_ + "|register|" + device_id + "|" + name + "|" +
                                     std::to_string(timestamp) + "|" + nonce;
            if (!verify_b64(public_key, text, signature)) {
                return detail_reply(400, "Signature invalide.");
            }
            auto code = registry_.register_device(device_id, name, platform, public_key);
            if (!code) {
                return detail_reply(409,
                                    "Cet identifiant d'appareil est déjà enregistré avec "
                                    "une autre clé.");
            }
            return json_reply(200, ordered_json{{"pairing_code", *code},
                                                {"expires_in", options_.pairing_expires_in}});
        }();
    }
    reply.delay = script.delay;
    reply.drop = script.drop;
    reply.cut_body = script.cut_body;
    return reply;
}

HttpReply Api::list_devices(const HttpRequest&) const {
    auto list = nlohmann::json::array();
    for (const auto& device : registry_.devices()) {
        list.push_back(registry_.device_json(device));
    }
    return json_reply(200, ordered_json{{"devices", list}});
}

HttpReply Api::pair(const HttpRequest& request) const {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) {
        return detail_reply(400, "Corps attendu : {\"code\": \"123456\"}.");
    }
    auto device = registry_.pair(body["code"].get<std::string>());
    if (!device) {
        return detail_reply(404, "Code d'appairage inconnu ou expiré.");
    }
    return json_reply(200, ordered_json{{"device", registry_.device_json(*device)}});
}

HttpReply Api::status(const HttpRequest&) const {
    return json_reply(200, ordered_json{{"status", "ok"}});
}

std::string Api::fresh_nonce() {
    std::array<unsigned char, 32> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    return base64_encode(bytes.data(), bytes.size());
}

std::string Api::challenge_text(const std::string& nonce) {
    return ordered_json{{"type", "challenge"}, {"nonce", nonce}}.dump();
}

std::string Api::ready_text() const {
    auto servers = ordered_json::array();
    for (const auto& server : options_.ice_servers) {
        ordered_json entry{{"urls", server.urls}};
        if (server.username) {
            entry["username"] = *server.username;
        }
        if (server.credential) {
            entry["credential"] = *server.credential;
        }
        servers.push_back(std::move(entry));
    }
    return ordered_json{{"type", "ready"}, {"ice_servers", servers}}.dump();
}

std::string Api::error_text(std::string_view detail) {
    return ordered_json{{"type", "error"}, {"detail", detail}}.dump();
}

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
