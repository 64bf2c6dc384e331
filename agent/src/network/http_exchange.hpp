// Inside the HTTP client: the exchange over a connected stream, written once and instantiated
// once per stream kind (http_plain.cpp, http_tls.cpp). Only the client's own files include this.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "error.hpp"
#include "network/http_client.hpp"

namespace vz::http_detail {

using Outgoing = boost::beast::http::request<boost::beast::http::string_body>;

// The error of one step ("connexion à h:443"): a time-out becomes the one time-out cause that
// is_timeout recognises, anything else the system's text.
Error step_error(std::string_view step, const boost::system::error_code& ec);

// Over a connected stream whose expiry bounds every step.
boost::asio::awaitable<Result<HttpResponse>> exchange_plain(boost::beast::tcp_stream& stream,
                                                            Outgoing& request, std::size_t max_body,
                                                            const std::string& host);
// The TLS handshake (SNI, chain and host verified), then the exchange.
boost::asio::awaitable<Result<HttpResponse>> exchange_tls(boost::beast::tcp_stream& stream,
                                                          Outgoing& request, std::size_t max_body,
                                                          const std::string& host);

// Writes the request and reads the answer. A failure before the status line is the request's
// failure; one while reading the body is kept in the answer.
template <class Stream>
boost::asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, Outgoing& request,
                                                      std::size_t max_body,
                                                      const std::string& host) {
    namespace http = boost::beast::http;
    constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto written = co_await http::async_write(stream, request, tuple_awaitable);
    if (std::get<0>(written)) {
        co_return step_error("envoi de la requête à " + host, std::get<0>(written));
    }
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The limit applies to the body only: an answer announcing too long a body still has its
    // status, with a body that could not be read.
    parser.body_limit(boost::none);
    auto head = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (std::get<0>(head)) {
        co_return step_error("lecture de la réponse de " + host, std::get<0>(head));
    }
    HttpResponse response;
    response.status = parser.get().result_int();
    // Beast checks an announced length against the limit only while it reads the header.
    auto announced = parser.content_length();
    if (announced && *announced > max_body) {
        response.body_error =
            Error("corps de la réponse trop long").context("lecture de la réponse de " + host);
        co_return response;
    }
    parser.body_limit(max_body);
    auto rest = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (std::get<0>(rest)) {
        response.body_error = step_error("lecture de la réponse de " + host, std::get<0>(rest));
    } else {
        response.body = std::move(parser.get().body());
    }
    co_return response;
}

}  // namespace vz::http_detail
