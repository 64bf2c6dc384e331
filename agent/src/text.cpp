#include "text.hpp"

#include <locale.h>
#include <wctype.h>
#include <algorithm>

namespace vz {

namespace {

// Decodes one code point at s[i], advancing i; `valid` turns false on an invalid sequence, which
// gives U+FFFD and advances by one byte.
char32_t decode(std::string_view s, std::size_t& i, bool& valid) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    int extra = b0 < 0x80           ? 0
                : (b0 >> 5) == 0x6  ? 1
                : (b0 >> 4) == 0xE  ? 2
                : (b0 >> 3) == 0x1E ? 3
                                    : -1;
    if (extra < 0 || i + extra >= s.size()) {
        ++i;
        valid = false;
        return 0xFFFD;
    }
    char32_t cp = extra == 0 ? b0 : b0 & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            valid = false;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        valid = false;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

// The C library's Unicode case tables, whatever locale the process runs in; none where the C
// library lacks them, and then only A..Z and a..z match across case.
locale_t unicode_ctype() {
    static const locale_t ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return ctype;
}

}  // namespace

bool same_letter_any_case(char32_t a, char32_t b) {
    if (a == b) {
        return true;
    }
    if (locale_t ctype = unicode_ctype()) {
        const auto wa = static_cast<wint_t>(a);
        const auto wb = static_cast<wint_t>(b);
        return towlower_l(wa, ctype) == towlower_l(wb, ctype) ||
               towupper_l(wa, ctype) == towupper_l(wb, ctype);
    }
    auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; };
    return lower(a) == lower(b);
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    bool valid = true;
    return decode(s, i, valid);
}

bool is_valid_utf8(std::string_view s) {
    bool valid = true;
    for (std::size_t i = 0; i < s.size() && valid;) {
        decode(s, i, valid);
    }
    return valid;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        append_utf8(out, next_code_point(s, i));
    }
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_unicode_space(next_code_point(s, next))) {
            break;
        }
        begin = next;
    }
    // From the back, so that a long text is not decoded whole: the code point that ends the text
    // starts at its last byte that is not a continuation byte, where decoding from the front
    // arrives too.
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t next = start;
        if (!is_unicode_space(next_code_point(s, next)) || next != end) {
            break;
        }
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string shown_text(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = i;
        char32_t cp = next_code_point(text, i);
        if (i > limit) {
            i = at;
            break;
        }
        if (cp == '\t' || cp == '\n' || cp == '\r') {
            out += ' ';
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, cp);
        }
    }
    if (i < text.size()) {
        out += " … (" + std::to_string(text.size()) + " octets)";
    }
    return out;
}

void print_block(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void print_line(std::FILE* out, std::string_view text) {
    print_block(out, shown_text(text) + "\n");
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace vz
