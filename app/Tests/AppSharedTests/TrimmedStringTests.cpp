/*
 * Tests the helpers that measure and cut UTF-8 text in UTF-16 code units. utf16Length counts
 * units, cutToUtf16Units keeps the longest prefix within a unit limit without splitting a
 * surrogate pair, and trimWhiteSpaceAndLineBreaks strips Unicode white space and line breaks from
 * both ends. trimmedString combines them on a LooseValue: it reads only strings, trims first, then
 * cuts.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillaro/app/TrimmedString.hpp"

namespace quillaro::app {
namespace {

// U+1F600 (four UTF-8 bytes, a surrogate pair in UTF-16) and U+00E9 (two bytes, one unit).
const std::string kFace = "\xF0\x9F\x98\x80";
const std::string kEAcute = "\xC3\xA9";

TEST(TrimmedStringTest, CountsUtf16Units) {
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length(kEAcute), 1u);
    EXPECT_EQ(utf16Length("\xE2\x82\xAC"), 1u);  // U+20AC
    // A four-byte character needs a surrogate pair, so it counts as 2 units.
    EXPECT_EQ(utf16Length(kFace), 2u);
    // 1 + 2 + 1 gives 4 units.
    EXPECT_EQ(utf16Length("a" + kFace + "b"), 4u);
    // A stray byte counts as one unit; a truncated sequence counts byte by byte.
    EXPECT_EQ(utf16Length("a\xFF"
                          "b"),
              3u);
    // Two bytes that begin a four-byte sequence but end early count as 2 units, one per byte.
    EXPECT_EQ(utf16Length("\xF0\x9F"), 2u);
}

TEST(TrimmedStringTest, CutNeverSplitsASurrogatePair) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // With limit 5, "abcd" plus a pair would need units 5 and 6, so the pair is left out; three
    // pairs with limit 5 keep two (4 units); three two-byte letters with limit 2 keep two letters,
    // 4 bytes.
    const Case cases[] = {
        {"shorter than the limit", "abc", 5, "abc"},
        {"exactly the limit", "abcde", 5, "abcde"},
        {"longer", "abcdef", 5, "abcde"},
        {"zero", "abc", 0, ""},
        {"pair inside", "ab" + kFace + "c", 4, "ab" + kFace},
        {"pair across the limit ends before it", "abcd" + kFace, 5, "abcd"},
        {"pair right after the limit", "abcde" + kFace, 5, "abcde"},
        {"only pairs, odd limit", kFace + kFace + kFace, 5, kFace + kFace},
        {"two-byte characters are one unit", kEAcute + kEAcute + kEAcute, 2, kEAcute + kEAcute},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(cutToUtf16Units(item.text, item.limit), item.expected) << item.name;
        // Every case also checks the invariant that the result never exceeds the limit.
        EXPECT_LE(utf16Length(cutToUtf16Units(item.text, item.limit)), item.limit) << item.name;
    }
}

TEST(TrimmedStringTest, TrimsUnicodeWhiteSpaceAndLineBreaksOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Vertical tab and form feed count as white space, a zero-width space does not, and invalid
    // bytes are neither white space nor removed.
    const Case cases[] = {
        {"ascii", " \t\r\n\v\fa b\t\n", "a b"},
        {"no-break space and ideographic space", "\xC2\xA0x\xE3\x80\x80", "x"},
        {"next line, line and paragraph separators", "\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"en quad to hair space, narrow and math spaces",
         "\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAFx\xE2\x81\x9F\xE1\x9A\x80", "x"},
        {"zero-width space is no white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"inner space stays", "a  b", "a  b"},
        {"only white space", " \n\t ", ""},
        {"empty", "", ""},
        {"stray bytes are kept", " \xFFx\xFE ", "\xFFx\xFE"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(trimWhiteSpaceAndLineBreaks(item.text), item.expected) << item.name;
    }
}

TEST(TrimmedStringTest, TrimmedStringReadsOnlyStringsThenTrimsThenCuts) {
    EXPECT_EQ(trimmedString(LooseValue("  hello  "), 160), "hello");
    EXPECT_EQ(trimmedString(LooseValue("  hello  "), 3), "hel");
    // Trimming comes first, so leading white space does not use up the limit.
    EXPECT_EQ(trimmedString(LooseValue("      " + kFace + "x"), 2), kFace);
    // With limit 1 the pair cannot fit, so nothing is kept rather than half of it.
    EXPECT_EQ(trimmedString(LooseValue("      " + kFace + "x"), 1), "");
    // A 200-character string is cut to exactly 160.
    EXPECT_EQ(trimmedString(LooseValue(std::string(200, 'a')), 160), std::string(160, 'a'));
    // Every non-string kind gives "" instead of a formatted form of the value; the dump is
    // streamed only to name a failing value.
    for (const LooseValue& other : {LooseValue(5), LooseValue(true), LooseValue(nullptr),
                                    LooseValue::object(), LooseValue::array({"x"})}) {
        EXPECT_EQ(trimmedString(other, 160), "") << other.dump();
    }
    EXPECT_EQ(trimmedString(nullptr, 160), "");
}

}  // namespace
}  // namespace quillaro::app
