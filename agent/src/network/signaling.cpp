#include "network/signaling.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "json_util.hpp"
#include "network/http_client.hpp"
#include "network/signing.hpp"
#include "network/url.hpp"
#include "text.hpp"

namespace vz {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kConnectFailed =
    "connexion impossible (Korvash éteint, mauvaise adresse ou pare-feu ?)";
constexpr const char* kUnexpected = "réponse inattendue du serveur : ";

void print_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Error connect_error(const WsConnectFailure& failure) {
    switch (failure.http_status) {
        case 401:
            return Error("clé d'API refusée par Korvash (401) : vérifie la clé saisie");
        case 403:
            return Error("clé d'API incorrecte (403) : vérifie la clé saisie");
        case 404:
            return Error(
                "le plugin « Contrôle à distance » n'est pas activé dans Korvash (404) : "
                "active-le dans la page Plugins");
        case 0:
            return failure.error.context(kConnectFailed);
        default:
            return Error("réponse HTTP " + http_status_text(failure.http_status))
                .context(kConnectFailed);
    }
}

std::uint64_t saturating_mul_add(std::uint64_t base, std::uint64_t a, std::uint64_t b) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (a != 0 && b > max / a) {
        return max;
    }
    std::uint64_t product = a * b;
    return product > max - base ? max : base + product;
}

struct Registered {
    std::string pairing_code;
    std::uint64_t expires_in = 0;
};

Result<Registered> read_registered(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed) {
        return std::move(parsed).error();
    }
    const auto& j = parsed.value();
    if (!j.is_object()) {
        return Error("un objet JSON est attendu");
    }
    auto code = j.find("pairing_code");
    if (code == j.end()) {
        return Error("champ « pairing_code » manquant");
    }
    if (!code->is_string()) {
        return Error("« pairing_code » : un texte est attendu");
    }
    auto expires = j.find("expires_in");
    if (expires == j.end()) {
        return Error("champ « expires_in » manquant");
    }
    if (!expires->is_number_unsigned() &&
        !(expires->is_number_integer() && expires->get<std::int64_t>() >= 0)) {
        return Error("« expires_in » : un entier positif est attendu");
    }
    return Registered{code->get<std::string>(), expires->get<std::uint64_t>()};
}

std::string registration_nonce() {
    unsigned char bytes[18];
    randombytes_buf(bytes, sizeof bytes);
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    char out[sodium_base64_ENCODED_LEN(sizeof bytes, variant)];
    sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, variant);
    return out;
}

asio::awaitable<Result<Registered>> post_registration(const AgentContext& ctx) {
    std::string nonce = registration_nonce();
    std::uint64_t timestamp = now_ms() / 1000;
    const std::string& id = ctx.config.device_id;
    const std::string& name = ctx.config.name;
    std::string ts = std::to_string(timestamp);
    nlohmann::json body;  // keys sorted, written compactly
    body["device_id"] = id;
    body["name"] = name;
    body["nonce"] = nonce;
    body["platform"] = ctx.platform;
    body["public_key"] = public_key_b64(ctx.signing_key);
    body["signature"] = sign_b64(ctx.signing_key, signed_text("register", {id, name, ts, nonce}));
    body["timestamp"] = timestamp;

    HttpRequest request;
    request.method = "POST";
    request.headers = {{"x-api-key", ctx.api_key}};
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.limit = ctx.timers.network_step;
    std::string url = base_url(ctx.server) + "/api/remote/devices/register";
    auto answer = co_await http_request(std::move(url), std::move(request));
    if (!answer) {
        co_return std::move(answer).error().context("serveur injoignable");
    }
    const HttpResponse& res = answer.value();
    if (res.status < 200 || res.status > 299) {
        std::string text = res.body_error ? "" : to_valid_utf8(res.body);
        co_return Error("enregistrement refusé (" + http_status_text(res.status) + ") : " + text);
    }
    if (res.body_error) {
        co_return res.body_error->context("réponse inattendue");
    }
    auto registered = read_registered(res.body);
    if (!registered) {
        co_return std::move(registered).error().context("réponse inattendue");
    }
    co_return std::move(registered).value();
}

// The next server message, or nothing when the limit passes first.
asio::awaitable<std::optional<ReceiveOutcome>> recv_within(
    WsClient& ws, std::chrono::steady_clock::duration limit) {
    // Wrapped, because the || operator would merge the outcome's own alternatives into its
    // result.
    struct Received {
        ReceiveOutcome outcome;
    };
    auto receive = [&ws]() -> asio::awaitable<Received> {
        // Not `Received{co_await ...}`: GCC 12 destroys a co_await result inside braces twice.
        ReceiveOutcome outcome = co_await recv_server_message(ws);
        co_return Received{std::move(outcome)};
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        co_return std::nullopt;
    }
    Received received = std::get<0>(std::move(first));
    std::optional<ReceiveOutcome> outcome(std::move(received.outcome));
    co_return outcome;
}

}  // namespace

asio::awaitable<Status> send_client_message(WsClient& ws, const ClientMessage& message) {
    co_return co_await ws.send_text(serialize_client_message(message));
}

asio::awaitable<ReceiveOutcome> recv_server_message(WsClient& ws) {
    WsRead read = co_await ws.read();
    if (auto* text = std::get_if<std::string>(&read)) {
        auto message = deserialize_server_message(*text);
        if (message) {
            co_return std::move(message).value();
        }
        co_return std::move(message).error().context("message inconnu : " +
                                                     mask_credentials(*text));
    }
    if (std::holds_alternative<WsClosed>(read)) {
        co_return LinkEnded{};
    }
    co_return std::get<Error>(std::move(read));
}

