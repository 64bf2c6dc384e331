// Small text helpers shared by the agent and the shell: Unicode-aware trimming of UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vz {

// Decodes one code point at s[i], advancing i; invalid sequences give U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);

bool is_unicode_space(char32_t cp);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace vz
