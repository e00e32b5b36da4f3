/*
 * Tests for several text helpers: making and checking lowercase UUIDs, validating and decoding
 * UTF-8, limiting JSON bracket nesting, and escaping text for log lines. Each is driven by a table
 * or a loop, with the expected outputs written as byte strings.
 */
#include <gtest/gtest.h>

#include <set>

#include "quillaro/support/Utf8.hpp"
#include "quillaro/support/Uuid.hpp"

using namespace quillaro::support;

TEST(Uuid, FreshValuesAreLowerCaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string value = makeLowercaseUuid();
        EXPECT_TRUE(isLowercaseUuid(value)) << value;
        // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, the version
        // digit. It must be 4 for every fresh value.
        EXPECT_EQ(value[14], '4');
        seen.insert(value);
    }
    // 100 distinct values from 100 calls. Upper-case letters and the form without hyphens are both
    // rejected.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_FALSE(isLowercaseUuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
    EXPECT_FALSE(isLowercaseUuid("3f2504e04f8911d39a0c0305e82c3301"));
}

TEST(Utf8, ValidatesAndDecodes) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lenient;
    } cases[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"bad\xFFtail", false, "bad\xEF\xBF\xBDtail"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"cut\xE2\x82", false, "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
        // decodeUtf8OrEmpty returns the input unchanged when it is valid and an empty string
        // otherwise.
        EXPECT_EQ(decodeUtf8OrEmpty(c.bytes), c.valid ? c.bytes : "");
        EXPECT_EQ(decodeUtf8Lenient(c.bytes), c.lenient) << c.bytes;
    }
}

#include "quillaro/support/JsonNesting.hpp"

namespace quillaro::support {
namespace {

TEST(JsonNestingTest, CountsOnlyBracketsOutsideStrings) {
    EXPECT_FALSE(jsonNestingExceeds("{}"));
    // The default limit allows a depth of 256, and a depth of 257 exceeds it.
    EXPECT_FALSE(jsonNestingExceeds(std::string(256, '[') + std::string(256, ']')));
    EXPECT_TRUE(jsonNestingExceeds(std::string(257, '[')));
    EXPECT_TRUE(jsonNestingExceeds(std::string(100000, '{')));
    // Brackets in strings, escaped quotes included, do not count.
    EXPECT_FALSE(jsonNestingExceeds("[\"" + std::string(1000, '[') + "\\\"" +
                                    std::string(1000, '{') + "\"]"));
    // Siblings do not add up.
    std::string siblings = "[";
    for (int index = 0; index < 1000; ++index) siblings += "[[]],";
    // With a limit of 3, each sibling "[[]]" inside the outer bracket reaches depth 3, and 1000 of
    // them still do not exceed the limit. "[[[[]]]]" reaches depth 4 and does.
    EXPECT_FALSE(jsonNestingExceeds(siblings + "[]]", 3));
    EXPECT_TRUE(jsonNestingExceeds("[[[[]]]]", 3));
}

}  // namespace
}  // namespace quillaro::support

#include "quillaro/support/LogText.hpp"

namespace quillaro::support {
namespace {

TEST(LogTextTest, EscapesEverythingThatCouldForgeALineOrDriveATerminal) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nforged line", "a\\nforged line"},
        {"cr\r tab\t esc\x1b[31m del\x7f nul" + std::string(1, '\0'),
         "cr\\r tab\\t esc\\x1b[31m del\\x7f nul\\x00"},
        {"back\\slash", "back\\\\slash"},
        {"next line \xC2\x85 csi \xC2\x9B", "next line \\u0085 csi \\u009b"},
        {"separators \xE2\x80\xA8\xE2\x80\xA9", "separators \\u2028\\u2029"},
        {"kept: caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
         "kept: caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"bad \xFF\xC3", "bad \\xff\\xc3"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(escapedForLog(testCase.text), testCase.escaped) << testCase.escaped;
    }
}

}  // namespace
}  // namespace quillaro::support
