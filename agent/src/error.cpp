/*
 * Builds an error's chain from the inside out: a system failure becomes one text, each context
 * goes in front, and text() joins them outermost first.
 */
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
    Error e = *this;
    return std::move(e).context(ctx);
}

Error Error::context(std::string_view ctx) && {
    chain_.insert(chain_.begin(), std::string(ctx));
    return std::move(*this);
}

std::string Error::text() const {
    std::string out;
    for (const auto& part : chain_) {
        // Comparing addresses keeps the separator after an empty first text: the chain "", "x"
        // gives ": x".
        if (!out.empty() || &part != &chain_.front()) {
            out += ": ";
        }
        out += part;
    }
    return out;
}

std::string what_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "exception inconnue";
    }
}

}  // namespace vz
