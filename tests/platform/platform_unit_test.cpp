/*
 * Checks two pure conversions of the X11 backend: EDID bytes to a monitor name, and key codes to X
 * keysyms. The EDID cases are built in memory by small helpers, which make 18-byte descriptors and
 * place them in a base block, so no display is needed. Both tests walk a table of inputs and
 * expected results, with failure shown as an empty optional for names and 0 for keysyms.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/backend.hpp"

namespace vz {
namespace {

// A 128-byte EDID base block with the given 18-byte descriptors from byte 54.
std::vector<std::uint8_t> edid_with(const std::vector<std::array<std::uint8_t, 18>>& descriptors) {
    // At most four descriptors fit: the fourth ends at byte 125 (54 + 4 * 18 = 126). The checksum
    // in byte 127 stays 0, so a parser that verified it would fail the cases that expect a name.
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(edid.data(), header, sizeof header);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        std::memcpy(edid.data() + 54 + 18 * i, descriptors[i].data(), 18);
    }
    return edid;
}

// Bytes 0 to 2 stay zero, which marks a descriptor as not a timing. Text takes bytes 5 to 17, so
// anything past 13 characters is cut.
std::array<std::uint8_t, 18> text_descriptor(std::uint8_t tag, const std::string& text) {
    std::array<std::uint8_t, 18> d{};
    d[3] = tag;
    std::size_t i = 5;
    for (std::size_t k = 0; k < text.size() && i < d.size(); ++k) {
        d[i++] = static_cast<std::uint8_t>(text[k]);
    }
    // A full 13 characters leave no room for the line feed. "Wide  " ends at byte 10, gets its
    // line feed at 11 and padding from 12.
    if (i < 18) {
        d[i++] = 0x0A;
    }
    while (i < 18) {
        d[i++] = 0x20;
    }
    return d;
}

std::array<std::uint8_t, 18> timing_descriptor() {
    std::array<std::uint8_t, 18> d{};
    d[0] = 0x3A;  // a pixel clock: a detailed timing, not a text descriptor
    d[1] = 0x02;
    // The same value as the name tag, so a parser that looks at byte 3 without checking the pixel
    // clock first would take this timing for a name.
    d[3] = 0xFC;
    return d;
}

TEST(EdidName, ReadsTheMonitorNameDescriptor) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> edid;
        std::optional<std::string> name;
    };
    auto serial = text_descriptor(0xFF, "SN123");
    std::vector<Case> cases = {
        {"name after a timing and a serial",
         edid_with({timing_descriptor(), serial, text_descriptor(0xFC, "VZ Panel 27")}),
         "VZ Panel 27"},
        {"13 characters, no line feed", edid_with({text_descriptor(0xFC, "ABCDEFGHIJKLM")}),
         "ABCDEFGHIJKLM"},
        {"trailing spaces trimmed", edid_with({text_descriptor(0xFC, "Wide  ")}), "Wide"},
        {"empty name", edid_with({text_descriptor(0xFC, "")}), ""},
        {"first name descriptor wins",
         edid_with({text_descriptor(0xFC, "One"), text_descriptor(0xFC, "Two")}), "One"},
        {"no name descriptor", edid_with({timing_descriptor(), serial}), std::nullopt},
        {"non-ASCII byte", edid_with({text_descriptor(0xFC, "Caf\xE9")}), std::nullopt},
    };
    auto short_block = edid_with({text_descriptor(0xFC, "X")});
    // Only the length is wrong here; the name itself is still intact.
    short_block.resize(127);
    cases.push_back({"block too short", short_block, std::nullopt});
    auto bad_header = edid_with({text_descriptor(0xFC, "X")});
    bad_header[0] = 0x01;
    cases.push_back({"not an EDID header", bad_header, std::nullopt});

    for (const auto& c : cases) {
        // Comparing optionals keeps an empty name ("") distinct from no name at all.
        EXPECT_EQ(x11::edid_display_name(c.edid.data(), c.edid.size()), c.name) << c.what;
    }
}

TEST(Keysyms, CharactersAndFunctionKeys) {
    struct Case {
        KeyCode key;
        std::uint32_t keysym;
    };
    // Beyond Latin-1 the keysym is 0x1000000 plus the code point: 0x20AC gives 0x10020AC. Function
    // keys count up from 0xFFBE, so F12 is 0xFFBE + 11 = 0xFFC9.
    const Case cases[] = {
        {char32_t{'a'}, 0x61},         {char32_t{'A'}, 0x41},
        {char32_t{' '}, 0x20},         {char32_t{'~'}, 0x7E},
        {char32_t{0xA0}, 0xA0},        // no-break space: Latin-1 keysym
        {char32_t{0xE9}, 0xE9},        // é
        {char32_t{0xFF}, 0xFF},        // ÿ
        {char32_t{0x100}, 0x1000100},  // Ā: beyond Latin-1
        {char32_t{0x20AC}, 0x10020AC}, {char32_t{0x1F600}, 0x101F600},
        {char32_t{0xD800}, 0},  // a lone surrogate is no character
        {char32_t{0x110000}, 0},       {FunctionKey{1}, 0xFFBE},
        {FunctionKey{12}, 0xFFC9},     {FunctionKey{13}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(x11::keysym_of(c.key), c.keysym) << "expected 0x" << std::hex << c.keysym;
    }
}

}  // namespace
}  // namespace vz
