// The strict JSON reader that files and link messages go through, and text shown from outside.
#include <gtest/gtest.h>

#include "json_util.hpp"
#include "text.hpp"

namespace vz {
namespace {

using namespace std::string_literals;

// Covers input that the library alone would accept or handle quietly: a NUL byte, text after the
// value, repeated keys and numbers too large for a double.
TEST(StrictJson, RefusesWhatNlohmannLetsThrough) {
    struct Case {
        std::string text;
        const char* error_part;  // empty: accepted
    };
    // Repetition is judged per object: "k" may occur once in x and again in y, but not twice
    // within y. The s suffix keeps the NUL bytes and what follows them in the test strings.
    const Case cases[] = {
        {R"({"a":1,"b":{"c":[1,2]}})", ""},
        {" {\"a\":1}\n\t ", ""},
        // nlohmann stops at a NUL byte and would accept all of these.
        {"{\"a\":1}\0"s, "NUL"},
        {"{\"a\":1}\0trailing garbage"s, "NUL"},
        {"{\"a\":\"x\0y\"}"s, "NUL"},
        {R"({"a":1} x)", "parse error"},
        {R"({"a":1}{"a":2})", "parse error"},
        {R"({"a":1,"a":2})", "clé « a » en double"},
        {R"({"x":[{"k":1}],"y":{"k":1,"k":2}})", "clé « k » en double"},
        {"", "parse error"},
        {R"({"a":1e999})", "number overflow parsing"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_strict(c.text, 8);
        if (*c.error_part == '\0') {
            EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().text();
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_NE(parsed.error().text().find(c.error_part), std::string::npos)
                << c.text << " -> " << parsed.error().text();
            // The message must not quote the offending number, since text from the input could be
            // a secret. The last row is the one that contains it.
            EXPECT_EQ(parsed.error().text().find("1e999"), std::string::npos);
        }
    }
}

TEST(StrictJson, ReportsRepeatedKeysOfTheNamedObjectsOnly) {
    // The deepest objects are at level 3, exactly the max_depth used below. "a" is repeated at the
    // top, and its first value, later overwritten, has repeats of its own.
    const std::string text =
        R"({"a":[0,{"k":1,"k":2,"k":3}],"b":{"c/d~":{"z":1,"z":2}},"a":3,"a":4,"e":[{"k":1,"k":2}]})";
    struct Case {
        // JSON pointers to the objects to watch; the empty pointer is the outermost one. In a
        // token "/" is written ~1 and "~" is written ~0.
        std::vector<std::string_view> report_in;
        std::vector<JsonDuplicate> listed;
    };
    const Case cases[] = {
        {{""}, {{"", "a"}}},  // once, however often it is repeated
        {{}, {}},
        {{"/a/*"}, {{"/a/*", "k"}}},
        {{"/a/1"}, {{"/a/1", "k"}}},
        {{"/a/0"}, {}},  // a number, not an object
        {{"/b/c~1d~0", ""}, {{"/b/c~1d~0", "z"}, {"", "a"}}},
        {{"/b/c/d~"}, {}},  // a pointer token is escaped
        {{"/*/*"}, {}},     // "*" names array elements, not members
        {{"/e/*", "/a/*"}, {{"/a/*", "k"}, {"/e/*", "k"}}},
    };
    for (const auto& c : cases) {
        auto doc = read_json(text, {.max_depth = 3,
                                    .duplicates = JsonRules::Duplicates::Report,
                                    .report_in = c.report_in});
        ASSERT_TRUE(doc) << doc.error().text();
        EXPECT_EQ(doc->duplicates, c.listed) << testing::PrintToString(c.report_in);
        EXPECT_EQ(doc->value["a"], 4);  // the last of the repeated values, as nlohmann keeps
        EXPECT_EQ(doc->value["b"]["c/d~"]["z"], 2);
    }
}

TEST(StrictJson, DepthLimitCountsTheOutermostValue) {
    JsonRules two{.max_depth = 2};
    EXPECT_TRUE(read_json("[[1],{\"a\":2}]", two));
    // Array, object and inner array make three levels; the inner one counts although it is empty.
    auto deep = read_json(R"([{"a":[]}])", two);
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().text().find("imbrication"), std::string::npos);
    EXPECT_TRUE(read_json("\"texte\"", {}));  // no level: scalars only
    EXPECT_FALSE(read_json("{}", {}));
}

// A required text refuses null, while an optional one treats null and absent alike. A wrong type
// is an error for both, so a bad value is not mistaken for a missing one.
TEST(StrictJson, TypedMembers) {
    auto j = nlohmann::json::parse(
        R"({"t":"x","n":null,"l":["a","b"],"s":"a","u":600,"big":18446744073709551615,)"
        R"("neg":-1,"frac":600.5,"exp":6e2,"mixed":["a",1]})");
    EXPECT_EQ(json_text(j, "t").value(), "x");
    EXPECT_NE(json_text(j, "absent").error().text().find("« absent » manquant"), std::string::npos);
    EXPECT_FALSE(json_text(j, "n"));
    EXPECT_EQ(json_optional_text(j, "n").value(), std::nullopt);
    EXPECT_EQ(json_optional_text(j, "absent").value(), std::nullopt);
    EXPECT_FALSE(json_optional_text(j, "u"));
    EXPECT_EQ(json_text_list(j, "l").value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(json_text_list(j, "s"));
    EXPECT_FALSE(json_text_list(j, "mixed"));
    EXPECT_EQ(json_unsigned(j, "u").value(), 600u);
    // The largest 64-bit value, which a detour through a signed integer or a double would spoil.
    EXPECT_EQ(json_unsigned(j, "big").value(), 18446744073709551615u);
    // 6e2 equals 600 but is parsed as a floating-point number, so it is refused along with the
    // fraction, the negative number and the text.
    for (const char* refused : {"neg", "frac", "exp", "t"}) {
        EXPECT_FALSE(json_unsigned(j, refused)) << refused;
    }
}

TEST(ShownText, NothingCanDriveATerminal) {
    struct Case {
        std::string in;
        // Counted in bytes. "abcé" takes 5, and a limit of 4 would fall between the two bytes of
        // "é", so the cut moves back to 3; the suffix gives the full length.
        std::size_t limit;
        std::string out;
    };
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    // Tab, newline and carriage return become spaces, other controls and invalid bytes one U+FFFD
    // each. Some literals are split in two because a hexadecimal escape takes in as many digits as
    // follow: "\x07fin" would swallow the f.
    const Case cases[] = {
        {"Code 123456", 64, "Code 123456"},
        {"\x1b[2J\x1b]0;titre\x07"
         "fin",
         64, bad + "[2J" + bad + "]0;titre" + bad + "fin"},
        {"a\tb\nc\rd", 64, "a b c d"},
        {"\xc2\x9b"
         "31m",
         64, bad + "31m"},  // U+009B, the 8-bit CSI
        {"\x9b"
         "31m\xff",
         64, bad + "31m" + bad},  // raw bytes: not UTF-8
        {"\x7f"
         "é",
         64, bad + "é"},
        {"abcdef", 4, "abcd … (6 octets)"},
        {"abcé", 4, "abc … (5 octets)"},  // never cut inside a character
        {"abc\0def"s, 64, "abc" + bad + "def"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_text(c.in, c.limit), c.out) << c.in;
    }
}

}  // namespace
}  // namespace vz
