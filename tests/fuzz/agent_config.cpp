// The stand-alone agent's config.json, as the agent reads it at start.
#include "fuzz_check.hpp"
#include "identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz;
    std::string_view text = fuzz::as_text(data, size);
    auto config = config_from_json_text(text);
    if (!config) {
        return 0;
    }
    fuzz::check(text.find('\0') == std::string_view::npos, "NUL accepted");
    // What was read is written back and reads the same.
    std::string written = config_to_json_text(config.value());
    auto again = config_from_json_text(written);
    fuzz::check(again && again.value() == config.value(), "config does not read back", written);
    return 0;
}
