// Small text helpers shared by the agent and the shell: Unicode-aware trimming of UTF-8 text,
// text from outside made safe to show, and the one way to print a line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vz {

// Decodes one code point at s[i], advancing i; invalid sequences give U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);

bool is_unicode_space(char32_t cp);

// Whether two characters are one letter in either case (ж and Ж, ß and ẞ, σ, ς and Σ), by
// Unicode's simple case mappings whatever the process's locale; true for equal characters.
bool same_letter_any_case(char32_t a, char32_t b);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);

// The text with A..Z made a..z; every other byte stays.
std::string lower_ascii(std::string_view s);

// How much of a text from outside is shown at most (a server's unreadable message, an error body).
inline constexpr std::size_t kShownBytes = 1024;

// The text with every control character (C0, DEL, C1) and every invalid UTF-8 sequence replaced, so
// that nothing in it can drive a terminal: tab, line feed and carriage return become a blank, the
// others U+FFFD. A text longer than `limit` bytes is cut at a character boundary and followed by
// " … (N octets)", N being its whole size.
std::string shown_text(std::string_view text, std::size_t limit = std::string_view::npos);

// Prints the text and a line feed on `out` in one write, then flushes. Control characters in the
// text are replaced first (shown_text without a limit), so one call is always one line. A line that
// cannot be written (no console, a closed output) is lost without error.
void print_line(std::FILE* out, std::string_view text);

// Prints a text of several lines built by the caller, in one write, then flushes. The caller makes
// every piece that comes from outside safe with shown_text.
void print_block(std::FILE* out, std::string_view text);

}  // namespace vz
