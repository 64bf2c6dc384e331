// ICE server mapping and the candidate JSON form: pure tables, no connection.
#include <gtest/gtest.h>

#include "network/webrtc.hpp"

namespace vz {
namespace {

IceServerConfig entry(std::vector<std::string> urls, std::optional<std::string> username = {},
                      std::optional<std::string> credential = {}) {
    return IceServerConfig{std::move(urls), std::move(username), std::move(credential)};
}

TEST(IceServerMapping, AcceptedEntriesMapAsWebrtcbinTakesThem) {
    struct Case {
        const char* name;
        std::vector<IceServerConfig> servers;
        StackIceServers expected;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, {}},
        {"stun without port, no credentials",
         {entry({"stun:stun.example.org"})},
         {"stun://stun.example.org", {}}},
        {"only the first stun URL is used",
         {entry({"stun:a.example:19302"}), entry({"stun:b.example:3478"})},
         {"stun://a.example:19302", {}}},
        {"IPv6 literal and upper-case scheme",
         {entry({"STUN:[2001:db8::1]:3478"})},
         {"stun://[2001:db8::1]:3478", {}}},
        {"stuns accepted but not used", {entry({"stuns:secure.example:5349"})}, {}},
        {"turn with transport",
         {entry({"turn:turn.example:3478?transport=udp", "turns:turn.example"}, "alice", "s3cret")},
         {std::nullopt,
          {"turn://alice:s3cret@turn.example:3478?transport=udp",
           "turns://alice:s3cret@turn.example"}}},
        {"reserved characters in credentials are percent-encoded",
         {entry({"turn:10.0.0.1:3478?transport=tcp"}, "a:b@c/d", "p%w d?#é")},
         {std::nullopt,
          {"turn://a%3Ab%40c%2Fd:p%25w%20d%3F%23%C3%A9@10.0.0.1:3478?transport=tcp"}}},
        {"stun and turn side by side",
         {entry({"stun:s.example"}), entry({"turn:t.example"}, "u", "c")},
         {"stun://s.example", {"turn://u:c@t.example"}}},
    };
    for (const auto& c : cases) {
        auto mapped = map_ice_servers(c.servers);
        ASSERT_TRUE(mapped) << c.name << ": " << mapped.error().text();
        EXPECT_EQ(mapped.value(), c.expected) << c.name;
    }
}

TEST(IceServerMapping, RefusedEntriesNameTheEntryNeverTheUrlOrSecret) {
    struct Case {
        const char* name;
        std::vector<IceServerConfig> servers;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"double slash",
         {entry({"stun://stun.example.org"})},
         "serveur ICE n° 1: adresse invalide"},
        {"turn URL with user part",
         {entry({"turn://u:hunter2@t.example"}, "u", "hunter2")},
         "serveur ICE n° 1: adresse invalide"},
        {"unknown scheme",
         {entry({"http:example.org"})},
         "serveur ICE n° 1: schéma non pris en charge"},
        {"no scheme", {entry({"example.org"})}, "serveur ICE n° 1: adresse invalide"},
        {"empty host", {entry({"stun:"})}, "serveur ICE n° 1: adresse invalide"},
        {"empty port", {entry({"stun:host:"})}, "serveur ICE n° 1: adresse invalide"},
        {"port 0", {entry({"stun:host:0"})}, "serveur ICE n° 1: adresse invalide"},
        {"port too large", {entry({"stun:host:65536"})}, "serveur ICE n° 1: adresse invalide"},
        {"port not a number", {entry({"stun:host:34a"})}, "serveur ICE n° 1: adresse invalide"},
        {"blank in host", {entry({"stun:ho st"})}, "serveur ICE n° 1: adresse invalide"},
        {"query on stun",
         {entry({"stun:host?transport=udp"})},
         "serveur ICE n° 1: adresse invalide"},
        {"unknown transport",
         {entry({"turn:host?transport=sctp"}, "u", "c")},
         "serveur ICE n° 1: adresse invalide"},
        {"bad IPv6 literal",
         {entry({"turn:[zz::1]"}, "u", "c")},
         "serveur ICE n° 1: adresse invalide"},
        {"turn without credentials",
         {entry({"stun:ok.example"}), entry({"turn:t.example"})},
         "serveur ICE n° 2: un serveur TURN exige un nom d'utilisateur et un mot de passe"},
        {"turns with an empty credential",
         {entry({"turns:t.example"}, "u", "")},
         "serveur ICE n° 1: un serveur TURN exige un nom d'utilisateur et un mot de passe"},
        {"turn with a credential but no username",
         {entry({"turn:t.example"}, std::nullopt, "x")},
         "serveur ICE n° 1: un serveur TURN exige un nom d'utilisateur et un mot de passe"},
    };
    for (const auto& c : cases) {
        auto mapped = map_ice_servers(c.servers);
        ASSERT_FALSE(mapped) << c.name;
        EXPECT_EQ(mapped.error().text(), c.error) << c.name;
        EXPECT_EQ(mapped.error().text().find("hunter2"), std::string::npos) << c.name;
    }
}

TEST(IceCandidateJson, AgentCandidateIsWrittenInTheFixedMemberOrder) {
    IceCandidateInit init{"candidate:1 1 UDP 2015363327 127.0.0.1 50000 typ host", "", 0,
                          std::nullopt};
    EXPECT_EQ(ice_candidate_json(init),
              R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 50000 typ host",)"
              R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
    IceCandidateInit full{"candidate:x", "0", 3, "ufrag"};
    EXPECT_EQ(parse_ice_candidate_init(ice_candidate_json(full)).value(), full);
}

TEST(IceCandidateJson, ReadingTable) {
    struct Case {
        const char* text;
        std::optional<IceCandidateInit> expected;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {R"({"candidate":"candidate:a","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u"})",
         IceCandidateInit{"candidate:a", "0", 1, "u"}},
        {R"({"sdpMLineIndex":null,"candidate":"candidate:a","sdpMid":null,"usernameFragment":null})",
         IceCandidateInit{"candidate:a", std::nullopt, std::nullopt, std::nullopt}},
        {R"({"candidate":"","extra":[1,2]})",
         IceCandidateInit{"", std::nullopt, std::nullopt, std::nullopt}},
        {R"({"candidate":"c","sdpMLineIndex":65535})",
         IceCandidateInit{"c", std::nullopt, 65535, std::nullopt}},
        {"{}", std::nullopt},
        {R"({"candidate":null})", std::nullopt},
        {R"({"candidate":7})", std::nullopt},
        {R"({"candidate":"c","sdpMid":0})", std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":65536})", std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":-1})", std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":1.5})", std::nullopt},
        {R"({"candidate":"c","candidate":"d"})", std::nullopt},
        {R"(["candidate"])", std::nullopt},
        {"candidate:a", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = parse_ice_candidate_init(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().text();
            EXPECT_EQ(read.value(), *c.expected) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
}

}  // namespace
}  // namespace vz
