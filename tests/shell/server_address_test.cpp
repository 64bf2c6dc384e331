/*
 * Table tests for turning a typed server address into something the client can connect to. The
 * first test goes through validate_server_address, which yields either a normalised address or a
 * French error text. The second takes the two-step route: parse_server_address accepts the text,
 * then server_url joins it with a request path and works out host, port, authority and target. The
 * rows share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "server_address.hpp"

namespace vz {
namespace {

// Expected error texts, compared in full: rewording a message in the validator means changing it
// here too.
constexpr const char* kEmpty = "Saisis l'adresse du serveur de rendez-vous.";
constexpr const char* kScheme =
    "L'adresse doit commencer par https:// (ou http:// sur un réseau local).";
constexpr const char* kNoHost = "Adresse invalide : il manque le nom du serveur.";
constexpr const char* kMalformed = "Adresse invalide : nom du serveur mal formé.";
constexpr const char* kHttps =
    "Un serveur sur Internet doit utiliser https:// : la clé ne doit pas circuler en clair.";

// Folds both results into one string, so a table row needs a single expected value. The "ok "
// prefix keeps an accepted address from being mistaken for an error text.
std::string outcome(std::string_view typed) {
    auto r = validate_server_address(typed);
    return r ? "ok " + r.value() : r.error().text();
}

TEST(ServerAddress, ValidationTable) {
    struct Case {
        const char* typed;
        std::string expected;  // "ok <normalised>" or the error text
    };
    // Normalising lowers the scheme but keeps the host's case, and drops outer blanks, trailing
    // slashes and then one "/api/remote": "/api/remote/api/remote" keeps its first half. A missing
    // scheme becomes https, even for 10.1.2.3. A blank inside the address gives the missing-host
    // text, not the malformed one. For plain HTTP, 172.15 and 172.32 sit just outside the accepted
    // 172.16 to 172.31. In "evil.example#@localhost" the host ends at "#", so the later "@" does
    // not introduce another host.
    const Case cases[] = {
        // Scheme and normalisation.
        {"10.1.2.3:8443", "ok https://10.1.2.3:8443"},
        {"localhost:8000", "ok https://localhost:8000"},
        {"HTTP://192.168.1.20:8000", "ok http://192.168.1.20:8000"},
        {"Https://Korvash.Example.COM", "ok https://Korvash.Example.COM"},
        {"  https://h.example/  ", "ok https://h.example"},
        {"https://h.example/api/remote///", "ok https://h.example"},
        {"https://h.example/api/remote/api/remote", "ok https://h.example/api/remote"},
        {"https://h.example/x/api/remote", "ok https://h.example/x"},
        {"https://user:pw@h.example:8443/base", "ok https://user:pw@h.example:8443/base"},
        {"https://h.example:port", "ok https://h.example:port"},  // the port is not tested
        {"https://[::1]:8443", "ok https://[::1]:8443"},
        {"", kEmpty},
        {" \t\u00a0 ", kEmpty},
        {"ftp://h.example", kScheme},
        {"://h.example", kScheme},
        {"https://", kNoHost},
        {"https://:8000", kNoHost},
        {"https://user@", kNoHost},
        {"https://h.example :8000", kNoHost},
        {"https://h.example/a\u00a0b", kNoHost},
        // Plain HTTP: local hosts only, compared byte for byte.
        {"http://10.1.2.3", "ok http://10.1.2.3"},
        {"http://172.16.0.1", "ok http://172.16.0.1"},
        {"http://172.31.255.255", "ok http://172.31.255.255"},
        {"http://192.168.0.10:8000", "ok http://192.168.0.10:8000"},
        {"http://localhost", "ok http://localhost"},
        {"http://127.0.0.1:8000", "ok http://127.0.0.1:8000"},
        {"http://korvash.local", "ok http://korvash.local"},
        {"http://010.1.2.3", "ok http://010.1.2.3"},
        {"http://+10.1.2.3", "ok http://+10.1.2.3"},
        {"http://172.32.0.1", kHttps},
        {"http://172.15.0.1", kHttps},
        {"http://192.169.0.1", kHttps},
        {"http://11.0.0.1", kHttps},
        {"http://127.0.0.2", kHttps},
        {"http://169.254.1.1", kHttps},
        {"http://8.8.8.8", kHttps},
        {"http://korvash.example.com", kHttps},
        {"http://LOCALHOST", kHttps},
        {"http://korvash.LOCAL", kHttps},
        {"http://10.1.2", kHttps},
        {"http://10.1.2.3.4", kHttps},
        {"http://10.1.2.256", kHttps},
        {"http://10.1..3", kHttps},
        {"http://[::1]:8000", kHttps},
        {"http://[fd00::1]", kHttps},
        // The host is what follows the last "@": user information cannot pass for a local host.
        {"http://10.0.0.1@evil.example", kHttps},
        {"http://user@10.0.0.1:8000", "ok http://user@10.0.0.1:8000"},
        {"http://localhost.evil.example", kHttps},
        {"http://evil.example#@localhost", kHttps},
        {"http://evil.example?@10.0.0.1", kHttps},
        // Characters outside RFC 3986 in the authority, and malformed IP literals.
        {"http://evil.example\\@127.0.0.1", kMalformed},
        {"https://evil.example\\.h.example", kMalformed},
        {"http://a@b@127.0.0.1", kMalformed},
        {"https://h.example\x01", kMalformed},
        {"https://h\"x.example", kMalformed},
        {"https://h<x>.example", kMalformed},
        {"https://h.example:80%", kMalformed},
        {"https://müller.example", kMalformed},
        {"https://[::1", kMalformed},
        {"https://[::1]x", kMalformed},
        {"https://[g::1]", kMalformed},
        {"https://a[::1]", kMalformed},
        {"https://h%2Eexample", "ok https://h%2Eexample"},
    };
    // EXPECT rather than ASSERT: a failing row does not hide the rows after it.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.typed), c.expected) << "« " << c.typed << " »";
    }
}

// What the client connects to comes from the same parse as what was checked.
TEST(ServerAddress, ConnectionTargetComesFromTheCheckedParse) {
    struct Case {
        const char* typed;
        const char* host;
        std::uint16_t port;
        const char* authority;
        const char* target;
        bool secure;
    };
    // The host loses the brackets of an IPv6 literal, while the authority keeps them. User
    // information appears in neither. Without a typed port, the scheme decides, 443 or 80, and the
    // authority then carries no port: "h.example" connects to 443 under the plain name.
    const Case cases[] = {
        {"http://user@10.0.0.1:8000/base/", "10.0.0.1", 8000, "10.0.0.1:8000",
         "/base/api/remote/status", false},
        {"h.example", "h.example", 443, "h.example", "/api/remote/status", true},
        {"https://[::1]:8443", "::1", 8443, "[::1]:8443", "/api/remote/status", true},
        {"http://localhost?x", "localhost", 80, "localhost", "/?x/api/remote/status", false},
    };
    for (const auto& c : cases) {
        auto address = parse_server_address(c.typed);
        ASSERT_TRUE(address) << c.typed;
        auto url = server_url(address.value(), "/api/remote/status");
        ASSERT_TRUE(url) << c.typed;
        EXPECT_EQ(url->host, c.host) << c.typed;
        EXPECT_EQ(url->port, c.port) << c.typed;
        EXPECT_EQ(url->authority, c.authority) << c.typed;
        EXPECT_EQ(url->target, c.target) << c.typed;
        EXPECT_EQ(url->secure(), c.secure) << c.typed;
    }
    // Ports are judged only when the URL is built: parsing accepts these four, server_url refuses
    // them. They are a word, zero, 65536 (one more than 16 bits hold) and a second colon. A caller
    // must therefore check the result of both steps.
    for (const char* typed : {"https://h.example:port", "https://h.example:0",
                              "https://h.example:65536", "https://h.example:1:2"}) {
        auto address = parse_server_address(typed);
        ASSERT_TRUE(address) << typed;
        EXPECT_FALSE(server_url(address.value(), "/api/remote/status")) << typed;
    }
}

}  // namespace
}  // namespace vz
