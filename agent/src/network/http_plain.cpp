// The HTTP exchange over plain TCP: Beast's HTTP operations for this stream kind live here only.
#include "network/http_exchange.hpp"

namespace vz::http_detail {

boost::asio::awaitable<Result<HttpResponse>> exchange_plain(boost::beast::tcp_stream& stream,
                                                            Outgoing& request, std::size_t max_body,
                                                            const std::string& host) {
    co_return co_await exchange(stream, request, max_body, host);
}

}  // namespace vz::http_detail
