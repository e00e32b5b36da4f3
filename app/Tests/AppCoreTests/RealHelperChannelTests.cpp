// The channel client against the real helper program running its daemon loop (`watch`) in dry-run
// mode, with every location of both sides in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;

#ifdef QUILLARO_HELPER_EXECUTABLE
// The helper's path comes from the build definition. Without it the path stays empty, which each
// test treats as "not built" and skips.
constexpr const char* kHelperExecutable = QUILLARO_HELPER_EXECUTABLE;
#else
constexpr const char* kHelperExecutable = "";
#endif

// `QuillaroHelper watch` as a child of the test, killed and reaped when the object goes.
class HelperDaemon {
  public:
    // The state and resolver folders are made before the helper starts, so both exist when it
    // looks for them. With inheritEnvironment off, only PATH, HOME and the listed QUILLARO_
    // variables reach the child. Every file the helper touches therefore lies under root, its
    // command folder is the one the client uses, and dry-run is on. Sanitizer options are passed
    // through separately.
    HelperDaemon(const std::filesystem::path& root, const platform::AppPaths& paths) {
        std::filesystem::create_directories(root / "state");
        std::filesystem::create_directories(root / "resolver");
        quillaro::testing::ChildProcess::Options options;
        options.inheritEnvironment = false;
        options.passSanitizerOptions = true;
        options.setVariables = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (root / "home").string()},
            {"QUILLARO_STATE_DIR", (root / "state").string()},
            {"QUILLARO_COMMAND_DIR", paths.commandDirectory.string()},
            {"QUILLARO_HOSTS_PATH", (root / "hosts").string()},
            {"QUILLARO_PF_CONF_PATH", (root / "pf.conf").string()},
            {"QUILLARO_PF_ANCHOR_PATH", (root / "pf.anchor").string()},
            {"QUILLARO_PF_TOKEN_PATH", (root / "pf.token").string()},
            {"QUILLARO_RESOLVER_DIR", (root / "resolver").string()},
            {"QUILLARO_DRY_RUN", "1"},
        };
        using Stream = quillaro::testing::ChildProcess::Stream;
        // All three streams are shared with the test, so the helper's output appears in the test
        // log.
        options.standardInput = options.standardOutput = options.standardError = Stream::inherit();
        // A failed start is caught and leaves process_ empty. The test's ASSERT on started() then
        // fails cleanly instead of the constructor throwing.
        try {
            process_.emplace(std::vector<std::string>{kHelperExecutable, "watch"}, options);
        } catch (const std::runtime_error&) {
            process_.reset();
        }
    }
    bool started() const { return process_.has_value(); }

  private:
    std::optional<quillaro::testing::ChildProcess> process_;
};

// Builds the session object that apply and update send: a fixed id, the current time as start, the
// given end, empty app, website and browser lists, and browser enforcement off.
LooseValue helperSession(const std::string& endsAt) {
    return {{"id", "6f1c2f9e-3a55-4d0e-9a51-2b1f3f0c9d11"},
            {"profileName", "Deep Work"},
            {"startedAt", formatISO8601Date(currentDate())},
            {"endsAt", endsAt},
            {"apps", LooseValue::array()},
            {"websites", LooseValue::array()},
            {"websiteMode", "allowlist"},
            {"browserBlockingApps", LooseValue::array()},
            {"browserEnforcementEnabled", false}};
}

