// The real QuillaroHelper program: outputs, error objects and exit statuses of the command line,
// and the root rule for an unprivileged user (privileges dropped with setpriv).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/HelperJSONCodec.hpp"
#include "QuillaroBlockerCore/Models.hpp"
#include "quillaro/support/Iso8601.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::readFile;

// Runs the helper executable as a child process with only a chosen environment, and checks its
// exact output, error objects and exit statuses. Every helper path variable points into a
// temporary "world" folder, so each command reads and writes only there. runProcess launches the
// child and collects its output. The fixture builds the argument lists and the environment, either
// directly or through setpriv as user 65534. storeSessionEndingIn writes the state file that later
// helper calls read. Steps inside each test depend on their order, because each call sees the
// state left by the calls before it.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct ProcessResult {
    // Stays -1 when the child could not be started, because runProcess then returns a default
    // result.
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
};

// Runs `arguments` (the first is the executable) with exactly `environment`, collecting standard
// output and standard error apart. A child still running after the deadline is killed.
ProcessResult runProcess(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment) {
    // Without inheritance, the child sees only the variables given here. Separate pipes let tests
    // require that one stream is empty while the other is not.
    testing::ChildProcess::Options options;
    options.inheritEnvironment = false;
    options.setVariables = environment;
    options.standardOutput = testing::ChildProcess::Stream::pipe();
    options.standardError = testing::ChildProcess::Stream::pipe();
    // Held in an optional because the constructor may throw. A launch failure is recorded as a
    // test failure rather than ending the whole test binary.
    std::optional<testing::ChildProcess> child;
    try {
        child.emplace(arguments, options);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        return {};
    }
    ProcessResult result;
    // A child that misses the deadline is killed and then still waited for below, so it is reaped.
    if (!child->readOutputUntilEnd(result.standardOutput, result.standardError, 120s)) {
        child->signal(SIGKILL);
        ADD_FAILURE() << arguments[0] << " did not finish in time";
    }
    result.exitStatus = testing::ChildProcess::exitCode(child->wait());
    return result;
}

class HelperCommandLineTest : public ::testing::Test {
  protected:
    // Mode 0755 on the temporary folder lets user 65534 pass through it. Mode 0777 on world lets
    // that user create state and shared inside it.
    void SetUp() override {
        // Everything lives in a folder that an unprivileged user may enter and write.
        ::chmod(folder.path().c_str(), 0755);
        fs::create_directories(world());
        ::chmod(world().c_str(), 0777);
        // The hosts file is seeded with one known line, so tests can check that a refused command
        // left it unchanged.
        folder.write("world/hosts", "127.0.0.1 localhost\n");
    }

    fs::path world() const { return folder / "world"; }
    fs::path statePath() const { return world() / "state" / "active-session.json"; }

    // Redirects every path the helper uses into world and fixes PATH. The sanitizer options are
    // copied over explicitly because the child inherits nothing else.
    std::map<std::string, std::string> environment(bool dryRun) const {
        std::map<std::string, std::string> values = {
            {"PATH", "/usr/bin:/bin"},
            {"QUILLARO_STATE_DIR", (world() / "state").string()},
            {"QUILLARO_COMMAND_DIR", (world() / "shared" / "Commands").string()},
            {"QUILLARO_HOSTS_PATH", (world() / "hosts").string()},
            {"QUILLARO_PF_CONF_PATH", (world() / "pf.conf").string()},
            {"QUILLARO_PF_ANCHOR_PATH", (world() / "pf.anchors" / "anchor").string()},
            {"QUILLARO_PF_TOKEN_PATH", (world() / "pf-token").string()},
            {"QUILLARO_RESOLVER_DIR", (world() / "resolver").string()},
        };
        // Dry run is signalled only by this variable being present with the value 1.
        if (dryRun) values["QUILLARO_DRY_RUN"] = "1";
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) values[name] = value;
        }
        return values;
    }

    // Dry run is the default. Only version, the idle status check and the unprivileged cases pass
    // false.
    ProcessResult helper(std::vector<std::string> arguments, bool dryRun = true) const {
        arguments.insert(arguments.begin(), QUILLARO_HELPER_EXECUTABLE);
        return runProcess(arguments, environment(dryRun));
    }

    // The helper as user and group 65534, without supplementary groups.
    ProcessResult helperAsNobody(std::vector<std::string> arguments, bool dryRun) const {
        // Sets the real and effective user and group to 65534 and drops supplementary groups
        // before running the helper. Everything after "--" is passed to the helper itself.
        std::vector<std::string> command = {
            kSetpriv, "--reuid=65534",           "--regid=65534", "--clear-groups",
            "--",     QUILLARO_HELPER_EXECUTABLE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto values = environment(dryRun);
        // The leak checker cannot stop the world of a process that changed its user.
        values["ASAN_OPTIONS"] = "detect_leaks=0";
        return runProcess(command, values);
    }

    // Writes a session that began an hour ago and ends at now plus offset, so a negative offset
    // gives an expired session. Times are floored to whole seconds so the encoded times match the
    // returned session exactly.
    HelperSession storeSessionEndingIn(std::chrono::seconds offset) const {
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const HelperSession session{"s1", "Deep work", now - 1h, now + offset, {},
                                    {},   "blocklist", {},       std::nullopt, std::nullopt};
        folder.write("world/state/active-session.json", HelperJSONEncoder().encode(session));
        // The file is made world-readable and the state folder is made traversable, so user 65534
        // can read the session.
        fs::permissions(statePath(), fs::perms(0644));
        ::chmod((world() / "state").c_str(), 0755);
        return session;
    }

    static json successJSON(const ProcessResult& result) {
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        EXPECT_TRUE(result.standardOutput.ends_with("}\n")) << result.standardOutput;
        // Parsing without exceptions returns a discarded value on bad input, so the caller's
        // comparison fails instead of throwing.
        return json::parse(result.standardOutput, nullptr, false);
    }
    static void expectFailure(const ProcessResult& result, const std::string& message) {
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput, "");
        // This is an ASSERT so that the parse below is skipped when the error stream is not a JSON
        // object.
        ASSERT_TRUE(result.standardError.ends_with("}\n")) << result.standardError;
        EXPECT_EQ(json::parse(result.standardError, nullptr, false), (json{{"error", message}}))
            << result.standardError;
    }

    testing::TemporaryDirectory folder{"quillaro-cli"};
};