bool queue_client_message(const OutgoingSender& queue, ClientMessage message) {
    return queue.send(std::move(message));
}

cli::Grant build_grant(const AgentContext& ctx) {
    return cli::Grant{permission_names(ctx.allowed), ctx.platform};
}

std::string websocket_url(const std::string& server, const std::string& device_id) {
    std::string base = base_url(server);
    if (base.starts_with("https://")) {
        base = "wss://" + base.substr(8);
    } else if (base.starts_with("http://")) {
        base = "ws://" + base.substr(7);
    }
    return base + "/api/remote/agent/ws?device_id=" + device_id;
}

asio::awaitable<AttemptResult> open_link(AgentContext& ctx) {
    const std::string& device_id = ctx.config.device_id;
    auto url = parse_url(websocket_url(ctx.server, device_id));
    if (!url) {
        co_return std::move(url).error();
    }
    if (auto header = check_header_value(ctx.api_key); !header) {
        co_return header.error().context("clé d'API invalide");
    }
    WsClient::Limits limits;
    limits.step = ctx.timers.network_step;
    HeaderList headers{{"x-api-key", ctx.api_key}};
    auto connected = co_await WsClient::connect(std::move(url).value(), std::move(headers), limits);
    if (auto* failure = std::get_if<WsConnectFailure>(&connected)) {
        co_return connect_error(*failure);
    }
    auto ws = std::get<std::unique_ptr<WsClient>>(std::move(connected));

    // The server speaks first, and only to a device it knows.
    std::optional<ReceiveOutcome> first = co_await recv_within(*ws, ctx.timers.challenge);
    if (!first) {
        co_return UnknownDevice{};
    }
    const ReceiveOutcome& outcome = *first;
    auto* message = std::get_if<ServerMessage>(&outcome);
    if (!message) {
        co_return UnknownDevice{};
    }
    auto* challenge = std::get_if<srv::Challenge>(message);
    if (!challenge) {
        co_return Error(kUnexpected + describe_receive_outcome(outcome));
    }

    std::string signature =
        sign_b64(ctx.signing_key, signed_text("agent", {device_id, challenge->nonce}));
    // A named message: GCC 12 destroys a braced temporary inside a co_await expression twice.
    const ClientMessage auth = cli::Auth{std::move(signature)};
    if (auto sent = co_await send_client_message(*ws, auth); !sent) {
        co_return sent.error();
    }

    ReceiveOutcome second = co_await recv_server_message(*ws);
    if (std::holds_alternative<LinkEnded>(second)) {
        co_return IdentityRefused{};
    }
    auto* reply = std::get_if<ServerMessage>(&second);
    if (!reply || !std::holds_alternative<srv::Ready>(*reply)) {
        co_return Error(kUnexpected + describe_receive_outcome(second));
    }

    auto channel = make_channel<ClientMessage>();
    queue_client_message(channel.first, build_grant(ctx));
    print_stdout(
        "[agent] connecté à Korvash — « stop » coupe la session en cours, « quit » arrête "
        "l'agent.\n");
    ctx.pairing_deadline.reset();
    if (ctx.ui) {
        ctx.ui->with_status([](AgentStatus& s) {
            s.pairing_code.reset();
            s.pairing_expires_ms.reset();
        });
    }
    set_link(ctx.ui, "online", "");
    agent_log(ctx.ui, "connecté à Korvash");
    co_return OnlineLink{std::move(ws), std::move(channel.first), std::move(channel.second)};
}

asio::awaitable<void> register_device(AgentContext& ctx, bool announce) {
    auto now = std::chrono::steady_clock::now();
    if (ctx.pairing_deadline && now < *ctx.pairing_deadline) {
        if (announce) {
            set_link(ctx.ui, "unpaired", "");
        }
        co_return;
    }
    auto registered = co_await post_registration(ctx);
    if (!registered) {
        std::string chain = registered.error().text();
        if (announce) {
            set_link_error(ctx.ui, chain);
        } else {
            agent_log(ctx.ui, "code d'appairage impossible : " + chain);
        }
        co_return;
    }
    const auto& [code, expires_in] = registered.value();

    // Ten seconds of margin: a code about to lapse is replaced before it does. A lifetime too
    // long for the clock is capped at a century.
    constexpr std::uint64_t kCenturySeconds = 100ull * 365 * 24 * 3600;
    std::uint64_t valid_for = expires_in > 10 ? std::min(expires_in - 10, kCenturySeconds) : 0;
    ctx.pairing_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(valid_for);

    print_stdout("\n  Code d'appairage : " + code +
                 "\n  Saisis-le dans VELMORA Zivaze (application de bureau) ou dans VELMORA "
                 "(Ordinateur > Maintenance à distance). Il vaut " +
                 std::to_string(expires_in / 60) + " minutes.\n\n");
    std::uint64_t expires_ms = saturating_mul_add(now_ms(), expires_in, 1000);
    if (ctx.ui) {
        ctx.ui->with_status([&](AgentStatus& s) {
            s.pairing_code = code;
            s.pairing_expires_ms = expires_ms;
        });
    }
    if (announce) {
        set_link(ctx.ui, "unpaired", "");
        agent_log(ctx.ui, "en attente de l'appairage : saisis le code dans VELMORA Zivaze");
    } else {
        agent_log(ctx.ui, "nouveau code d'appairage : saisis-le dans VELMORA Zivaze");
    }
}

}  // namespace vz
