/*
 * Checks three steps of a proxied server call without using the network: whether a method and path
 * may be called at all, what a status and body become for the caller, and how a typed address and
 * key become a client. The first two are tables of inputs and exact outcomes. Error texts are
 * compared in full, so rewording a message means changing its row here too.
 */
#include <gtest/gtest.h>

#include "api_client.hpp"
#include "api_proxy.hpp"

namespace vz {
namespace {

TEST(ApiProxy, AllowlistTable) {
    struct Case {
        const char* method;
        const char* path;
        bool allowed;
    };
    // Methods and paths match case-sensitively, which is why "/devices/Register" passes as an
    // ordinary id while "/devices/register" is refused. The same path can be open to one method
    // only: "/sessions/s1/reconnect" takes POST but not GET. A query may be empty, but "%", "+",
    // ":", a space, a second "?" or a non-ASCII letter in it refuses the whole call.
    const Case cases[] = {
        {"GET", "/status", true},
        {"GET", "/devices", true},
        {"GET", "/ice-servers", true},
        {"GET", "/ice-servers?session_id=s_12-ab", true},
        {"GET", "/devices/dev_0123456789abcdef", true},
        {"GET", "/devices/", true},  // an empty id is still one segment
        {"GET", "/devices/register", false},
        {"GET", "/devices/Register", true},
        {"GET", "/sessions/s1", true},
        {"GET", "/sessions/s1/signaling?after=12", true},
        {"GET", "/sessions//signaling", false},  // "//" is refused before the segments count
        {"GET", "/sessions/s1/signaling/", false},
        {"GET", "/sessions/s1/reconnect", false},
        {"GET", "/sessions", false},
        {"POST", "/pair", true},
        {"POST", "/sessions", true},
        {"POST", "/sessions/s1", false},
        {"POST", "/signaling/offer", true},
        {"POST", "/signaling/answer", true},
        {"POST", "/signaling/ice", true},
        {"POST", "/signaling/other", false},
        {"POST", "/sessions/s1/reconnect", true},
        {"POST", "/devices/register", false},
        {"DELETE", "/sessions/s1", true},
        {"DELETE", "/sessions", false},
        {"DELETE", "/sessions/s1?x=1&y=2", true},
        {"get", "/devices", false},
        {"PUT", "/devices", false},
        {"PATCH", "/sessions/s1", false},
        {"GET", "devices", false},
        {"GET", "", false},
        {"GET", "/", false},
        {"GET", "//devices", false},
        {"GET", "/devices/..", false},
        {"GET", "/sessions/s.1", false},
        {"GET", "/devices?x=%41", false},
        {"GET", "/devices?x=a+b", false},
        {"GET", "/devices?x=a:b", false},
        {"GET", "/devices?x=a b", false},
        {"GET", "/devices?x?y", false},
        {"GET", "/devices?é", false},
        {"GET", "/devices?", true},
        {"GET", "/devices#x", false},
        {"GET", "/devices\\x", false},
        {"GET", "/STATUS", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api_call_allowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
    }
}

// What a call gives for an answer that came.
TEST(ApiProxy, AnswerMappingTable) {
    // A 200 body must parse as JSON in full, so trailing text fails, while a bare null is a valid
    // value. For an error status, a "detail" string in a JSON object wins over the built-in text,
    // as 500 with "Panne." shows. A detail that is a number or null, or a body that isn't an
    // object, falls back to the text for the status.
    struct Case {
        unsigned status;
        const char* body;
        std::string expected;  // "value <json>" or "error <text>"
    };
    const Case cases[] = {
        {200, R"({"b": 1, "a": [true]})", R"(value {"b":1,"a":[true]})"},  // order kept
        {200, "null", "value null"},
        {204, "", "error Réponse inattendue du serveur."},
        {200, "<html>ok</html>", "error Réponse inattendue du serveur."},
        {200, "{} x", "error Réponse inattendue du serveur."},
        {403, R"({"detail": "Clé révoquée."})", "error Clé révoquée."},
        {500, R"({"detail": "Panne."})", "error Panne."},
        {403, "<html>Forbidden</html>", "error Clé du contrôleur refusée par le serveur."},
        {401, "", "error Clé du contrôleur refusée par le serveur."},
        {404, R"({"detail": 404})",
         "error Ce serveur ne répond pas comme un serveur de rendez-vous (adresse incorrecte ?)."},
        {429, R"(["detail"])", "error Trop d'essais : patiente quelques instants."},
        {502, "", "error Le serveur de rendez-vous est indisponible."},
        {503, "", "error Le serveur de rendez-vous est indisponible."},
        {504, R"({"detail": null})", "error Le serveur de rendez-vous est indisponible."},
        {500, "", "error Erreur du serveur (code 500)."},
        {418, "", "error Erreur du serveur (code 418)."},
        {302, "", "error Erreur du serveur (code 302)."},  // redirects are not followed
    };
    for (const auto& c : cases) {
        auto r = api_answer(c.status, c.body);
        // The prefix lets one string comparison cover both outcomes, so a value can't pass for an
        // error. dump() writes no spaces, hence the compact JSON in the expected column.
        std::string got = r ? "value " + r.value().dump() : "error " + r.error().text();
        EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
    }
    // A hostile nesting depth is refused rather than written out again recursively.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(api_answer(200, deep).error().text(), "Réponse inattendue du serveur.");
    // Moderate nesting must still pass: 200 levels are accepted where 100000 are refused, so the
    // limit lies somewhere between.
    std::string fine = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(api_answer(200, fine));
}

// In the first call both arguments are bad, and the address error is the one reported. A key of
// white space only counts as missing.
TEST(ApiProxy, ClientChecksAddressBeforeKey) {
    EXPECT_EQ(build_api_client("ftp://x", "").error().text(),
              "L'adresse doit commencer par https:// (ou http:// sur un réseau local).");
    EXPECT_EQ(build_api_client("https://h.example", " \t ").error().text(),
              "Saisis la clé du contrôleur.");
    // Spaces around both values are dropped, and the base keeps only scheme, host and port:
    // "/api/remote" is cut off.
    auto client = build_api_client(" http://localhost:8000/api/remote ", "  k1  ");
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base.text, "http://localhost:8000");
    EXPECT_EQ(client->key, "k1");
}

}  // namespace
}  // namespace vz
