// The capture command's argument and file name: the page's Base64 of a PNG, and the device name
// that the file name is made from.
#include <sodium.h>

#include <string>

#include "capture_file.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz;
    std::string_view text = fuzz::as_text(data, size);

    // Strict Base64: what decodes is exactly the standard encoding of the bytes it gave.
    auto png = decode_capture(text);
    if (png) {
        const std::string& bytes = png.value();
        fuzz::check(bytes.starts_with("\x89PNG\r\n\x1a\n") && bytes.size() <= kCaptureBytesMax,
                    "not a PNG of the allowed size");
        std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                            '\0');
        sodium_bin2base64(encoded.data(), encoded.size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        encoded.pop_back();  // its NUL
        fuzz::check(encoded == trim(text), "Base64 accepted in a form of its own", text);
    }

    // The device's part of the file name: 1 to 24 letters, digits, "-" and inner "_".
    const std::string part = capture_device_part(text);
    fuzz::check(!part.empty() && part.size() <= 24 && part.front() != '_' && part.back() != '_',
                "device part length or ends", part);
    for (char c : part) {
        fuzz::check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_',
                    "device part character", part);
    }
    const std::string name = capture_file_name(part, "20260101-000000", 99);
    fuzz::check(name.ends_with("-99.png") && name.find('/') == std::string::npos, "file name form",
                name);
    return 0;
}
