#include "platform/platform.hpp"

namespace vz {

PlatformFunctions default_platform() {
    return PlatformFunctions{
        [] { return list_screens(); },
        [](std::size_t index) { return open_capturer(index); },
        [] { return input_backend_new(); },
        clipboard_factory(),
    };
}

}  // namespace vz
