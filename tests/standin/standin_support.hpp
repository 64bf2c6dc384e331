// What the stand-in's tests share: a device as the agent presents itself, the server's test
// options, and the calls that register, pair and authenticate it.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "identity.hpp"
#include "network/signing.hpp"
#include "rendezvous/stand_in.hpp"
#include "rendezvous/test_client.hpp"

namespace vz::standin {

using json = nlohmann::json;
using Kind = WsClient::Kind;

// One key serves both sides: the controller's calls and the agent's registration and link.
inline constexpr const char* kKey = "controller-and-agent-key";
inline constexpr const char* kTag = "stand-in-test-tag-0001";  // 22 characters, as the agent's

// A device as the agent would present itself: id, Ed25519 key, and the texts it signs.
struct TestDevice {
    // Makes a fresh random key and id, so devices in one test do not collide. sodium_init() gives
    // 1 when it has already run, hence the check for 0 or more.
    explicit TestDevice(std::string device_name = "Poste de test") : name(std::move(device_name)) {
        EXPECT_GE(sodium_init(), 0);
        std::array<unsigned char, 32> seed;
        randombytes_buf(seed.data(), seed.size());
        key.emplace(seed);
        std::array<unsigned char, 8> id_bytes;
        randombytes_buf(id_bytes.data(), id_bytes.size());
        // 8 bytes make 16 hex digits, plus the closing zero.
        char hex[17];
        sodium_bin2hex(hex, sizeof hex, id_bytes.data(), id_bytes.size());
        id = std::string("dev_") + hex;
    }

    std::string public_key() const { return public_key_b64(*key); }

    // The registration body, members in key order; `change` edits it before it is written.
    std::string register_body(const std::function<void(json&)>& change = {}) const {
        std::array<unsigned char, 18> nonce_bytes;
        randombytes_buf(nonce_bytes.data(), nonce_bytes.size());
        // 18 bytes give 24 base64 characters without padding, so the text and its closing zero
        // fit.
        char nonce[32];
        sodium_bin2base64(nonce, sizeof nonce, nonce_bytes.data(), nonce_bytes.size(),
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        const auto timestamp = static_cast<std::uint64_t>(std::time(nullptr));
        // The order and the "|" separators are part of what is signed. Platform and public key are
        // sent in the body but are not in this text.
        const std::string text = std::string(kTag) + "|register|" + id + "|" + name + "|" +
                                 std::to_string(timestamp) + "|" + nonce;
        json body = {{"device_id", id},
                     {"name", name},
                     {"nonce", nonce},
                     {"platform", "windows-laptop"},
                     {"public_key", public_key()},
                     {"signature", sign_b64(*key, text)},
                     {"timestamp", timestamp}};
        // Runs after signing, so editing a signed member such as the name leaves a signature that
        // no longer matches.
        if (change) {
            change(body);
        }
        return body.dump();
    }

    // The signature of an "answer": over the session id and the SHA-256 of both SDP texts.
    std::string answer_signature(const std::string& session_id, const std::string& offer,
                                 const std::string& answer) const {
        // Lower-case hex, 64 digits; both digests have a fixed length, whatever the SDP texts
        // hold.
        auto sha256_hex = [](const std::string& text) {
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
            char hex[sizeof digest * 2 + 1];
            sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
            return std::string(hex);
        };
        return sign_b64(*key, std::string(kTag) + "|answer|" + session_id + "|" +
                                  sha256_hex(offer) + "|" + sha256_hex(answer));
    }

    // Signs the nonce of one challenge together with the device id, so the result does not fit
    // another link's challenge or another device.
    std::string auth(const std::string& nonce) const {
        return json{{"type", "auth"},
                    {"signature", sign_b64(*key, std::string(kTag) + "|agent|" + id + "|" + nonce)}}
            .dump();
    }

    std::string name;
    std::string id;
    // Empty until the constructor has drawn the seed, then always set.
    std::optional<SigningKey> key;
};

// The base that tests adjust before they start a server. One ICE server has no credentials and the
// other has both, so the two written forms are covered.
inline Options test_options() {
    Options options;
    options.api_key = kKey;
    options.signing_tag = kTag;
    options.ice_servers = {
        IceServer{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
        IceServer{{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"},
                  "user",
                  "secret"}};
    return options;
}

inline const HeaderList kWithKey = {{"x-api-key", kKey}};

// Sends the key unless the caller passes other headers; `{}` sends none.
inline HttpAnswer post(const Server& server, const std::string& target, const std::string& body,
                       const HeaderList& headers = kWithKey) {
    return http_request(server.url(), "POST", target, body, headers);
}

// Registers the device and gives its pairing code.
inline std::string register_device(const Server& server, const TestDevice& device) {
    auto answer = post(server, "/api/remote/devices/register", device.register_body());
    EXPECT_EQ(answer.status, 200) << answer.body;
    // at() throws when the code is missing, so a refused registration ends the test here and no
    // empty code is passed on.
    return json::parse(answer.body).at("pairing_code").get<std::string>();
}

// Pairs through the HTTP call with the code just given, as a controller would. A failed ASSERT
// leaves only this helper.
inline void register_and_pair(Server& server, const TestDevice& device) {
    auto answer =
        post(server, "/api/remote/pair", json{{"code", register_device(server, device)}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
}

// The id goes in the query, while the key travels in a header.
inline std::string agent_target(const TestDevice& device) {
    return "/api/remote/agent/ws?device_id=" + device.id;
}

// Gives a discarded value for a text that is not JSON; callers that then read a member from it get
// an exception.
inline json parse_text(const WsClient::Event& event) {
    EXPECT_EQ(event.kind, Kind::Text) << event.data;
    return json::parse(event.data, nullptr, false);
}

// Opens the agent link and answers the challenge; gives the server's answer to auth.
inline WsClient::Event authenticate(
    WsClient& link, const TestDevice& device,
    std::chrono::milliseconds answer_limit = std::chrono::seconds(10)) {
    // The order is fixed: the upgrade, then the challenge, whose nonce the reply has to sign. Only
    // the last wait uses `answer_limit`, so a test can check for silence without waiting 10 s.
    EXPECT_EQ(link.status(), 101);
    json challenge = parse_text(link.next());
    EXPECT_EQ(challenge.value("type", ""), "challenge");
    EXPECT_TRUE(link.send(device.auth(challenge.value("nonce", ""))));
    return link.next(answer_limit);
}

}  // namespace vz::standin
