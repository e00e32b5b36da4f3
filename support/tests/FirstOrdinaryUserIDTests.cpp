#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "quillaro/support/FirstOrdinaryUserID.hpp"

using namespace quillaro::support;

// Only a whole decimal user id moves the line; anything else keeps the fallback, so a mistyped
// setting never makes root's or a system account's processes stoppable.
TEST(FirstOrdinaryUserID, OnlyADecimalUserIdReplacesTheFallback) {
    struct Case {
        std::optional<std::string> setting;
        std::uint32_t expected;
    } cases[] = {
        {std::nullopt, 1000},
        {"8", 8},
        {"0", 0},
        {"0061000", 61000},
        {"2147483000", 2147483000u},
        {"4294967295", 4294967295u},
        {"4294967296", 1000},   // beyond a user id
        {"99999999999", 1000},  // eleven digits
        {"", 1000},
        {"-1", 1000},
        {"+5", 1000},
        {" 5", 1000},
        {"5 ", 1000},
        {"1e3", 1000},
        {"0x10", 1000},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> environment = {{"QUILLARO_STATE_DIR", "/tmp/x"}};
        if (c.setting) environment["QUILLARO_FIRST_ORDINARY_UID"] = *c.setting;
        EXPECT_EQ(firstOrdinaryUserIDFromEnvironment(environment, 1000), c.expected)
            << (c.setting ? "\"" + *c.setting + "\"" : "unset");
    }
}
