/*
 * Turns a host and port into a connected socket in two stages, resolve_host and then connect_tcp,
 * which calls it. Each stage races its work against a timer, and whichever ends first decides the
 * result. The blocking look-up runs on a detached thread that shares nothing with the coroutine
 * but a channel, so a caller who gives up leaves nothing dangling. Failures come back as Error
 * values with the stage and the host as context.
 */
#include "network/connect.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "channel.hpp"

namespace vz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors arrive as values, not exceptions. The || operator waits for one side to succeed, and a
// thrown error does not count: a refused connection would then keep waiting for the timer instead
// of moving on to the next address.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Error timed_out() {
    return Error("délai dépassé");
}

// Brackets keep the colons of an IPv6 host apart from the one before the port: host "a:b" with
// port 443 gives "[a:b]:443".
std::string host_port(const std::string& host, std::uint16_t port) {
    bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<Endpoints> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    // AI_NUMERICSERV goes with the port given in digits and avoids a look-up of service names.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // EAI_SYSTEM means the cause is in errno, which has to be read before another call changes it;
    // the other codes have their text in gai_strerror.
    if (rc == EAI_SYSTEM) {
        return Error::system(errno);
    }
    if (rc != 0) {
        return Error(::gai_strerror(rc));
    }
    // Owns the list before the loop, so that it is freed even if push_back throws.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    Endpoints out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        tcp::endpoint endpoint;
        // An address too large for the endpoint's storage is skipped, so the result can be empty
        // even though getaddrinfo succeeded. The copied socket address already holds the port.
        if (a->ai_addrlen <= endpoint.capacity()) {
            std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
            endpoint.resize(a->ai_addrlen);
            out.push_back(endpoint);
        }
    }
    return out;
}

}  // namespace

asio::awaitable<Result<Endpoints>> resolve_host(const std::string& host, std::uint16_t port,
                                                std::chrono::steady_clock::duration limit,
                                                const NameLookup& lookup) {
    const std::string where = "résolution de " + host;
    boost::system::error_code not_an_address;
    auto address = asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
        co_return Endpoints{tcp::endpoint(address, port)};
    }
    auto ex = co_await asio::this_coro::executor;
    // Not bound to the executor: the thread may end after the io_context is gone, and then must
    // hold nothing of it. The receive below completes on this coroutine's executor.
    auto channel = make_channel<Result<Endpoints>>();
    // A copy, because the thread can outlive the caller's function object, to which this coroutine
    // has only a reference.
    NameLookup look_up = lookup ? lookup : NameLookup(system_lookup);
    try {
        // Detached on purpose: getaddrinfo cannot be interrupted. The thread owns its copies and
        // finds the channel closed when nobody waits any more.
        std::thread([look_up = std::move(look_up), host, port, tx = std::move(channel.first)] {
            // An exception leaving a thread's function would end the process, so whatever the
            // look-up throws is turned into an Error and sent like any other result.
            Result<Endpoints> found = Error("échec de la résolution");
            try {
                found = look_up(host, port);
            } catch (const std::exception& e) {
                found = Error(e.what());
            } catch (...) {
                found = Error("échec de la résolution");
            }
            tx.send(std::move(found));
        }).detach();
    } catch (const std::system_error& e) {
        co_return Error::system(e.code()).context(where);
    }
    asio::steady_timer timer(ex, limit);
    auto first = co_await (channel.second.async_receive(tuple_awaitable) ||
                           timer.async_wait(tuple_awaitable));
    if (first.index() == 1) {
        co_return timed_out().context(where);
    }
    auto& received = std::get<0>(first);
    // The receive having ended first does not mean that a result came: both the error and the
    // missing value are ruled out before the dereference below.
    if (std::get<0>(received) || !std::get<1>(received)) {
        co_return Error("abandonnée").context(where);
    }
    Result<Endpoints> found = std::move(*std::get<1>(received));
    if (!found) {
        co_return std::move(found).error().context(where);
    }
    // An empty list counts as a failure, so a successful result holds at least one endpoint.
    if (found->empty()) {
        co_return Error("aucune adresse").context(where);
    }
    co_return found;
}

asio::awaitable<Result<tcp::socket>> connect_tcp(const std::string& host, std::uint16_t port,
                                                 std::chrono::steady_clock::duration limit,
                                                 const NameLookup& lookup) {
    auto endpoints = co_await resolve_host(host, port, limit, lookup);
    if (!endpoints) {
        co_return std::move(endpoints).error();
    }
    const std::string where = "connexion TCP à " + host_port(host, port);
    auto ex = co_await asio::this_coro::executor;
    // One timer serves all the addresses, and it starts after the look-up, which had a full limit
    // of its own. With a limit of 5 s, a first address refused after 2 s leaves 3 s for the
    // others. A lost race cancels the wait but not the expiry, so the next wait keeps the same
    // end.
    asio::steady_timer timer(ex, limit);
    Error last("aucune adresse");
    for (const auto& endpoint : endpoints.value()) {
        // A fresh socket for each address: async_connect opens it for that endpoint's family, and
        // one left from a failed IPv6 attempt would not suit an IPv4 address.
        tcp::socket socket(ex);
        auto done = co_await (socket.async_connect(endpoint, tuple_awaitable) ||
                              timer.async_wait(tuple_awaitable));
        if (done.index() == 1) {
            co_return timed_out().context(where);
        }
        boost::system::error_code ec = std::get<0>(std::get<0>(done));
        if (!ec) {
            boost::system::error_code ignored;
            // Sends small writes without waiting to group them. A failure here costs only latency,
            // so the connection is kept.
            socket.set_option(tcp::no_delay(true), ignored);
            co_return std::move(socket);
        }
        // Only the last address's cause is reported when all of them fail.
        last = Error(ec.message());
    }
    co_return std::move(last).context(where);
}

}  // namespace vz
