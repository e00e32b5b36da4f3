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
        EXPECT_EQ(value[14], '4');
        seen.insert(value);
    }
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
        EXPECT_EQ(decodeUtf8OrEmpty(c.bytes), c.valid ? c.bytes : "");
        EXPECT_EQ(decodeUtf8Lenient(c.bytes), c.lenient) << c.bytes;
    }
}
