// The one way the agent opens a TCP connection: look the host up, then try each address in turn.
//
// Boost 1.81's resolver runs getaddrinfo on a thread of its own that neither a time limit nor a
// cancellation can interrupt, and that the io_context waits for when it shuts down. A name is
// therefore looked up on a thread of its own that owns copies of what it needs and hands its
// result over a channel: the caller can give up at once (time limit or cancellation) and the
// thread ends whenever getaddrinfo returns. An IP address is used as it is, without a look-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error.hpp"

namespace vz {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// A blocking name look-up; empty: the system's (getaddrinfo). Tests give their own. It runs on a
// detached thread, so it must own everything it uses.
using NameLookup = std::function<Result<Endpoints>(const std::string& host, std::uint16_t port)>;

// The addresses of the host: at once for an IP address, else from `lookup` on a thread of its
// own, within `limit`. Honours terminal cancellation at once. Errors name the host.
boost::asio::awaitable<Result<Endpoints>> resolve_host(const std::string& host, std::uint16_t port,
                                                       std::chrono::steady_clock::duration limit,
                                                       const NameLookup& lookup = {});

// Resolves, then connects to each address in turn until one answers, each step within `limit`.
// Honours terminal cancellation. Errors name the host and the step ("résolution de HOST",
// "connexion TCP à HOST:PORT").
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::duration limit,
    const NameLookup& lookup = {});

}  // namespace vz
