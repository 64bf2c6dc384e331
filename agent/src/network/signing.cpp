#include "network/signing.hpp"

#include <sodium.h>

#include <cstdlib>

namespace vz {

bool is_valid_signing_tag(std::string_view tag) {
    if (tag.size() != kSigningTagLength) {
        return false;
    }
    for (unsigned char c : tag) {
        if (c < 0x20 || c > 0x7E || c == '|') {
            return false;
        }
    }
    return true;
}

std::string signing_tag() {
    const char* configured = std::getenv("VZ_SIGNING_TAG");
    if (configured && is_valid_signing_tag(configured)) {
        return configured;
    }
    return kDefaultSigningTag;
}

std::string signed_text(std::string_view purpose, std::initializer_list<std::string_view> fields) {
    std::string text = signing_tag();
    text += '|';
    text += purpose;
    for (auto field : fields) {
        text += '|';
        text += field;
    }
    return text;
}

std::string sign_b64(const SigningKey& key, std::string_view text) {
    auto signature = key.sign(text);
    return base64_encode(signature.data(), signature.size());
}

bool verify_b64(std::string_view public_key_b64, std::string_view text,
                std::string_view signature_b64) {
    auto key = base64_decode(public_key_b64);
    auto sig = base64_decode(signature_b64);
    if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES ||
        sig->size() != crypto_sign_BYTES) {
        return false;
    }
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(),
                                       reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

}  // namespace vz
