// The WebSocket client over one Beast stream type. Included only by ws_plain.cpp and ws_tls.cpp,
// so that each stream kind is instantiated once.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "network/http_client.hpp"
#include "network/ws_kinds.hpp"

namespace vz::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

inline std::string where_upgrade(const Url& url) {
    return "ouverture WebSocket sur " + url.authority;
}

template <class Ws>
class StreamClient final : public WsClient {
  public:
    StreamClient(std::unique_ptr<Ws> ws, std::string authority)
        : ws_(std::move(ws)), authority_(std::move(authority)) {}

    // Sends the upgrade request and checks the answer. The stream's own timers take over: the
    // handshake within limits.step, then the idle limit with keep-alive pings.
    static asio::awaitable<ConnectResult> upgrade(std::unique_ptr<Ws> ws, const Url& url,
                                                  const HeaderList& headers, const Limits& limits) {
        beast::get_lowest_layer(*ws).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits.step;
        timeouts.idle_timeout = limits.idle;
        timeouts.keep_alive_pings = true;
        ws->set_option(timeouts);
        ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            req.erase(beast::http::field::user_agent);
            for (const auto& [name, value] : headers) {
                req.set(name, value);
            }
        }));
        ws->read_message_max(limits.max_message);
        websocket::response_type res;
        auto done = co_await ws->async_handshake(res, url.authority, url.target, tuple_awaitable);
        boost::system::error_code ec = std::get<0>(done);
        if (ec == websocket::error::upgrade_declined) {
            co_return WsConnectFailure{res.result_int(),
                                       Error("réponse HTTP " + http_status_text(res.result_int()))
                                           .context(where_upgrade(url))};
        }
        if (ec) {
            co_return WsConnectFailure{0, Error(ec.message()).context(where_upgrade(url))};
        }
        co_return std::make_unique<StreamClient>(std::move(ws), url.authority);
    }

    asio::awaitable<Status> send_text(std::string text) override {
        ws_->text(true);
        auto done = co_await ws_->async_write(asio::buffer(text), tuple_awaitable);
        if (std::get<0>(done)) {
            co_return Error(std::get<0>(done).message()).context("envoi vers " + authority_);
        }
        co_return ok();
    }

    asio::awaitable<WsRead> read() override {
        while (!ended_) {
            buffer_.clear();
            auto done = co_await ws_->async_read(buffer_, tuple_awaitable);
            boost::system::error_code ec = std::get<0>(done);
            if (ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
                ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                ended_ = true;
                break;
            }
            if (ec) {
                ended_ = true;
                co_return Error(ec.message()).context("lecture depuis " + authority_);
            }
            if (ws_->got_text()) {
                co_return beast::buffers_to_string(buffer_.data());
            }
            // Binary data: not for us.
        }
        co_return WsClosed{};
    }

    void abort() override {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        ended_ = true;
    }

  private:
    std::unique_ptr<Ws> ws_;
    std::string authority_;  // host[:port], for the errors
    beast::flat_buffer buffer_;
    bool ended_ = false;
};

}  // namespace vz::ws_detail
