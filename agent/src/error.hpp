// Errors as values: a context text followed by its chain of causes, shown as
// "context: cause: cause". Expected failures travel as Result<T>; exceptions are kept for broken
// set-up and for a thread body that fails as a whole.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vz {

class Error {
  public:
    Error() = default;
    explicit Error(std::string text) { chain_.push_back(std::move(text)); }

    // A failure reported by the system: its message, then " (os error N)".
    static Error system(int code);
    static Error system(const std::error_code& ec);

    // Puts a context in front of this error: "context: <this error>".
    Error context(std::string_view ctx) const&;
    Error context(std::string_view ctx) &&;

    // The whole chain: the context, then each cause, joined by ": ".
    std::string text() const;
    // The texts from the outermost inwards.
    const std::vector<std::string>& chain() const { return chain_; }

  private:
    std::vector<std::string> chain_;
};

template <class T>
class Result {
  public:
    Result() requires std::is_default_constructible_v<T>
    = default;
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

struct Ok {};
using Status = Result<Ok>;
inline Status ok() {
    return Ok{};
}

// The text of a caught exception: its what(), or "exception inconnue" for one that is not a
// std::exception.
std::string what_of(std::exception_ptr e);

}  // namespace vz
