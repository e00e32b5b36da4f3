#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "BundleFixtures.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::scantest {
namespace {

using namespace std::chrono_literals;

// The Quillaro program with its home and configuration in `root`, driven over its JSON lines.
class Program {
  public:
    explicit Program(const fs::path& root) : child_({QUILLARO_PROGRAM_EXECUTABLE}, options(root)) {}

    // Sends one call and returns the line that settles it (events and other lines are skipped).
    Json call(int id, const std::string& method, Json arguments = Json::array()) {
        const Json line = {{"id", id}, {"method", method}, {"args", arguments}};
        EXPECT_TRUE(child_.writeStandardInput(line.dump() + "\n"));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            for (auto newline = buffer_.find('\n'); newline != std::string::npos;
                 newline = buffer_.find('\n')) {
                Json answer = Json::parse(buffer_.substr(0, newline), nullptr, false);
                buffer_.erase(0, newline + 1);
                if (answer.is_object() && answer.value("id", Json()) == id) return answer;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || child_.readStandardOutput(buffer_, left) !=
                                   testing::ChildProcess::ReadResult::data) {
                ADD_FAILURE() << "no answer to " << method;
                return Json();
            }
        }
    }
    // Ends the input and waits for the program to exit; its exit code.
    std::optional<int> finish() {
        child_.closeStandardInput();
        auto status = child_.waitForExit(60s);
        if (!status) return std::nullopt;
        return testing::ChildProcess::exitCode(*status);
    }

  private:
    static testing::ChildProcess::Options options(const fs::path& root) {
        testing::ChildProcess::Options options;
        options.inheritEnvironment = false;
        options.passSanitizerOptions = true;
        options.setVariables = {{"HOME", (root / "home").string()},
                                {"XDG_CONFIG_HOME", (root / "config").string()},
                                {"PATH", "/usr/bin:/bin"}};
        options.standardInput = testing::ChildProcess::Stream::pipe();
        options.standardOutput = testing::ChildProcess::Stream::pipe();
        options.standardError = testing::ChildProcess::Stream::inherit();
        return options;
    }

    testing::ChildProcess child_;
    std::string buffer_;
};

TEST(QuillaroProgramTargetsTest, FiveMethodsAnswerAndSavedTargetsSurviveARestart) {
    testing::TemporaryDirectory root("quillaro-program-targets");
    auto bundle = makeBundle(root.path() / "home/Applications/Tools/Writer.app",
                             {{"CFBundleIdentifier", "org.writer"},
                              {"CFBundleDisplayName", "Writer"},
                              {"CFBundleIconFile", "Writer"}},
                             PlistFormat::binary);
    writeFile(bundle / "Contents/Resources/Writer.icns",
              icnsBytes({{"ic07", pngBytes(128, 128, 0x336699FF)}}));
    const Json targets = {{"appBundleIdentifiers", {"org.writer", "com.b", "org.writer"}},
                          {"durationMinutes", 50},
                          {"websiteMode", "allowlist"},
                          {"websites",
                           {{{"domain", "news.org"}, {"title", " News "}},
                            {{"domain", "mail.org"}, {"faviconUrl", "ftp://mail.org/f"}}}}};

    Json saved;
    Json onboarding;
    {
        Program program(root.path());
        Json scanned = program.call(1, "scanApplications");
        ASSERT_TRUE(scanned.contains("resolve")) << scanned.dump();
        ASSERT_EQ(scanned["resolve"].size(), 1u) << scanned.dump();
        const Json& writer = scanned["resolve"][0];
        EXPECT_EQ(writer["id"], "org.writer");
        EXPECT_EQ(writer["name"], "Writer");
        EXPECT_EQ(writer["path"], bundle.string());
        EXPECT_EQ(writer["isRunning"], false);
        EXPECT_EQ(writer["iconDataUri"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);

        EXPECT_EQ(program.call(2, "loadSavedTargets")["resolve"]["websiteMode"], "allowlist");
        EXPECT_EQ(program.call(3, "loadOnboardingState")["resolve"]["completed"], false);
        saved = program.call(4, "saveSavedTargets", Json::array({targets}))["resolve"];
        EXPECT_EQ(saved["appBundleIdentifiers"], (Json{"com.b", "org.writer"}));
        EXPECT_EQ(saved["websites"].size(), 2u);
        onboarding = program.call(5, "saveOnboardingCompleted")["resolve"];
        EXPECT_EQ(onboarding["completed"], true);
        EXPECT_EQ(program.finish(), 0);
    }
    {
        Program program(root.path());
        Json loaded = program.call(1, "loadSavedTargets")["resolve"];
        ASSERT_TRUE(loaded.is_object()) << loaded.dump();
        loaded["updatedAt"] = saved["updatedAt"];
        EXPECT_EQ(loaded, saved);
        EXPECT_EQ(program.call(2, "loadOnboardingState")["resolve"], onboarding);
        EXPECT_EQ(program.finish(), 0);
    }
}

}  // namespace
}  // namespace quillaro::scantest
