// Test certificates made with OpenSSL's C API: a CA, and a server certificate it signs for the
// loopback address and "localhost".
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "rendezvous/stand_in.hpp"

namespace vz::standin {

namespace {

// One deleter type serves every resource here through overloads, so Owned<T> needs no argument
// beyond T. unique_ptr skips the deleter for null, so fclose never gets a null FILE.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(FILE* p) const { std::fclose(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Turns a failed step into an exception that names the step. OpenSSL's own error queue is not
// read, so the message holds nothing beyond `what`.
void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificates: ") + what);
    }
}

Owned<EVP_PKEY> new_key() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

// The context hands OpenSSL both certificates because values such as "hash" and "keyid:always" are
// computed from them. The certificate's public key must therefore be set before this is called.
// X509_add_ext stores a copy, so ext is still freed here, and position -1 appends.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    require(ext != nullptr, "extension");
    require(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

// A certificate for `key` with the common name, signed by issuer_key (itself when no issuer).
Owned<X509> new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                            EVP_PKEY* issuer_key) {
    Owned<X509> cert(X509_new());
    require(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    require(X509_set_version(cert.get(), 2) == 1, "version");
    Owned<BIGNUM> serial(BN_new());
    require(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
            "serial");
    // X509_get_serialNumber returns the certificate's own field, so the number is written in place
    // and there is nothing more to free.
    require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
            "serial");
    // An hour back for clocks that differ a little; thirty days ahead for local trials.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    require(X509_set_pubkey(cert.get(), key) == 1, "public key");
    // This name also belongs to the certificate; the entries added below change it directly.
    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("Stand-in test"), -1,
                                       -1, 0) == 1 &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(common_name), -1,
                                           -1, 0) == 1,
            "subject");
    // A self-signed certificate is its own signer. Its subject must be filled in by now, because
    // the next line copies it as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    if (issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
        // This copies the issuer's subject key identifier and fails if the issuer has none, so the
        // branch below must add one to the CA.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    }
    // Signing comes last since the signature covers all the fields and extensions above. X509_sign
    // returns the signature's length, hence the test for more than 0 and not for 1.
    require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
    return cert;
}

Owned<FILE> open_for_writing(const std::filesystem::path& path) {
    Owned<FILE> file(std::fopen(path.c_str(), "wb"));
    require(file != nullptr, "cannot write a file");
    return file;
}

}  // namespace

// Writes ca.pem for clients to trust, and server.pem with server.key for the server, replacing
// files of those names. The CA's key stays in memory and is gone on return, so a later call makes
// a new CA and clients need the new ca.pem.
void make_test_certificates(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto ca_key = new_key();
    auto ca = new_certificate(ca_key.get(), "Stand-in test CA", nullptr, ca_key.get());
    auto server_key = new_key();
    auto server = new_certificate(server_key.get(), "localhost", ca.get(), ca_key.get());

    auto ca_file = open_for_writing(dir / "ca.pem");
    require(PEM_write_X509(ca_file.get(), ca.get()) == 1, "ca.pem");
    auto chain_file = open_for_writing(dir / "server.pem");
    // The server's own certificate must come first and its issuer after it, the order in which TLS
    // servers load a chain file.
    require(PEM_write_X509(chain_file.get(), server.get()) == 1 &&
                PEM_write_X509(chain_file.get(), ca.get()) == 1,
            "server.pem");
    auto key_file = open_for_writing(dir / "server.key");
    // The mode is narrowed while the file is still empty, so the key is never on disk under the
    // wider default mode. The stream is already open and keeps its access.
    std::filesystem::permissions(dir / "server.key", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
    // With no cipher and no password callback the key is written unencrypted, so a server can load
    // it without a prompt.
    require(PEM_write_PrivateKey(key_file.get(), server_key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1,
            "server.key");
    // The deleter drops fclose's result, so a full disk would pass unnoticed without this explicit
    // flush.
    require(std::fflush(ca_file.get()) == 0 && std::fflush(chain_file.get()) == 0 &&
                std::fflush(key_file.get()) == 0,
            "flush");
}

}  // namespace vz::standin
