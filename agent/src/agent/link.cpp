/*
 * Connects the agent to its server, proves its identity by signing a challenge, and registers the
 * device to obtain a pairing code. The network coroutines work on a request copied from the
 * context and return an outcome; go_online and apply_registration then write that outcome to the
 * context and the status. The two paths share the pairing deadline: a registration sets it, a
 * valid one suppresses further registrations, and going online clears it.
 */
#include "agent/link.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kConnectFailed =
    "connexion impossible (Korvash éteint, mauvaise adresse ou pare-feu ?)";
constexpr const char* kUnexpected = "réponse inattendue du serveur : ";

// The three listed statuses replace the underlying error with what the user should do; any other
// failure keeps its own error and gains the general message as context.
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
        default:
            return failure.error.context(kConnectFailed);
    }
}

// The next server message, or nothing when the limit passes first.
asio::awaitable<std::optional<ReceiveOutcome>> recv_within(WsClient& ws, Clock::duration limit) {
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
    // Whichever side finishes first cancels the other, so a receive that loses to the timer is
    // abandoned. as_tuple hands the timer's error code back as a value instead of throwing it.
    auto first = co_await (receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        co_return std::nullopt;
    }
    Received received = std::get<0>(std::move(first));
    std::optional<ReceiveOutcome> outcome(std::move(received.outcome));
    co_return outcome;
}

// Computes base + a * b, stopping at the largest value instead of wrapping. Both tests are made
// before the operation they guard, by dividing and subtracting, and a zero a is let through first
// to avoid dividing by it. With base 5000, a 600 and b 1000 the result is 605000.
std::uint64_t saturating_mul_add(std::uint64_t base, std::uint64_t a, std::uint64_t b) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (a != 0 && b > max / a) {
        return max;
    }
    std::uint64_t product = a * b;
    return product > max - base ? max : base + product;
}

// Needs a JSON object holding both the code as text and the lifetime as an unsigned number; the
// first check that fails gives the error, and request_registration adds its context to it.
Result<Registered> read_registered(std::string_view body) {
    const FreedMemoryRelease release(body.size());
    auto parsed = parse_json_strict(body, kRecordMaxDepth);
    if (!parsed) {
        return std::move(parsed).error();
    }
    const auto& j = parsed.value();
    if (!j.is_object()) {
        return Error("un objet JSON est attendu");
    }
    auto code = json_text(j, "pairing_code");
    if (!code) {
        return std::move(code).error();
    }
    auto expires = json_unsigned(j, "expires_in");
    if (!expires) {
        return std::move(expires).error();
    }
    return Registered{std::move(code).value(), expires.value()};
}

// Draws fresh random bytes for each registration. Eighteen bytes make exactly 24 base64
// characters, and the buffer has room for the terminating zero that the conversion to a string
// relies on.
std::string registration_nonce() {
    unsigned char bytes[18];
    randombytes_buf(bytes, sizeof bytes);
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    char out[sodium_base64_ENCODED_LEN(sizeof bytes, variant)];
    sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, variant);
    return out;
}

}  // namespace

cli::Grant build_grant(const AgentContext& ctx) {
    return cli::Grant{permission_names(ctx.allowed), ctx.platform};
}

LinkRequest link_request(const AgentContext& ctx) {
    return LinkRequest{ctx.server,      ctx.api_key, ctx.config.device_id,
                       ctx.signing_key, ctx.timers,  ctx.lookup};
}

