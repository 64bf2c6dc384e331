/*
 * Checks the JSON an agent exchanges with its server, and the helpers around it, mostly through
 * tables of input and expected output. Server text is parsed into a typed message or an error, and
 * client messages are written to text that has to match exactly. Other tests cover the diagnostic
 * forms, where credentials must stay hidden, signing with a fixed key, and the splitting of URLs.
 * Errors are matched by a fragment, so the wording around it can change. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "network/messages.hpp"
#include "network/signing.hpp"
#include "network/url.hpp"

namespace vz {
namespace {

using namespace std::string_literals;

TEST(ServerMessages, ReadTable) {
    struct Case {
        // A std::string made with the s suffix keeps the bytes after a NUL, which a plain literal
        // would lose on conversion. The NUL rows depend on that.
        std::string text;
        std::optional<ServerMessage> expected;
        const char* error_part = "";
    };
    // Absent and null are not the same here: without ice_servers the list is empty, but
    // ice_servers set to null is refused. A username may be null or missing, while permissions has
    // to be present even when it is empty.
    const Case cases[] = {
        {R"({"type":"challenge","nonce":"n1"})", srv::Challenge{"n1"}},
        {R"({"nonce":"n1","extra":[1,{"a":2}],"type":"challenge"})", srv::Challenge{"n1"}},
        {R"({"type":"ready"})", srv::Ready{}},
        {R"({"type":"ready","ice_servers":[{"urls":["stun:s"],"username":null,"x":1},)"
         R"({"urls":["turn:t"],"username":"u","credential":"c"}]})",
         srv::Ready{{{{"stun:s"}, std::nullopt, std::nullopt}, {{"turn:t"}, "u", "c"}}}},
        {R"({"type":"open_session","session_id":"s","permissions":[]})",
         srv::OpenSession{"s", {}, {}}},
        {R"({"type":"open_session","session_id":"s","permissions":["view_screen"],)"
         R"("ice_servers":[]})",
         srv::OpenSession{"s", {"view_screen"}, {}}},
        {R"({"type":"offer","session_id":"s","sdp":"v=0\r\no=-\r\n"})",
         srv::Offer{"s", "v=0\r\no=-\r\n"}},
        {R"({"type":"ice","session_id":"s","candidate":"{\"candidate\":\"c\"}"})",
         srv::Ice{"s", R"({"candidate":"c"})"}},
        {R"({"type":"reconnect","session_id":"s"})", srv::Reconnect{"s"}},
        {R"({"type":"close_session","session_id":"s"})", srv::CloseSession{"s"}},
        {R"(  {"type":"error","detail":"non"}  )", srv::Error{"non"}},
        // A repeated member that is no field of the kind is ignored like any unknown member.
        {R"({"type":"challenge","nonce":"n","x":1,"x":2,"sdp":"a","sdp":"b"})",
         srv::Challenge{"n"}},
        {R"({"type":"challenge","nonce":"n","ice_servers":[{"urls":[],"urls":[]}]})",
         srv::Challenge{"n"}},
        {R"({"type":"ready","ice_servers":[{"urls":[],"x":1,"x":2}]})",
         srv::Ready{{{{}, std::nullopt, std::nullopt}}}},
        // Fields repeated below an entry or beside the list are not the entry's.
        {R"({"type":"ready","ice_servers":[{"urls":[],"x":{"urls":1,"urls":2}}],)"
         R"("y":[{"urls":1,"urls":2}]})",
         srv::Ready{{{{}, std::nullopt, std::nullopt}}}},
        // Refusals.
        {R"({"type":"Challenge","nonce":"n"})", std::nullopt, "inconnu « Challenge »"},
        {R"({"type":"close-session","session_id":"s"})", std::nullopt, "close_session, error"},
        {R"({"type":"ready","ice_servers":null})", std::nullopt, "ice_servers"},
        {R"({"type":"open_session","session_id":"s"})", std::nullopt, "« permissions » manquant"},
        {R"({"type":"ready","ice_servers":[{"urls":"stun:s"}]})", std::nullopt, "urls"},
        {R"({"type":"ready","ice_servers":[{"urls":[],"urls":[]}]})", std::nullopt,
         "« urls » en double"},
        {R"({"type":"ready","ice_servers":[{"urls":[]},{"urls":[],"username":"a","username":"b"}]})",
         std::nullopt, "« username » en double"},
        {R"({"type":"offer","session_id":"a","session_id":"b","sdp":""})", std::nullopt,
         "« session_id » en double"},
        {R"({"type":"offer","type":"offer","session_id":"a","sdp":""})", std::nullopt,
         "« type » en double"},
        {R"({"type":"error"})", std::nullopt, "« detail » manquant"},
        {R"({"nonce":"n"})", std::nullopt, "« type » manquant"},
        {R"({"type":5})", std::nullopt, "« type »"},
        {R"({"type":"challenge","nonce":null})", std::nullopt, "« nonce »"},
        {R"(["challenge","n"])", std::nullopt, "un objet JSON"},
        {R"("challenge")", std::nullopt, "un objet JSON"},
        {R"({"type":"challenge","nonce":"n"} x)", std::nullopt, "JSON illisible"},
        {"pas du json", std::nullopt, "JSON illisible"},
        // A NUL byte or anything after the value makes the whole text unreadable.
        {"{}\0\""s, std::nullopt, "NUL"},
        {R"({"type":"challenge","nonce":"n"})"s + "\0"s + "reste", std::nullopt, "NUL"},
        {"{\"type\":\"challenge\",\"nonce\":\"a\0b\"}"s, std::nullopt, "NUL"},
        {R"({"type":"challenge","nonce":"n"}{"type":"challenge","nonce":"m"})", std::nullopt,
         "JSON illisible"},
        // A credential is text or absent, nothing else.
        {R"({"type":"ready","ice_servers":[{"urls":[],"credential":{"k":"v"}}]})", std::nullopt,
         "« credential »"},
        {R"({"type":"ready","ice_servers":[{"urls":[],"credential":["v"]}]})", std::nullopt,
         "« credential »"},
        {R"({"type":"ready","ice_servers":[{"urls":[],"credential":"a","credential":"b"}]})",
         std::nullopt, "« credential » en double"},
    };
    for (const auto& c : cases) {
        auto result = deserialize_server_message(c.text);
        if (c.expected) {
            // ASSERT leaves the test when the outcome is the wrong one, because the next line
            // reads a value that would not exist.
            ASSERT_TRUE(result) << c.text << ": " << result.error().text();
            EXPECT_EQ(result.value(), *c.expected) << c.text;
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_NE(result.error().text().find(c.error_part), std::string::npos)
                << c.text << " -> " << result.error().text();
        }
    }
}

TEST(ServerMessages, NestingLimitIs127Levels) {
    // The outer object counts as one level, so levels - 1 arrays go inside it: nested(3) gives x
    // the value [[]]. levels has to be at least 1, since a negative count would convert to a huge
    // string size.
    auto nested = [](int levels) {
        std::string inner(levels - 1, '[');
        inner += std::string(levels - 1, ']');
        return R"({"type":"challenge","nonce":"n","x":)" + inner + "}";
    };
    // 127 levels are the object and 126 arrays. One more array is refused, and the word looked for
    // in the error shows that depth was the cause.
    EXPECT_TRUE(deserialize_server_message(nested(127)));
    auto refused = deserialize_server_message(nested(128));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("imbrication"), std::string::npos);
}

TEST(ClientMessages, WriteTable) {
    struct Case {
        ClientMessage message;
        const char* text;
    };
    const Case cases[] = {
        {cli::Auth{"sig"}, R"({"type":"auth","signature":"sig"})"},
        {cli::Grant{{"control_mouse", "view_screen"}, "windows"},
         R"({"type":"grant","permissions":["control_mouse","view_screen"],"platform":"windows"})"},
        {cli::Grant{{"view_screen"}, ""}, R"({"type":"grant","permissions":["view_screen"]})"},
        {cli::SessionReply{"s", true, ""},
         R"({"type":"session_reply","session_id":"s","accepted":true,"reason":""})"},
        {cli::SessionReply{"s", false, "refusé"},
         R"({"type":"session_reply","session_id":"s","accepted":false,"reason":"refusé"})"},
        {cli::Answer{"s", "v=0\r\na\x01\"\\", "g"},
         R"({"type":"answer","session_id":"s","sdp":"v=0\r\na\u0001\"\\","signature":"g"})"},
        {cli::Ice{"s", R"({"c":1})"}, R"({"type":"ice","session_id":"s","candidate":"{\"c\":1}"})"},
        {cli::Bye{"s"}, R"({"type":"bye","session_id":"s"})"},
        {cli::Resume{"s"}, R"({"type":"resume","session_id":"s"})"},
        {cli::Ping{}, R"({"type":"ping"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_client_message(c.message), c.text);
    }
}

// A credential is hidden but its presence is not: a set one prints as Some(***), an absent one as
// None, and the username stays readable. The nonce is escaped, so a quote or newline in it cannot
// break up the output.
TEST(Diagnostics, OutcomesAreDescribedWithoutCredentials) {
    EXPECT_EQ(describe_receive_outcome(LinkEnded{}), "None");
    EXPECT_EQ(describe_receive_outcome(ServerMessage(srv::Challenge{"a\"b\n"})),
              R"(Some(Ok(Challenge { nonce: "a\"b\n" })))");
    EXPECT_EQ(describe_receive_outcome(ServerMessage(
                  srv::Ready{{{{"turn:t"}, "u", "secret"}, {{}, std::nullopt, std::nullopt}}})),
              R"(Some(Ok(Ready { ice_servers: [IceServerConfig { urls: ["turn:t"], )"
              R"(username: Some("u"), credential: Some(***) }, IceServerConfig { urls: [], )"
              R"(username: None, credential: None }] })))");
    // The text given to context() comes first, with the earlier error below it as the cause.
    // Without context there is no cause section.
    EXPECT_EQ(describe_receive_outcome(Error("bas").context("haut")),
              "Some(Err(haut\n\nCaused by:\n    bas))");
    EXPECT_EQ(describe_receive_outcome(Error("seul")), "Some(Err(seul))");
}

TEST(Diagnostics, MaskCredentials) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"({"type":"ready","ice_servers":[{"urls":["t"],"credential":"s3cret"}],"v":2})",
         R"({"type":"ready","ice_servers":[{"urls":["t"],"credential":"***"}],"v":2})"},
        {R"({"credential" : "a\"b", "x": {"credential":"c"}})",
         R"({"credential" : "***", "x": {"credential":"***"}})"},
        {R"({"cred\u0065ntial":"hidden"})", R"({"cred\u0065ntial":"***"})"},
        {R"({"credential":null,"note":"credential"})",
         R"({"credential":null,"note":"credential"})"},
        // Whatever the shape of the value, it is not shown.
        {R"({"a":[{"credential":{"k":["s3cret",{"x":"]"}]}}],"b":1})",
         R"({"a":[{"credential":"***"}],"b":1})"},
        {R"({"credential":["s3cret"] , "credential":12345})",
         R"({"credential":"***" , "credential":"***"})"},
        // Not JSON: cut before the first place a credential could start.
        {R"({"type":"ready","ice_servers":[{"credential":"s3cret" BROKEN)",
         R"({"type":"ready","ice_servers":[{…)"},
        {R"({"x":1,"cred\u0065ntial":"s3cret" BROKEN)", R"({"x":1,"cred…)"},
        {"{\"credential\":\"s3cret\"}\0"s, "{…"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_credentials(c.in), c.out) << c.in;
    }
}

TEST(Signing, FixedKeyGivesAFixedSignature) {
    std::array<unsigned char, 32> seed{};
    for (int i = 0; i < 32; ++i) {
        seed[i] = static_cast<unsigned char>(i);
    }
    SigningKey key(seed);
    // The tag, the kind and the fields are joined with '|' in this order, and the signature covers
    // the joined bytes, so a change of order or separator changes the signature.
    std::string text =
        signed_text("register", {"dev_0011223344556677", "Élodie", "1700000000", "nonce"});
    EXPECT_EQ(text, std::string(kDefaultSigningTag) +
                        "|register|dev_0011223344556677|Élodie|1700000000|nonce");
    std::string sig = sign_b64(key, text);
    // The same signature as another Ed25519 implementation gives for this key and text.
    EXPECT_EQ(
        sig,
        "pl7BK48g5ufiyGfAl6qar/KoKIhq85UQNjndZWfkyGOCASzcfPDaZuaFW9M6NxBEO0e5BWWuVfI/Vx9xq74bCQ==");
    // Ed25519 signing takes no random input, so a second call has to give the same text.
    EXPECT_EQ(sign_b64(key, text), sig);
    EXPECT_TRUE(verify_b64(public_key_b64(key), text, sig));
    std::string changed = text;
    changed.back() = 'f';
    EXPECT_NE(sign_b64(key, changed), sig);
    EXPECT_FALSE(verify_b64(public_key_b64(key), changed, sig));
    // Another spelling of the same signature or key bytes is not that signature or key.
    std::string high = sig;
    // This relies on the fixed signature containing a '/'; otherwise find would give npos and the
    // index would be out of range. The new byte is outside the Base64 alphabet, so verification
    // has to fail.
    high[high.find('/')] = '\xbe';
    EXPECT_FALSE(verify_b64(public_key_b64(key), text, high));
    std::string key_b64 = public_key_b64(key);
    EXPECT_EQ(key_b64, "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
    key_b64[key_b64.find('/')] = '\xff';
    EXPECT_FALSE(verify_b64(key_b64, text, sig));
    EXPECT_TRUE(is_valid_signing_tag(kDefaultSigningTag));
    // Because '|' separates the parts of a signed text, a tag containing one would blur where the
    // tag ends.
    EXPECT_FALSE(is_valid_signing_tag("velmora|zivaze-remote1"));
    EXPECT_FALSE(is_valid_signing_tag("short"));
}

TEST(Urls, ParseAndTrim) {
    auto u = parse_url("wss://h.example:8443/base/api/remote/agent/ws?device_id=dev_1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "h.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->target, "/base/api/remote/agent/ws?device_id=dev_1");
    EXPECT_EQ(u->authority, "h.example:8443");
    auto v6 = parse_url("http://[::1]:8000");
    // The brackets mark an IPv6 address in a URL but are not part of the host, and a missing path
    // becomes the target "/".
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->target, "/");
    EXPECT_EQ(parse_url("https://user@h")->port, 443);
    EXPECT_FALSE(parse_url("ws://:80/x"));
    EXPECT_FALSE(parse_url("ws://h:99999"));
    // The first value past the 16-bit range: cut down to 16 bits it would pass as port 0.
    EXPECT_FALSE(parse_url("ws://h:65536"));
    EXPECT_FALSE(parse_url("http://http:"));  // what "http://" becomes once normalised
    EXPECT_FALSE(parse_url("http://[::1]:"));
    EXPECT_FALSE(parse_url("ftp://h"));
    EXPECT_FALSE(parse_url("ws://h/a b"));
    EXPECT_EQ(base_url("http://h///"), "http://h");
    // A tab may stand inside a header value. A newline would end the header and start another, and
    // 0x7f is a control character.
    EXPECT_TRUE(check_header_value("a\tb"));
    EXPECT_FALSE(check_header_value("a\nb"));
    EXPECT_FALSE(check_header_value("a\x7f"));
}

}  // namespace
}  // namespace vz
