// The one strict JSON reader, and typed readers for the members of an object.
//
// nlohmann's own reader stops at a NUL byte (what follows is never looked at) and keeps the last of
// two equal keys silently; every JSON text that comes from a file or from the network is read here
// instead.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vz {

struct JsonRules {
    enum class Duplicates {
        Refuse,  // a key given twice in any object is an error
        Report,  // listed in the result: the caller decides which repeated keys matter
    };
    Duplicates duplicates = Duplicates::Refuse;
    // Most levels of arrays and objects (the outermost value counts as one); 0: no limit.
    std::size_t max_depth = 0;
};

struct JsonDuplicate {
    std::string object;  // JSON pointer of the object holding the key twice ("" for the outermost)
    std::string key;
    bool operator==(const JsonDuplicate&) const = default;
};

struct JsonDocument {
    nlohmann::json value;
    std::vector<JsonDuplicate> duplicates;  // with Duplicates::Report, in reading order
};

// Reads exactly one JSON value: a NUL byte anywhere, anything but white space after the value,
// nesting deeper than the rules allow, or (with Refuse) a repeated key is an error. The error text
// is the reader's own description.
Result<JsonDocument> read_json(std::string_view text, const JsonRules& rules);

// read_json with the default rules (duplicates refused, no depth limit): the value alone.
Result<nlohmann::json> parse_json_strict(std::string_view text);

// Members of an object, by exact name. A missing member, or a value of another JSON type, is an
// error naming the member.
Result<std::string> json_text(const nlohmann::json& object, std::string_view name);
// A missing member and null both give nothing.
Result<std::optional<std::string>> json_optional_text(const nlohmann::json& object,
                                                      std::string_view name);
// An array of strings; a single string is refused.
Result<std::vector<std::string>> json_text_list(const nlohmann::json& object,
                                                std::string_view name);
// An integer from 0 to 2^64 - 1; a negative number, a fraction or an exponent form is refused.
Result<std::uint64_t> json_unsigned(const nlohmann::json& object, std::string_view name);

}  // namespace vz
