/*
 * Runs the built program as a child process and drives it through its line protocol: one JSON call
 * per line on standard input, and one JSON line per settlement or event on standard output.
 * ProgramProcess buffers the output and splits it into lines. It files each line as a settlement
 * keyed by its dumped id or as an event, so a test can ask for a given id's settlement in any
 * order while events are kept for later checks. The child gets a fresh environment whose home and
 * config folders lie in the test's temporary folder, and storeSession writes a session there
 * before a start. The tests cover settling, malformed input, quitting with and without a running
 * session, a held update and --help.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The Quillaro program started as a child with its standard input and output on pipes.
class ProgramProcess {
  public:
    explicit ProgramProcess(const std::filesystem::path& root)
        : child_({QUILLARO_PROGRAM_EXECUTABLE}, options(root)) {}

    void send(const Json& call) { sendRaw(call.dump() + "\n"); }
    // ASSERT in a void helper only returns from the helper on failure; the calling test goes on,
    // marked failed.
    void sendRaw(const std::string& text) { ASSERT_TRUE(child_.writeStandardInput(text)); }
    void closeInput() { child_.closeStandardInput(); }

    // The next output line as JSON, or nothing at end of output or after `timeout`.
    std::optional<Json> nextLine(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A complete line already buffered is returned before any read, so several lines from
            // one read are handed out one per call. Every returned line is also kept in lines_ for
            // checks over the whole run.
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                lines_.push_back(line);
                return Json::parse(line);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Any result other than data, such as end of output or the timeout, ends with nothing;
            // a partial line stays in the buffer.
            if (child_.readStandardOutput(buffer_, left) !=
                testing::ChildProcess::ReadResult::data) {
                return std::nullopt;
            }
        }
    }
    // The line settling `id` (settlements may arrive in any order; events are kept).
    std::optional<Json> settlementOf(const Json& id) {
        for (;;) {
            // Keys are the id's JSON text, so the number 1 ("1") and the string "1" ("\"1\"") are
            // different keys.
            auto found = settlements_.find(id.dump());
            if (found != settlements_.end()) return found->second;
            auto line = nextLine();
            if (!line) return std::nullopt;
            if (line->contains("id")) {
                // emplace keeps the first line seen for an id and does not replace it.
                settlements_.emplace((*line)["id"].dump(), *line);
            } else if (line->contains("event")) {
                events_.push_back(*line);
            }
        }
    }
    // Reads lines until an event of `kind` arrives (or was seen before); false on timeout.
    bool waitForEvent(const std::string& kind, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const auto& event : events_) {
                if (event["event"] == kind) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Checked after the event scan, so an event already seen counts even once the time is
            // up.
            if (left <= 0ms) return false;
            auto line = nextLine(left);
            if (!line) return false;
            if (line->contains("id")) {
                settlements_.emplace((*line)["id"].dump(), *line);
            } else if (line->contains("event")) {
                events_.push_back(*line);
            }
        }
    }
    // Waits for the program to end; its exit status, or nothing after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s) {
        auto status = child_.waitForExit(timeout);
        if (!status) return std::nullopt;
        return testing::ChildProcess::exitCode(*status);
    }
    std::vector<std::string> eventKinds() const {
        std::vector<std::string> kinds;
        for (const auto& event : events_) kinds.push_back(event["event"]);
        return kinds;
    }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    // Only this environment, so the program keeps its files in the test's folder.
    static testing::ChildProcess::Options options(const std::filesystem::path& root) {
        testing::ChildProcess::Options options;
        // The environment is built from nothing, so the program's files go to the test's folder
        // and not the real home.
        options.inheritEnvironment = false;
        options.passSanitizerOptions = true;
        options.setVariables = {{"HOME", (root / "home").string()},
                                {"XDG_CONFIG_HOME", (root / "config").string()},
                                {"PATH", "/usr/bin:/bin"}};
        options.standardInput = testing::ChildProcess::Stream::pipe();
        options.standardOutput = testing::ChildProcess::Stream::pipe();
        // Standard error goes to the test's own, so the program's diagnostics show in the test
        // log.
        options.standardError = testing::ChildProcess::Stream::inherit();
        return options;
    }

    testing::ChildProcess child_;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::vector<Json> events_;
    std::map<std::string, Json> settlements_;
};

void storeSession(const std::filesystem::path& root, const std::string& endsAt) {
    // The same home and config folders as options(), so the program reads this session at start.
    auto paths = platform::AppPaths::forHome(root / "home", root / "config");
    platform::JsonFileUserDefaults defaults(paths.userDefaultsPath);
    defaults.setObject("QuillaroActiveSession", {{"id", "s1"}, {"endsAt", endsAt}});
}

TEST(QuillaroProgramTest, CallsSettleExactlyOnceOnStandardOutput) {
    testing::TemporaryDirectory root("quillaro-program");
    ProgramProcess program(root.path());
    program.send({{"id", 1}, {"method", "host.state"}});
    program.sendRaw("not json\n");
    program.send({{"id", "two"}, {"method", "noSuchMethod"}, {"args", Json::array()}});
    program.send({{"id", 3}, {"method", "QuillaroNative.noSuchMethod"}});
    program.send({{"id", 4}});
    program.send({{"id", 5}, {"method", "host.bogus"}});
    program.send({{"id", 6}, {"method", "noSuchMethod"}, {"args", "not a list"}});
    // Nested far deeper than any call: refused without a crash.
    program.sendRaw("{\"id\":7,\"method\":\"host.state\",\"args\":" + std::string(20000, '[') +
                    std::string(20000, ']') + "}\n");

    auto state = program.settlementOf(1);
    ASSERT_TRUE(state);
    const Json& value = (*state)["resolve"];
    EXPECT_EQ(value["window"]["visible"], true);
    EXPECT_EQ(value["window"]["frame"]["width"], 370);
    EXPECT_EQ(value["window"]["frame"]["height"], 590);
    EXPECT_EQ(value["applicationMenu"][1], "Check for Updates\u2026");
    EXPECT_TRUE(value["nativeMethods"].is_array());
    auto kinds = program.eventKinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "windowShown"), kinds.end());

    auto unknown = program.settlementOf("two");
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["reject"]["code"], "unknown_method");
    EXPECT_EQ((*program.settlementOf(3))["reject"]["code"], "unknown_method");
    EXPECT_EQ((*program.settlementOf(4))["reject"]["code"], "invalid_call");
    EXPECT_EQ((*program.settlementOf(5))["reject"]["code"], "unknown_method");
    EXPECT_EQ((*program.settlementOf(6))["reject"]["code"], "invalid_arguments");

    // End of input ends the program once everything has settled.
    program.closeInput();
    // The program's output is read to the end, so lines() holds every line before the counts.
    while (program.nextLine()) {
    }
    EXPECT_EQ(program.waitForExit(), 0);
    // Eight lines were sent and each settles once: six by their ids, and the non-JSON line and the
    // too-deep line with a null id, since no id could be read from them.
    int settlements = 0;
    int invalidLines = 0;
    for (const auto& line : program.lines()) {
        auto json = Json::parse(line);
        if (json.contains("id")) ++settlements;
        if (json.contains("id") && json["id"].is_null()) ++invalidLines;
        if (json.contains("id")) {
            // The bools add as 0 or 1, so exactly one of resolve and reject must be present.
            EXPECT_EQ(json.contains("resolve") + json.contains("reject"), 1) << line;
        }
    }
    EXPECT_EQ(settlements, 8);
    EXPECT_EQ(invalidLines, 2);
    bool nestingRefused = false;
    for (const auto& line : program.lines()) {
        // The refusal names a 256-level limit, far below the 20000 levels sent.
        nestingRefused |= line.find("at most 256 levels deep") != std::string::npos;
    }
    EXPECT_TRUE(nestingRefused);
}

// Numbers beyond a double, as the id or as an argument, make the line a bad call like any
// other; the program goes on.
TEST(QuillaroProgramTest, NumbersBeyondADoubleAreRefusedAsInvalidCalls) {
    testing::TemporaryDirectory root("quillaro-program");
    ProgramProcess program(root.path());
    program.sendRaw("{\"id\":1e400,\"method\":\"host.state\",\"args\":[]}\n");
    program.sendRaw("{\"id\":2,\"method\":\"host.resizeWindow\",\"args\":[-1e400]}\n");
    program.send({{"id", 3}, {"method", "host.state"}});
    // Id 3 settling shows the program carries on after the two refusals.
    ASSERT_TRUE(program.settlementOf(3));
    program.closeInput();
    while (program.nextLine()) {
    }
    EXPECT_EQ(program.waitForExit(), 0);
    std::vector<std::string> refusals;
    for (const auto& line : program.lines()) {
        auto json = Json::parse(line);
        if (json.contains("id") && json["id"].is_null()) {
            EXPECT_EQ(json["reject"]["code"], "invalid_call") << line;
            refusals.push_back(json["reject"]["message"]);
        }
    }
    ASSERT_EQ(refusals.size(), 2u);
    // rfind(text, 0) == 0 means the message starts with that text.
    EXPECT_EQ(refusals[0].rfind("Line 1 is not valid JSON", 0), 0u) << refusals[0];
    EXPECT_EQ(refusals[1].rfind("Line 2 is not valid JSON", 0), 0u) << refusals[1];
}

TEST(QuillaroProgramTest, QuittingIsRefusedWhileAStoredSessionRuns) {
    testing::TemporaryDirectory root("quillaro-program");
    // A session stored before the program started, ending soon: the monitor resumes it.
    const auto endsAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                                 std::chrono::seconds(20));
    storeSession(root.path(), formatISO8601Date(endsAt));
    ProgramProcess program(root.path());
    program.send({{"id", 1}, {"method", "host.closeWindow"}});
    // The closed window is checked below to come back when the quit is refused.
    EXPECT_EQ((*program.settlementOf(1))["resolve"]["windowVisible"], false);
    program.send({{"id", 2}, {"method", "host.terminate"}});
    auto refused = program.settlementOf(2);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["resolve"]["terminated"], false);
    auto kinds = program.eventKinds();
    // The status item counts down meanwhile; of the other events the beep came last.
    kinds.erase(std::remove(kinds.begin(), kinds.end(), "statusItem"), kinds.end());
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "beep");
    // The refused quit brought the window back.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "windowShown"), kinds.end());
    program.send({{"id", 3}, {"method", "host.performMenuItem"}, {"args", {"Quit Quillaro"}}});
    EXPECT_EQ((*program.settlementOf(3))["resolve"]["performed"], true);
    program.send({{"id", 4}, {"method", "host.state"}});
    auto state = program.settlementOf(4);
    ASSERT_TRUE(state);
    // Two refused quits, the terminate call and the Quit menu item, gave two beeps.
    EXPECT_EQ((*state)["resolve"]["beepCount"], 2);
    // No exit within 200 ms: the menu quit was refused too.
    EXPECT_FALSE(program.waitForExit(200ms));

    // An update found now is held back until the session ends.
    program.send({{"id", 5}, {"method", "host.offerUpdate"}, {"args", {{{"version", "2.0"}}}}});
    EXPECT_EQ((*program.settlementOf(5))["resolve"]["postponed"], true);

    // Once the session has ended, the held update installs at the next look (every 5 s) and
    // quitting works.
    EXPECT_TRUE(program.waitForEvent("updateInstalled", 60s));
    // The install came no earlier than the session's end.
    EXPECT_GE(std::chrono::system_clock::now(), endsAt);
    program.send({{"id", 6}, {"method", "host.terminate"}});
    auto accepted = program.settlementOf(6);
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)["resolve"]["terminated"], true);
    EXPECT_EQ(program.waitForExit(), 0);
}

TEST(QuillaroProgramTest, HelpListsEveryCallAndHostActionAndExits) {
    testing::ChildProcess::Options options;
    options.passSanitizerOptions = true;
    options.standardOutput = testing::ChildProcess::Stream::pipe();
    options.standardError = testing::ChildProcess::Stream::pipe();
    testing::ChildProcess help({QUILLARO_PROGRAM_EXECUTABLE, "--help"}, options);
    std::string output, error;
    // Both streams are read to the end before waiting, so a full pipe cannot block the child while
    // the test waits for it to exit.
    ASSERT_TRUE(help.readOutputUntilEnd(output, error, 60s));
    auto status = help.waitForExit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(testing::ChildProcess::exitCode(*status), 0);
    for (const char* expected :
         {"Usage: Quillaro", "  getPermissionState ", "  startSession [request] ",
          "  host.openURL [\"url\"] ", "  host.state "}) {
        EXPECT_NE(output.find(expected), std::string::npos) << expected;
    }
}

TEST(QuillaroProgramTest, MalformedLinesAndWrongArgumentsAreExplained) {
    testing::TemporaryDirectory root("quillaro-program");
    ProgramProcess program(root.path());
    program.sendRaw("{\"id\": 1, \"method\"\n");
    program.sendRaw("\n");
    program.sendRaw("[1, 2]\n");
    struct Case {
        int id;
        Json call;
        const char* code;
    };
    const Case cases[] = {
        {4, {{"id", 4}, {"method", "host.openURL"}, {"args", {5}}}, "invalid_arguments"},
        {5,
         {{"id", 5}, {"method", "host.performMenuItem"}, {"args", {Json::object()}}},
         "invalid_arguments"},
        {6,
         {{"id", 6}, {"method", "host.postNotification"}, {"args", Json::array()}},
         "invalid_arguments"},
        {7,
         {{"id", 7}, {"method", "host.offerUpdate"}, {"args", {{{"version", 2}}}}},
         "invalid_arguments"},
        {8,
         {{"id", 8}, {"method", "host.resizeWindow"}, {"args", {{{"width", "wide"}}}}},
         "invalid_arguments"},
        {9, {{"id", 9}, {"method", 7}}, "invalid_call"},
    };
    for (const auto& entry : cases) program.send(entry.call);
    for (const auto& entry : cases) {
        auto settled = program.settlementOf(entry.id);
        ASSERT_TRUE(settled) << entry.id;
        EXPECT_EQ((*settled)["reject"]["code"], entry.code) << entry.id;
    }
    EXPECT_EQ(
        (*program.settlementOf(9))["reject"]["message"].get<std::string>().rfind("Line 9:", 0), 0u);
    std::vector<std::string> messages;
    for (const auto& line : program.lines()) {
        auto json = Json::parse(line);
        if (json.contains("id") && json["id"].is_null()) {
            messages.push_back(json["reject"]["message"]);
        }
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("Line 1 is not valid JSON: ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1].rfind("Line 3 is a JSON array; a call is one JSON object", 0), 0u)
        << messages[1];
}

TEST(QuillaroProgramTest, QuitsAtOnceWithoutASession) {
    testing::TemporaryDirectory root("quillaro-program");
    ProgramProcess program(root.path());
    // With no stored session, terminate is accepted and the program exits with status 0.
    program.send({{"id", 1}, {"method", "host.terminate"}});
    auto accepted = program.settlementOf(1);
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)["resolve"]["terminated"], true);
    EXPECT_EQ(program.waitForExit(), 0);
}

}  // namespace
}  // namespace quillaro::app
