// The device's Ed25519 key, and the Base64 and SHA-256 that its public half and its signatures
// are written with (all on libsodium).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vz {

// Initialises libsodium (again harmlessly); throws std::runtime_error when it cannot.
void ensure_sodium();

// The Ed25519 device key. The secret half is wiped when the key is destroyed.
class SigningKey {
  public:
    explicit SigningKey(const std::array<unsigned char, 32>& seed);
    SigningKey(const SigningKey&);
    SigningKey& operator=(const SigningKey&);
    ~SigningKey();

    const std::array<unsigned char, 32>& public_key() const { return public_; }
    // Ed25519 (pure) signature of the bytes.
    std::array<unsigned char, 64> sign(std::string_view message) const;

  private:
    std::array<unsigned char, 64> secret_{};
    std::array<unsigned char, 32> public_{};
};

std::string public_key_b64(const SigningKey& key);
std::string key_fingerprint(const SigningKey& key);
// The SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// Standard Base64 with padding, and its strict reverse (the whole text, padding included).
std::string base64_encode(const unsigned char* data, std::size_t size);
Result<std::string> base64_decode(std::string_view text);

}  // namespace vz
