/*
 * Makes one HTTP call to the controller API and reduces its outcome to a JSON value or a French
 * error text. build_api_client refuses a bad address or an empty key before there is a client to
 * send with. api_call then builds the URL, sends the request and passes status and body to
 * api_answer, which decides between value and error without any network access.
 */
#include "api_client.hpp"

#include "json_util.hpp"
#include "network/http_client.hpp"
#include "network/tls.hpp"
#include "text.hpp"

namespace vz {

using nlohmann::ordered_json;

namespace {

constexpr const char* kNoKey = "Saisis la clé du contrôleur.";
constexpr const char* kTimedOut = "Le serveur ne répond pas (délai dépassé).";
constexpr const char* kUnexpected = "Réponse inattendue du serveur.";
// Deeper answers are refused: writing them out again for the page recurses once per level.
constexpr std::size_t kMaxDepth = 256;

// One JSON value with nothing but white space after it, at most kMaxDepth levels deep, its
// objects in the server's order (a repeated key keeps its last value).
std::optional<ordered_json> parse_answer(std::string_view text) {
    // A repeated key is reported instead of failing the read, and that report is not looked at
    // here.
    auto doc = read_ordered_json(
        text,
        {.max_depth = kMaxDepth, .duplicates = JsonRules::Duplicates::Report, .report_in = {}});
    if (!doc) {
        return std::nullopt;
    }
    return std::move(doc->value);
}

// The fallback for a failure that brings no usable text of its own. Codes without a case keep
// their number: 500 gives "Erreur du serveur (code 500).", and a redirect such as 302 is worded
// the same way.
std::string status_text(unsigned status) {
    switch (status) {
        case 401:
        case 403:
            return "Clé du contrôleur refusée par le serveur.";
        case 404:
            return "Ce serveur ne répond pas comme un serveur de rendez-vous (adresse "
                   "incorrecte ?).";
        case 429:
            return "Trop d'essais : patiente quelques instants.";
        case 502:
        case 503:
        case 504:
            return "Le serveur de rendez-vous est indisponible.";
        default:
            return "Erreur du serveur (code " + std::to_string(status) + ").";
    }
}

}  // namespace

Result<ApiClient> build_api_client(std::string_view server, std::string_view key,
                                   std::chrono::steady_clock::duration limit) {
    auto base = parse_server_address(server);
    if (!base) {
        return std::move(base).error();
    }
    std::string_view trimmed = trim(key);
    if (trimmed.empty()) {
        return Error(kNoKey);
    }
    try {
        // Called for its failure, not its result: a CA store that cannot be loaded becomes an
        // error text here, before any request is started.
        client_tls_context();  // the CA store, loaded once for the process
    } catch (const std::exception& e) {
        return Error(std::string("Client HTTP impossible : ") + e.what());
    }
    return ApiClient{std::move(base).value(), std::string(trimmed), limit};
}

ApiCall api_get(std::string path) {
    return ApiCall{"GET", std::move(path), std::nullopt};
}

Result<ordered_json> api_answer(unsigned status, std::string_view body) {
    // Parsed before the status is looked at, since both outcomes use it. A success status still
    // needs a JSON body: a 204 with nothing in it gives the "unexpected answer" text.
    auto value = parse_answer(body);
    if (status >= 200 && status <= 299) {
        if (!value) {
            return Error(kUnexpected);
        }
        return std::move(*value);
    }
    if (value && value->is_object()) {
        auto detail = value->find("detail");
        // Text is the one form of "detail" that can be shown as it stands. A 404 whose "detail" is
        // a list falls through to the text for 404.
        if (detail != value->end() && detail->is_string()) {
            return Error(detail->get<std::string>());
        }
    }
    return Error(status_text(status));
}

// The coroutine holds the client by reference, so the caller must keep it alive until the call
// completes; the ApiCall is taken by value and lives in the coroutine's own frame.
boost::asio::awaitable<Result<ordered_json>> api_call(const ApiClient& client, ApiCall call) {
    const std::string unreachable = "Serveur injoignable (" + client.base.text + ").";
    auto url = server_url(client.base, "/api/remote" + call.path);
    if (!url) {
        co_return Error(unreachable);
    }
    HttpRequest request;
    request.method = std::move(call.method);
    request.headers = {{"x-api-key", client.key}};
    request.body = std::move(call.body);
    request.limit = client.limit;
    request.max_body = kApiMaxBody;
    auto answer = co_await http_request(std::move(url).value(), std::move(request));
    if (!answer) {
        co_return Error(is_timeout(answer.error()) ? kTimedOut : unreachable);
    }
    const HttpResponse& response = answer.value();
    // A body that could not be read is treated as empty and the status still counts: 503 keeps its
    // own text, while 200 becomes an unexpected answer.
    std::string body = response.body_error ? std::string() : to_valid_utf8(response.body);
    co_return api_answer(response.status, body);
}

}  // namespace vz