TEST_F(HelperCommandLineTest, VersionIsExact) {
    const ProcessResult result = helper({"version"}, /*dryRun=*/false);
    EXPECT_EQ(result.exitStatus, 0);
    // Checks the exact bytes, including the two-space indent, the key order and the trailing
    // newline.
    EXPECT_EQ(result.standardOutput,
              "{\n  \"helperVersion\": \"11\",\n  \"protocolVersion\": \"3\"\n}\n");
    EXPECT_EQ(result.standardError, "");
}

// Command words are case-sensitive, and a leading flag is taken as the command. Invalid UTF-8
// bytes appear as U+FFFD in the message. A missing file and a directory both give the same decode
// error.
TEST_F(HelperCommandLineTest, ArgumentErrors) {
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{}, "Missing helper argument: command"},
        {{"Status"}, "Invalid helper command: Status"},
        {{"STATUS"}, "Invalid helper command: STATUS"},
        {{"--force", "restore"}, "Invalid helper command: --force"},
        {{"stop"}, "Invalid helper command: stop"},
        {{""}, "Invalid helper command: "},
        {{"\xFF\xFEstop"}, "Invalid helper command: \uFFFD\uFFFDstop"},
        {{"apply"}, "Missing helper argument: session-json-path"},
        {{"update"}, "Missing helper argument: session-json-path"},
        {{"apply", (folder / "missing.json").string()}, "Could not decode helper session JSON."},
        {{"update", folder.path().string()}, "Could not decode helper session JSON."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.message);
        expectFailure(helper(testCase.arguments), testCase.message);
    }
}

TEST_F(HelperCommandLineTest, StatusPhases) {
    // Extra arguments after status are ignored. With no state file, the phase is idle and there is
    // no activeSession key.
    json idle = successJSON(helper({"status", "extra", "--force"}, /*dryRun=*/false));
    EXPECT_EQ(idle, (json{{"helperInstalled", true},
                          {"hostsBlockPresent", false},
                          {"message", "Status loaded."},
                          {"pfAnchorPresent", false},
                          {"phase", "idle"}}));

    storeSessionEndingIn(1h);
    json active = successJSON(helper({"status"}));
    EXPECT_EQ(active["phase"], "active");
    EXPECT_EQ(active["activeSession"]["id"], "s1");

    // A session that ended one second ago is reported as expired, and its details are left out.
    storeSessionEndingIn(-1s);
    json expired = successJSON(helper({"status"}));
    EXPECT_EQ(expired["phase"], "expired");
    EXPECT_FALSE(expired.contains("activeSession"));

    // A corrupt state file fails with status 1. Only a non-empty error text is required, because
    // its wording is not fixed.
    folder.write("world/state/active-session.json", "{broken");
    const ProcessResult broken = helper({"status"});
    EXPECT_EQ(broken.exitStatus, 1);
    EXPECT_EQ(broken.standardOutput, "");
    const json error = json::parse(broken.standardError, nullptr, false);
    ASSERT_TRUE(error.is_object()) << broken.standardError;
    EXPECT_FALSE(error["error"].get<std::string>().empty());
}

TEST_F(HelperCommandLineTest, RestoreIsForcedByForceAnywhere) {
    const HelperSession running = storeSessionEndingIn(1h);
    // The end in milliseconds: "YYYY-MM-DDTHH:MM:SS.000Z".
    std::string end = support::formatISO8601(running.endsAt);
    end.insert(end.size() - 1, ".000");
    // "--forced" is not "--force", so the lock holds and the state file survives.
    expectFailure(helper({"restore", "--forced", "x"}), "Session is locked until " + end + ".");
    EXPECT_TRUE(fs::exists(statePath()));

    // "--force" counts at any position among the arguments.
    const json restored = successJSON(helper({"restore", "a", "--force", "b"}));
    EXPECT_EQ(restored["message"], "Blocker restored.");
    EXPECT_EQ(restored["phase"], "idle");
    EXPECT_FALSE(fs::exists(statePath()));
    // A successful restore writes the protocol marker "3" followed by a newline into the shared
    // folder.
    EXPECT_EQ(readFile(world() / "shared" / "helper-protocol-v1"), "3\n");
}

