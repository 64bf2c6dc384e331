// The agent's local web page: a loopback HTTP server with its request guard, the eight routes
// through which the page watches and drives the agent, and the page itself. Only the stand-alone
// agent started with its web interface runs it; the desktop program never does.
//
// Every request passes the guard first: the Host header must name this server exactly
// ("127.0.0.1:PORT" or "localhost:PORT", so a foreign site reached through a rebound name is
// refused), and every path but "/" must carry the shared record's token in "x-token".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "agent_command.hpp"
#include "error.hpp"
#include "network/http_server.hpp"
#include "ui/status.hpp"

namespace vz {

// The most a JSON request body may hold.
inline constexpr std::size_t kLocalPageBodyLimit = 2 * 1024 * 1024;

// Binds 127.0.0.1:0, makes the shared record from the status, the command sender and the bound
// port (the token is drawn there), and serves the page on `executor` until that executor's
// context stops; nothing else ends the server, which goes on answering after the agent loop has
// ended. The error is the system's text of the bind or of reading the bound address.
Result<UiRef> start_web_ui(const boost::asio::any_io_executor& executor, AgentStatus status,
                           CommandSender commands, HttpServerLimits limits = {});

// The page's address, which carries the token: "http://127.0.0.1:PORT/?t=TOKEN".
std::string local_page_url(const UiShared& ui);

// The page served at "/": one HTML document, constant for the program's life.
extern const std::string_view kLocalPageHtml;

}  // namespace vz
