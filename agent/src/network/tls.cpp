#include "network/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace vz {

boost::asio::ssl::context& client_tls_context() {
    static boost::asio::ssl::context ctx = [] {
        boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(boost::asio::ssl::verify_peer);
        return c;
    }();
    return ctx;
}

Status prepare_tls_handle(SSL* ssl, const std::string& host) {
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!not_an_address) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            return Error("vérification TLS impossible pour " + host);
        }
    } else {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
            return Error("vérification TLS impossible pour " + host);
        }
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return ok();
}

}  // namespace vz