TEST(RealHelperChannelTest, ApplyUpdateCleanupAndForcedRestoreRoundTrip) {
    // Skips when the path is unset or points to no file.
    if (std::string(kHelperExecutable).empty() || !std::filesystem::exists(kHelperExecutable)) {
        GTEST_SKIP() << "the helper program is not built";
    }
    quillaro::testing::TemporaryDirectory root("quillaro-real-helper");
    // rootedAt places the app's paths under the temporary folder. The same paths feed both the
    // daemon's environment and the channel, so the two sides meet in one command folder.
    auto paths = platform::AppPaths::rootedAt(root.path());
    HelperDaemon daemon(root.path(), paths);
    ASSERT_TRUE(daemon.started());
    // Generous limits: the daemon starts under the sanitizers; it makes the readiness file itself.
    HelperCommandChannel channel(paths, HelperCommandTiming{20000ms, 20000ms, 100ms});

    // Two ends an hour apart, so the update must move the helper's endsAt from the first to the
    // second.
    auto inOneHour = formatISO8601Date(currentDate() + std::chrono::hours(1));
    auto inTwoHours = formatISO8601Date(currentDate() + std::chrono::hours(2));
    LooseValue session = helperSession(inOneHour);

    // The third argument is false for every command in this test except the forced restore.
    auto applied = channel.submitHelperCommand("apply", &session, false);
    ASSERT_TRUE(applied.status) << applied.error->description;
    EXPECT_EQ((*applied.status)["message"], "Session applied.");
    EXPECT_EQ((*applied.status)["phase"], "active");
    EXPECT_EQ((*applied.status)["activeSession"]["endsAt"], inOneHour);

    LooseValue extended = session;
    extended["endsAt"] = inTwoHours;
    auto updated = channel.submitHelperCommand("update", &extended, false);
    ASSERT_TRUE(updated.status) << updated.error->description;
    EXPECT_EQ((*updated.status)["message"], "Session updated.");
    EXPECT_EQ((*updated.status)["activeSession"]["endsAt"], inTwoHours);

    // A running session cannot be cleaned up: the helper's refusal comes back as the error.
    auto refused = channel.submitHelperCommand("cleanup", nullptr, false);
    // rfind starting at position 0 returns 0 only when the description begins with the text, so
    // this is a prefix check that ignores the date that follows.
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->reason, "helper_command_failed");
    EXPECT_EQ(refused.error->description.rfind("Session is locked until ", 0), 0u)
        << refused.error->description;

    // With the third argument true, restore ends the session although its end is still two hours
    // away, and the helper returns to idle.
    auto restored = channel.submitHelperCommand("restore", nullptr, true);
    ASSERT_TRUE(restored.status) << restored.error->description;
    EXPECT_EQ((*restored.status)["message"], "Blocker restored.");
    EXPECT_EQ((*restored.status)["phase"], "idle");

    // Once the session is gone, the cleanup refused earlier now succeeds.
    auto cleaned = channel.submitHelperCommand("cleanup", nullptr, false);
    ASSERT_TRUE(cleaned.status) << cleaned.error->description;
    EXPECT_EQ((*cleaned.status)["message"], "Expired session restored.");

    // Every request was taken by the helper and every response by the client.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(paths.commandDirectory)) {
        left.push_back(entry.path().filename().string());
    }
    // The streamed left.front() is evaluated only when the expectation fails, that is, only when
    // left is not empty.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(RealHelperChannelTest, ACommandThatTimedOutIsNotCarriedOutByAHelperThatComesBack) {
    if (std::string(kHelperExecutable).empty() || !std::filesystem::exists(kHelperExecutable)) {
        GTEST_SKIP() << "the helper program is not built";
    }
    quillaro::testing::TemporaryDirectory root("quillaro-real-helper");
    auto paths = platform::AppPaths::rootedAt(root.path());
    // An installed helper that is not running: the channel looks ready, nobody answers.
    std::filesystem::create_directories(paths.commandDirectory);
    // The path is made relative because root.write takes a path inside the temporary folder. A
    // protocol file with no daemon behind it makes the channel post the request and wait, instead
    // of refusing at once.
    root.write(paths.helperProtocolPath.lexically_relative(root.path()), "3\n");
    LooseValue session = helperSession(formatISO8601Date(currentDate() + std::chrono::hours(1)));
    {
        // Much shorter limits than the later channel's. This channel is destroyed at the end of
        // the scope, before any helper runs.
        HelperCommandChannel impatient(paths, HelperCommandTiming{1000ms, 500ms, 50ms});
        auto timedOut = impatient.submitHelperCommand("apply", &session, false);
        ASSERT_TRUE(timedOut.error);
        EXPECT_EQ(timedOut.error->reason, "helper_command_timeout");
        // After the timeout the command folder holds nothing, so the posted request was withdrawn
        // and the helper that starts next has nothing to act on.
        EXPECT_TRUE(std::filesystem::is_empty(paths.commandDirectory));
    }
    // The helper comes back. Had it found the old request, it would have applied the session and
    // this apply would be refused as locked.
    HelperDaemon daemon(root.path(), paths);
    ASSERT_TRUE(daemon.started());
    HelperCommandChannel channel(paths, HelperCommandTiming{20000ms, 20000ms, 100ms});
    // The same session as the request that timed out. Success means the old request was never
    // applied.
    auto applied = channel.submitHelperCommand("apply", &session, false);
    ASSERT_TRUE(applied.status) << applied.error->description;
    EXPECT_EQ((*applied.status)["message"], "Session applied.");
    // Ends the applied session before the daemon goes away at the end of the test.
    auto restored = channel.submitHelperCommand("restore", nullptr, true);
    EXPECT_TRUE(restored.status);
}

}  // namespace
}  // namespace quillaro::app
