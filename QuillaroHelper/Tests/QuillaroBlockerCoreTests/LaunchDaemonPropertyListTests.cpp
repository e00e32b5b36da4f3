#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "quillaro/testing/TemporaryDirectory.hpp"

namespace {

// The property list that the installer copies to /Library/LaunchDaemons: it must start the
// installed helper as root with `watch`, under the label the installer queries.
TEST(LaunchDaemonPropertyListTest, StartsTheInstalledHelperWithWatch) {
    const std::filesystem::path source =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
        "app" / "Resources" / "QuillaroHelper" / "at.vorn.quillaro.helper.plist";
    std::string text = quillaro::testing::readFile(source);
    ASSERT_FALSE(text.empty()) << source;
    text = std::regex_replace(text, std::regex(R"(>\s+<)"), "><");

    EXPECT_NE(text.find("<key>Label</key><string>at.vorn.quillaro.helper</string>"),
              std::string::npos);
    EXPECT_NE(text.find("<key>ProgramArguments</key><array>"
                        "<string>/Library/PrivilegedHelperTools/at.vorn.quillaro.helper</string>"
                        "<string>watch</string></array>"),
              std::string::npos);
    EXPECT_NE(text.find("<key>UserName</key><string>root</string>"), std::string::npos);
    EXPECT_NE(text.find("<key>KeepAlive</key><true/>"), std::string::npos);
    EXPECT_NE(text.find("<key>RunAtLoad</key><true/>"), std::string::npos);
}

}  // namespace
