// One strict JSON reader for files whose readers must refuse a key given twice (nlohmann keeps
// the last one silently).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "error.hpp"

namespace vz {

// Parses text, refusing syntax errors and duplicate keys in any object. The error text is the
// reader's own description.
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace vz
