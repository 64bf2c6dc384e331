// The signed-text scheme shared with the rendezvous server: the signing tag, "|", a purpose word
// ("agent", "register", "answer"), then each field preceded by "|". Nothing is escaped.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "device_key.hpp"

namespace vz {

inline constexpr std::size_t kSigningTagLength = 22;
inline constexpr const char* kDefaultSigningTag = "velmora-zivaze-remote1";

// The signing tag: VZ_SIGNING_TAG when it holds 22 ASCII characters without "|", else the
// built-in default. The rendezvous server must use the same value.
std::string signing_tag();
bool is_valid_signing_tag(std::string_view tag);

// tag|purpose|field|field...
std::string signed_text(std::string_view purpose, std::initializer_list<std::string_view> fields);

// Ed25519 signature of the text's UTF-8 bytes, in standard Base64 (88 characters).
std::string sign_b64(const SigningKey& key, std::string_view text);

// Checks a Base64 signature against a Base64 public key (used by the stand-in server and tests).
bool verify_b64(std::string_view public_key_b64, std::string_view text,
                std::string_view signature_b64);

}  // namespace vz