// The request is taken by value so that the coroutine owns it across its suspensions, whatever
// happens to the context meanwhile. Each way out other than "ready" destroys the local WebSocket
// with the coroutine.
asio::awaitable<Handshake> open_handshake(LinkRequest request) {
    auto url = parse_url(websocket_url(request.server, request.device_id));
    if (!url) {
        co_return std::move(url).error();
    }
    // Checked before connecting, so that a key unfit for a header is reported as such and not as a
    // failed connection.
    if (auto header = check_header_value(request.api_key); !header) {
        co_return header.error().context("clé d'API invalide");
    }
    WsClient::Limits limits;
    limits.step = request.timers.network_step;
    limits.idle = request.timers.link_idle;
    HeaderList headers{{"x-api-key", request.api_key}};
    auto connected = co_await WsClient::connect(std::move(url).value(), std::move(headers), limits,
                                                request.lookup);
    if (auto* failure = std::get_if<WsConnectFailure>(&connected)) {
        co_return connect_error(*failure);
    }
    auto ws = std::get<std::unique_ptr<WsClient>>(std::move(connected));

    // The server speaks first, and only to a device it knows.
    std::optional<ReceiveOutcome> first = co_await recv_within(*ws, request.timers.challenge);
    // Silence and a link that ends without a message both count as an unknown device. A message of
    // another kind is an error instead, because the server did speak.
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

    // The signature covers the nonce just received, so it answers this challenge only. The label
    // is "agent" here and "register" in request_registration.
    std::string signature =
        sign_b64(request.key, signed_text("agent", {request.device_id, challenge->nonce}));
    // A named message: GCC 12 destroys a braced temporary inside a co_await expression twice.
    const ClientMessage auth = cli::Auth{std::move(signature)};
    if (auto sent = co_await send_client_message(*ws, auth); !sent) {
        co_return sent.error();
    }

    std::optional<ReceiveOutcome> second = co_await recv_within(*ws, request.timers.network_step);
    // The meaning of silence changes after "auth": a timeout is now an ordinary error, while a
    // closed link means that the server refused the signature's identity.
    if (!second) {
        co_return Error("délai dépassé").context("Korvash ne répond pas à l'authentification");
    }
    if (std::holds_alternative<LinkEnded>(*second)) {
        co_return IdentityRefused{};
    }
    auto* reply = std::get_if<ServerMessage>(&*second);
    if (!reply || !std::holds_alternative<srv::Ready>(*reply)) {
        co_return Error(kUnexpected + describe_receive_outcome(*second));
    }
    co_return std::move(ws);
}

// The grant enters the queue before the sending end is handed to anyone, which guarantees that it
// is the first message out.
OnlineLink go_online(AgentContext& ctx, std::unique_ptr<WsClient> ws) {
    auto channel = make_channel<ClientMessage>();
    queue_client_message(channel.first, build_grant(ctx));
    print_line(stdout,
               "[agent] connecté à Korvash — « stop » coupe la session en cours, « quit » arrête "
               "l'agent.");
    // Without a deadline, registration_skipped no longer holds back a request, so a device that
    // must register again later gets a new code.
    ctx.pairing_deadline.reset();
    if (ctx.ui) {
        ctx.ui->with_status([](AgentStatus& s) {
            s.pairing_code.reset();
            s.pairing_expires_ms.reset();
        });
    }
    set_link(ctx.ui, "online", "");
    agent_log(ctx.ui, "connecté à Korvash");
    return OnlineLink{std::move(ws), std::move(channel.first), std::move(channel.second)};
}

// Handshake and AttemptResult differ only in their success alternative, so the failures are
// carried over one by one and the Error is what remains at the end.
asio::awaitable<AttemptResult> open_link(AgentContext& ctx) {
    Handshake handshake = co_await open_handshake(link_request(ctx));
    if (auto* ws = std::get_if<std::unique_ptr<WsClient>>(&handshake)) {
        co_return go_online(ctx, std::move(*ws));
    }
    if (std::holds_alternative<UnknownDevice>(handshake)) {
        co_return UnknownDevice{};
    }
    if (std::holds_alternative<IdentityRefused>(handshake)) {
        co_return IdentityRefused{};
    }
    co_return std::get<Error>(std::move(handshake));
}

RegistrationRequest registration_request(const AgentContext& ctx) {
    return RegistrationRequest{
        ctx.server,   ctx.api_key,     ctx.config.device_id,   ctx.config.name,
        ctx.platform, ctx.signing_key, ctx.timers.network_step};
}

bool registration_skipped(AgentContext& ctx, bool announce) {
    // No deadline or one already reached means that a new code is needed. The deadline includes
    // the margin taken in apply_registration, so this turns false slightly before the code itself
    // lapses.
    if (!ctx.pairing_deadline || Clock::now() >= *ctx.pairing_deadline) {
        return false;
    }
    if (announce) {
        set_link(ctx.ui, "unpaired", "");
    }
    return true;
}