TEST_F(HelperCommandLineTest, EveryCommandWordReachesItsOperation) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // This session starts now and ends in an hour, so apply makes it active.
    const HelperSession session{"s1", "Deep work", now, now + 1h,     {},
                                {},   "blocklist", {},  std::nullopt, std::nullopt};
    const fs::path sessionFile = folder.write("session.json", HelperJSONEncoder().encode(session));

    const struct {
        std::vector<std::string> arguments;
        const char* message;
        const char* phase;
    } steps[] = {
        {{"apply", sessionFile.string()}, "Session applied.", "active"},
        {{"update", sessionFile.string(), "ignored"}, "Session updated.", "active"},
        {{"enforce"}, "Active session enforced.", "active"},
        {{"process-commands"}, "Pending commands processed.", "active"},
        {{"restore", "--force"}, "Blocker restored.", "idle"},
        {{"cleanup"}, "Expired session restored.", "idle"},
        {{"enforce"}, "No active session.", "idle"},
    };
    // The steps share state in order. Cleanup still reports "Expired session restored." after a
    // forced restore, and the final enforce then finds no session.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.arguments.front());
        const json status = successJSON(helper(step.arguments));
        EXPECT_EQ(status["message"], step.message);
        EXPECT_EQ(status["phase"], step.phase);
    }
}

TEST_F(HelperCommandLineTest, OrdinaryUserReadsButCannotRestore) {
    // Skipped unless the test runs as root and setpriv is executable, since only root can switch
    // to user 65534.
    if (::getuid() != 0 || ::access(kSetpriv, X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to drop privileges";
    }
    storeSessionEndingIn(1h);

    // status and version need no root and create nothing.
    EXPECT_EQ(successJSON(helperAsNobody({"version"}, false))["protocolVersion"], "3");
    EXPECT_EQ(successJSON(helperAsNobody({"status"}, false))["phase"], "active");
    // shared is still absent, which shows that neither read command created anything.
    EXPECT_FALSE(fs::exists(world() / "shared"));

    // Restore refuses before it reads anything, forced or not, locked session or not.
    for (const auto& arguments :
         {std::vector<std::string>{"restore"}, std::vector<std::string>{"restore", "--force"}}) {
        expectFailure(helperAsNobody(arguments, false),
                      "Helper mutation commands must run as root.");
    }
    // The refusal persists after the state file is removed, so it does not depend on a session
    // existing.
    fs::remove(statePath());
    expectFailure(helperAsNobody({"restore"}, false), "Helper mutation commands must run as root.");
    EXPECT_EQ(readFile(world() / "hosts"), "127.0.0.1 localhost\n");
    EXPECT_FALSE(fs::exists(world() / "shared"));

    // A session file that cannot be read is reported before the root rule.
    expectFailure(helperAsNobody({"apply", (folder / "missing.json").string()}, false),
                  "Could not decode helper session JSON.");

    // In dry run the rule does not apply. A shared folder that is not this user's own is never
    // served: where this user may not move it aside (the folder above is sticky), the
    // preparation fails before anything is made inside it; where it may, the folder is made
    // anew as this user's own.
    fs::create_directories(world() / "shared");
    ::chmod((world() / "shared").c_str(), 0777);
    ::chmod(world().c_str(), 01777);
    // With the sticky bit on world, user 65534 cannot move the root-owned shared folder aside, so
    // the run fails with status 1 and makes nothing inside shared.
    const ProcessResult notOwner = helperAsNobody({"restore"}, true);
    EXPECT_EQ(notOwner.exitStatus, 1);
    EXPECT_EQ(notOwner.standardOutput, "");
    EXPECT_FALSE(fs::exists(world() / "shared" / "Commands"));
    EXPECT_FALSE(fs::exists(world() / "shared" / "helper-protocol-v1"));
    ::chmod(world().c_str(), 0777);

    // This succeeds with a warning on standard error. The recreated shared folder is owned by user
    // 65534.
    const ProcessResult restored = helperAsNobody({"restore"}, true);
    EXPECT_EQ(restored.exitStatus, 0) << restored.standardError;
    EXPECT_EQ(json::parse(restored.standardOutput)["message"], "Blocker restored.");
    EXPECT_NE(restored.standardError.find("it belongs to another user"), std::string::npos);
    EXPECT_EQ(readFile(world() / "shared" / "helper-protocol-v1"), "3\n");
    struct stat shared {};
    ASSERT_EQ(::lstat((world() / "shared").c_str(), &shared), 0);
    EXPECT_EQ(shared.st_uid, 65534u);
}

}  // namespace
}  // namespace quillaro::helper
