#include "error.hpp"

#include <cstring>

namespace vz {

Error Error::system(int code) {
    return system(std::error_code(code, std::generic_category()));
}

Error Error::system(const std::error_code& ec) {
    return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

Error Error::context(std::string_view ctx) const& {
    return Error(std::string(ctx) + ": " + text_);
}

Error Error::context(std::string_view ctx) && {
    text_.insert(0, std::string(ctx) + ": ");
    return std::move(*this);
}

}  // namespace vz
