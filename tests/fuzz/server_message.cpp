// The rendezvous link's messages, as the agent reads each text the server sends.
#include <string>

#include "fuzz_check.hpp"
#include "network/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz;
    std::string_view text = fuzz::as_text(data, size);
    auto message = deserialize_server_message(text);
    // A NUL byte is never part of a JSON text, wherever it stands.
    fuzz::check(!message || text.find('\0') == std::string_view::npos, "NUL accepted");
    if (message) {
        (void)describe_server_message(message.value());
    }
    // What the log shows of a received text: masking what was masked changes nothing more.
    std::string masked = mask_credentials(text);
    fuzz::check(mask_credentials(masked) == masked, "mask not settled", masked);
    return 0;
}
