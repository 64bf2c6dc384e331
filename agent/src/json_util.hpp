// The one strict JSON reader, and typed readers for the members of an object.
//
// nlohmann's own reader stops at a NUL byte (what follows is never looked at) and keeps the last of
// two equal keys silently; every JSON text that comes from a file or from the network is read here
// instead.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vz {

// The depth limit of a record read from outside whose unknown members are skipped whatever they
// hold (a body, a file, an answer): far beyond what any real one needs, and nothing deeper is
// built.
inline constexpr std::size_t kRecordMaxDepth = 32;

// The objects whose repeated keys are listed by default: the outermost one alone.
inline constexpr std::string_view kOutermostObject[] = {""};

struct JsonRules {
    // Most levels of arrays and objects (the outermost value counts as one). Every reader of
    // outside text sets it to what its messages need: reading stops at the first level beyond,
    // before anything of that level is built. 0 reads scalars only.
    std::size_t max_depth = 0;
    enum class Duplicates {
        Refuse,  // a key given twice in any object is an error
        Report,  // listed in the result, for the objects named in report_in only
    };
    Duplicates duplicates = Duplicates::Refuse;
    // With Report: the objects whose repeated keys the caller looks at, as JSON pointers ("" the
    // outermost object, "/ice_servers/*" every element of its array "ice_servers": "*" stands for
    // any element of an array; 64 entries at most). Repeated keys of other objects are not
    // listed.
    std::span<const std::string_view> report_in = kOutermostObject;
};

struct JsonDuplicate {
    std::string object;  // the entry of report_in that names the object holding the key twice
    std::string key;     // listed once per object, however often it is repeated
    bool operator==(const JsonDuplicate&) const = default;
};

template <class Json>
struct BasicJsonDocument {
    Json value;
    std::vector<JsonDuplicate> duplicates;  // with Duplicates::Report, in reading order
};
using JsonDocument = BasicJsonDocument<nlohmann::json>;
using OrderedJsonDocument = BasicJsonDocument<nlohmann::ordered_json>;

// Reads exactly one JSON value: a NUL byte anywhere, anything but white space after the value,
// nesting deeper than the rules allow, or (with Refuse) a repeated key is an error. The error
// text is the reader's own description; it repeats no byte of the input but a repeated key.
// Time and memory grow with the size of the text alone: a repeated key costs one look-up in the
// object being built, and only the objects of report_in keep anything more.
Result<JsonDocument> read_json(std::string_view text, const JsonRules& rules);
// The same with the members of every object in the text's order; a repeated key keeps its first
// place and its last value, as nlohmann's ordered_json does.
Result<OrderedJsonDocument> read_ordered_json(std::string_view text, const JsonRules& rules);

// read_json with duplicates refused at any level: the value alone.
Result<nlohmann::json> parse_json_strict(std::string_view text, std::size_t max_depth);

// Texts from this size on leave enough freed memory behind them to be worth giving back.
inline constexpr std::size_t kLargeJsonText = 256 * 1024;

// Declared before the value read from an outside text, it ends after that value and gives the
// memory freed meanwhile back to the system, when the text was large. The allocator otherwise
// keeps freed small blocks in the arena of the reading thread, and the value of a 1 MiB text
// can take ten times that.
class FreedMemoryRelease {
  public:
    explicit FreedMemoryRelease(std::size_t text_size) : large_(text_size >= kLargeJsonText) {}
    ~FreedMemoryRelease();
    FreedMemoryRelease(const FreedMemoryRelease&) = delete;
    FreedMemoryRelease& operator=(const FreedMemoryRelease&) = delete;

  private:
    bool large_;
};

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
