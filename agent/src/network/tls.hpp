// TLS for the agent's and the shell's connections: the system's CA store (OpenSSL honours
// SSL_CERT_FILE and SSL_CERT_DIR), chain and host name verified, SNI sent.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "error.hpp"

namespace vz {

// One client context for the process, made on first use.
boost::asio::ssl::context& client_tls_context();

// Sets SNI (for names) and host name or IP verification on a new stream's handle, before its
// handshake.
Status prepare_tls_handle(SSL* ssl, const std::string& host);

}  // namespace vz