asio::awaitable<Result<Registered>> request_registration(RegistrationRequest request) {
    std::string nonce = registration_nonce();
    std::uint64_t timestamp = now_ms() / 1000;
    const std::string& id = request.device_id;
    const std::string& name = request.name;
    // The signed text holds the timestamp as decimal text and the body holds it as a number; both
    // come from the one reading above, so they agree.
    std::string ts = std::to_string(timestamp);
    nlohmann::json body;  // keys sorted, written compactly
    body["device_id"] = id;
    body["name"] = name;
    body["nonce"] = nonce;
    body["platform"] = request.platform;
    body["public_key"] = public_key_b64(request.key);
    // The order of these fields is part of what is signed: id, name, timestamp, nonce.
    body["signature"] = sign_b64(request.key, signed_text("register", {id, name, ts, nonce}));
    body["timestamp"] = timestamp;

    HttpRequest http;
    http.method = "POST";
    http.headers = {{"x-api-key", request.api_key}};
    // The replace handler substitutes invalid UTF-8, for instance in the device name, where the
    // default one would throw.
    http.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    http.limit = request.limit;
    std::string url = base_url(request.server) + "/api/remote/devices/register";
    auto answer = co_await http_request(std::move(url), std::move(http));
    if (!answer) {
        co_return std::move(answer).error().context("serveur injoignable");
    }
    const HttpResponse& res = answer.value();
    // The status is judged before the body, so a refusal whose body could not be read is still
    // reported as a refusal, with no text after it.
    if (res.status < 200 || res.status > 299) {
        std::string text = res.body_error ? "" : shown_text(res.body, kShownBytes);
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

void apply_registration(AgentContext& ctx, bool announce, const Result<Registered>& outcome) {
    // A failure leaves the deadline and the code on show as they were, so an earlier code stays
    // usable.
    if (!outcome) {
        std::string chain = outcome.error().text();
        if (announce) {
            set_link_error(ctx.ui, chain);
        } else {
            agent_log(ctx.ui, "code d'appairage impossible : " + chain);
        }
        return;
    }
    const Registered& registered = outcome.value();
    const std::uint64_t expires_in = registered.expires_in;

    // Ten seconds of margin: a code about to lapse is replaced before it does. A lifetime too
    // long for the clock is capped at a century.
    constexpr std::uint64_t kCenturySeconds = 100ull * 365 * 24 * 3600;
    // A lifetime of 600 seconds gives 590. One of 10 or less gives 0, which also keeps the
    // unsigned subtraction from wrapping, and the next registration then asks again at once.
    std::uint64_t valid_for = expires_in > 10 ? std::min(expires_in - 10, kCenturySeconds) : 0;
    ctx.pairing_deadline = Clock::now() + std::chrono::seconds(valid_for);

    print_block(stdout, "\n  Code d'appairage : " + shown_text(registered.pairing_code, 64) +
                            "\n  Saisis-le dans VELMORA Zivaze (application de bureau) ou dans "
                            "VELMORA (Ordinateur > Maintenance à distance). Il vaut " +
                            std::to_string(expires_in / 60) + " minutes.\n\n");
    // The status gets the full lifetime, without the margin, as a now_ms time in milliseconds; the
    // deadline above is on the steady clock and serves only the skip rule.
    std::uint64_t expires_ms = saturating_mul_add(now_ms(), expires_in, 1000);
    if (ctx.ui) {
        ctx.ui->with_status([&](AgentStatus& s) {
            s.pairing_code = registered.pairing_code;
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

// Waits for the whole exchange. The context must outlive it, since the outcome is applied after
// the suspension.
asio::awaitable<void> register_device(AgentContext& ctx, bool announce) {
    if (registration_skipped(ctx, announce)) {
        co_return;
    }
    Result<Registered> outcome = co_await request_registration(registration_request(ctx));
    apply_registration(ctx, announce, outcome);
}

}  // namespace vz
