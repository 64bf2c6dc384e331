// UTF-8 validity, as the settings reader and the key protection need it.
#pragma once

#include <string_view>

namespace vz {

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing past
// U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace vz
