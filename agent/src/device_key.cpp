/*
 * Wraps libsodium to hold a signing key and to turn bytes into Base64 or hex text. A SigningKey is
 * expanded from a 32-byte seed, and its public half is written as Base64, which is also the text
 * that the fingerprint hashes. Decoding checks the shape of the text before libsodium converts it,
 * so malformed input comes back as an Error, while a library that cannot start throws.
 */
#include "device_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace vz {

void ensure_sodium() {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium indisponible");
    }
}

// The seed fixes both halves, so the same seed gives the same key pair again.
SigningKey::SigningKey(const std::array<unsigned char, 32>& seed) {
    ensure_sodium();
    crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}
SigningKey::SigningKey(const SigningKey&) = default;
SigningKey& SigningKey::operator=(const SigningKey&) = default;
SigningKey::~SigningKey() {
    // A plain fill just before destruction could be dropped as a dead store; sodium_memzero is
    // not. Each copy of a key holds its own secret and wipes it here.
    sodium_memzero(secret_.data(), secret_.size());
}

std::array<unsigned char, 64> SigningKey::sign(std::string_view message) const {
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return sig;
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
    ensure_sodium();
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    // The length counts a terminating NUL, which libsodium writes: 32 bytes need 44 characters
    // plus one, so 45 here and 44 after the resize.
    std::string out(sodium_base64_ENCODED_LEN(size, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

namespace {

bool is_base64_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The shape of standard Base64: whole groups of four, letters of the alphabet only, and at most
// two "=" that end the text. libsodium's own reader is not enough: it takes every byte from 0x80
// up for "/". Every Base64 text the programs read goes through base64_decode, and so through this.
bool is_base64_shape(std::string_view text) {
    // Empty text passes, with zero groups, and decodes to an empty string.
    if (text.size() % 4 != 0) {
        return false;
    }
    std::size_t letters = text.size();
    // "TQ==" leaves two letters to check. "T===" loses only two signs, so the third meets the
    // alphabet test and is refused.
    for (int pad = 0; pad < 2 && letters > 0 && text[letters - 1] == '='; ++pad) {
        --letters;
    }
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(letters),
                       is_base64_letter);
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    ensure_sodium();
    if (!is_base64_shape(text)) {
        return Error("Base64 invalide");
    }
    // Four letters give at most three bytes, so the text's own size is always room enough; the
    // resize below trims the rest.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return Error("Base64 invalide");
    }
    out.resize(len);
    return out;
}

std::string public_key_b64(const SigningKey& key) {
    return base64_encode(key.public_key().data(), key.public_key().size());
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // One character more than the digits, for the NUL that sodium_bin2hex writes; the returned
    // string leaves it out.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

std::string key_fingerprint(const SigningKey& key) {
    // The hash covers the 44 Base64 characters, not the 32 raw bytes. The 16 hex digits kept are
    // the first 64 bits of the digest.
    return sha256_hex(public_key_b64(key)).substr(0, 16);
}

}  // namespace vz
