/*
 * Tests HelperCommandChannel, which submits a command by writing a request file into the command
 * folder and waiting there for the helper's matching response file. ChannelFixture builds that
 * folder and a readiness file under a temporary directory. Each test then breaks one piece, or
 * runs FakeHelperLoop as the other side with a chosen answer. It checks the result's status or
 * error, the request's shape and timing, and that the command folder is left empty. Cases that
 * change the user or the file-size limit run in a forked child so the test process keeps its own;
 * the cases that need root skip without it. The file ends with tests of jsonDictionaryFromString.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "FakeHelperLoop.hpp"
#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/support/Iso8601.hpp"
#include "quillaro/support/Uuid.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using quillaro::testing::TemporaryDirectory;

// The tests use the first value as the readiness wait (the unavailable cases last at least 300
// ms), the second as the response wait and the third as the poll step.
constexpr HelperCommandTiming kFastTiming{300ms, 600ms, 20ms};

// A command folder with its readiness file, below a temporary folder.
struct ChannelFixture {
    TemporaryDirectory root{"quillaro-channel"};
    platform::AppPaths paths = platform::AppPaths::rootedAt(root.path());

    ChannelFixture() {
        std::filesystem::create_directories(paths.commandDirectory);
        // root.write takes a path relative to the temporary folder, hence lexically_relative;
        // every readiness write in this file uses the same content.
        root.write(paths.helperProtocolPath.lexically_relative(root.path()), "3\n");
    }
    std::vector<std::string> commandFolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(paths.commandDirectory)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

// The id is set last, so it replaces any id in rest and the answer matches the command being
// replied to.
std::string responseText(const std::string& id, const nlohmann::json& rest) {
    nlohmann::json response = rest;
    response["id"] = id;
    return response.dump();
}

TEST(HelperCommandChannelTest, WaitsTwoSecondsForReadinessAndEightForTheAnswerEveryTenth) {
    HelperCommandTiming timing;
    EXPECT_EQ(timing.readinessTimeout, 2000ms);
    EXPECT_EQ(timing.responseTimeout, 8000ms);
    EXPECT_EQ(timing.pollInterval, 100ms);
}

TEST(HelperCommandChannelTest, UnavailableChannelFailsBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::function<void(ChannelFixture&)> breakIt;
        const char* why;
    };
    // Links are never followed, even to a folder or file of the right kind.
    const Case cases[] = {
        {"command folder missing",
         [](ChannelFixture& f) { std::filesystem::remove_all(f.paths.commandDirectory); },
         "is missing."},
        {"command folder is a file",
         [](ChannelFixture& f) {
             std::filesystem::remove_all(f.paths.commandDirectory);
             f.root.write(f.paths.commandDirectory.lexically_relative(f.root.path()), "x");
         },
         "is not a folder."},
        {"command folder is a link to a folder",
         [](ChannelFixture& f) {
             std::filesystem::rename(f.paths.commandDirectory, f.root / "Real");
             std::filesystem::create_symlink(f.root / "Real", f.paths.commandDirectory);
         },
         "is a symbolic link, which is not followed."},
        {"readiness file missing",
         [](ChannelFixture& f) { std::filesystem::remove(f.paths.helperProtocolPath); },
         "is missing."},
        {"readiness file is a link to a file",
         [](ChannelFixture& f) {
             std::filesystem::rename(f.paths.helperProtocolPath, f.root / "real-readiness");
             std::filesystem::create_symlink(f.root / "real-readiness", f.paths.helperProtocolPath);
         },
         "is a symbolic link, which is not followed."},
        {"readiness file is a folder",
         [](ChannelFixture& f) {
             std::filesystem::remove(f.paths.helperProtocolPath);
             std::filesystem::create_directory(f.paths.helperProtocolPath);
         },
         "is not a regular file."},
    };
    // Each case gets a fresh fixture and breaks one thing. The channel must wait out the whole 300
    // ms readiness time, then fail with the repair advice at the front and the case's reason at
    // the end. It must write nothing into the command folder.
    for (const auto& item : cases) {
        ChannelFixture fixture;
        item.breakIt(fixture);
        HelperCommandChannel channel(fixture.paths, kFastTiming);
        auto started = std::chrono::steady_clock::now();
        auto result = channel.submitHelperCommand("cleanup", nullptr, false);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << item.name;
        ASSERT_TRUE(result.error) << item.name;
        EXPECT_FALSE(result.status);
        EXPECT_TRUE(result.error->description.starts_with(
            "Repair the Quillaro helper before starting locked blocks. "))
            << result.error->description;
        EXPECT_TRUE(result.error->description.ends_with(item.why)) << result.error->description;
        EXPECT_EQ(result.error->domain, "QuillaroNative");
        // In the link case is_directory follows the link to Real, so emptiness is checked through
        // it; when the folder is missing or is a file there is nothing to list.
        if (std::filesystem::is_directory(fixture.paths.commandDirectory)) {
            EXPECT_TRUE(fixture.commandFolderEntries().empty()) << item.name;
        }
    }
}

TEST(HelperCommandChannelTest, AFolderTheUserMayNotWriteIsNotReady) {
    // Dropping to another user needs root, so without it the test skips.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    ChannelFixture fixture;
    ::chmod(fixture.paths.commandDirectory.c_str(), 0755);
    // Every folder above must be reachable for the unprivileged user.
    for (auto folder = fixture.paths.commandDirectory.parent_path();
         folder != fixture.root.path().parent_path(); folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
    }
    // Forking lets the child drop privileges while the parent keeps root for the second check.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group changes first, because once the user id is dropped the process may no longer
        // change its group. Exit 2 marks a failed drop, apart from the verdicts 0 and 1.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        HelperCommandChannel channel(fixture.paths, kFastTiming);
        ::_exit(channel.helperCommandChannelReady() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 means the unprivileged user saw the channel as not ready.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    HelperCommandChannel channel(fixture.paths, kFastTiming);
    // The same folder counts as ready for root, its owner, so only the write permission made the
    // difference.
    EXPECT_TRUE(channel.helperCommandChannelReady());
}

TEST(HelperCommandChannelTest, ReadinessThatArrivesDuringTheWaitLetsTheCommandProceed) {
    ChannelFixture fixture;
    std::filesystem::remove(fixture.paths.helperProtocolPath);
    testing::FakeHelperLoop helper(
        fixture.paths.commandDirectory, [](const std::string&, const std::string& id, const auto&) {
            return responseText(id, {{"ok", true}, {"status", {{"phase", "idle"}}}});
        });
    // The readiness file appears about 500 ms into a 2000 ms readiness wait; the command must go
    // ahead once it appears.
    std::thread late([&] {
        std::this_thread::sleep_for(500ms);
        fixture.root.write(fixture.paths.helperProtocolPath.lexically_relative(fixture.root.path()),
                           "3\n");
    });
    HelperCommandChannel channel(fixture.paths, HelperCommandTiming{2000ms, 3000ms, 20ms});
    auto result = channel.submitHelperCommand("cleanup", nullptr, false);
    late.join();
    ASSERT_TRUE(result.status) << (result.error ? result.error->description : "");
    EXPECT_EQ((*result.status)["phase"], "idle");
}

TEST(HelperCommandChannelTest, WritesTheRequestInOrderAndCleansUpAfterTheResponse) {
    ChannelFixture fixture;
    testing::FakeHelperLoop helper(
        fixture.paths.commandDirectory, [](const std::string&, const std::string& id, const auto&) {
            return responseText(id, {{"ok", true}, {"status", {{"phase", "active"}}}});
        });
    HelperCommandChannel channel(fixture.paths, HelperCommandTiming{300ms, 3000ms, 20ms});
    LooseValue session = {{"id", "s1"}, {"endsAt", "2030-01-01T00:00:00Z"}};
    // apply carries the session, and restore with force true carries a force flag instead, as the
    // key lists below check.
    auto applied = channel.submitHelperCommand("apply", &session, false);
    ASSERT_TRUE(applied.status);
    auto restored = channel.submitHelperCommand("restore", nullptr, true);
    ASSERT_TRUE(restored.status);

    auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 2u);
    // ordered_json keeps keys in the order they were read, so the key list reflects the order
    // written.
    auto first = nlohmann::ordered_json::parse(requests[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "session", "sentAt"}));
    // Sent now, as the helper requires; the file is its owner's alone.
    const auto sentAt = support::parseISO8601(first["sentAt"].get<std::string>());
    ASSERT_TRUE(sentAt);
    // The check is taken either way around, with 5 s of slack on both sides.
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *sentAt), 5s);
    EXPECT_EQ(helper.requestModes().at(0), 0600u);
    EXPECT_EQ(first["command"], "apply");
    EXPECT_EQ(first["session"]["id"], "s1");
    // Each request is named by a lowercase UUID, and the helper derives the response name from it.
    EXPECT_TRUE(support::isLowercaseUuid(first["id"].get<std::string>()));
    // A newline inside the text shows the request was pretty-printed rather than written on one
    // line.
    EXPECT_NE(requests[0].find('\n'), std::string::npos) << "pretty-printed";
    auto second = nlohmann::ordered_json::parse(requests[1]);
    keys.clear();
    for (const auto& [key, value] : second.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "force", "sentAt"}));
    EXPECT_EQ(second["force"], true);
    // Each submission gets its own id, so one command's response cannot answer another.
    EXPECT_NE(first["id"], second["id"]);
    // Requests appear whole, by rename (every one the helper read parsed above), and nothing is
    // left behind: the helper took the request, the client the response.
    EXPECT_TRUE(fixture.commandFolderEntries().empty());
}

TEST(HelperCommandChannelTest, TurnsResponsesIntoStatusOrTheRightError) {
    struct Case {
        const char* name;
        nlohmann::json response;      // without its id
        const char* expectedMessage;  // nullptr: success
    };
    // ok counts when true or the number 1, but not the string "true". Success also needs a status
    // object. A failure uses the error text only when it is a string and otherwise the generic
    // message. With ok missing, the call fails and the error text is still used.
    const Case cases[] = {
        {"ok true with status", {{"ok", true}, {"status", {{"phase", "idle"}}}}, nullptr},
        {"ok as number 1", {{"ok", 1}, {"status", {{"phase", "idle"}}}}, nullptr},
        {"ok true without status", {{"ok", true}}, "Helper command returned an invalid response."},
        {"ok true with array status",
         {{"ok", true}, {"status", nlohmann::json::array()}},
         "Helper command returned an invalid response."},
        {"ok false with text",
         {{"ok", false}, {"error", "Session is locked until 2030."}},
         "Session is locked until 2030."},
        {"ok false with a number as error",
         {{"ok", false}, {"error", 5}},
         "Helper command failed."},
        {"ok as the string true",
         {{"ok", "true"}, {"status", {{"phase", "idle"}}}},
         "Helper command failed."},
        {"ok missing", {{"error", "why"}}, "why"},
    };
    for (const auto& item : cases) {
        ChannelFixture fixture;
        testing::FakeHelperLoop helper(
            fixture.paths.commandDirectory,
            [&item](const std::string&, const std::string& id, const auto&) {
                return responseText(id, item.response);
            });
        HelperCommandChannel channel(fixture.paths, HelperCommandTiming{300ms, 3000ms, 20ms});
        auto result = channel.submitHelperCommand("cleanup", nullptr, false);
        if (item.expectedMessage == nullptr) {
            EXPECT_TRUE(result.status) << item.name;
            EXPECT_FALSE(result.error) << item.name;
        } else {
            EXPECT_FALSE(result.status) << item.name;
            ASSERT_TRUE(result.error) << item.name;
            EXPECT_EQ(result.error->description, item.expectedMessage) << item.name;
        }
        // Error or not, the helper took the request and the channel removed the response.
        EXPECT_TRUE(fixture.commandFolderEntries().empty()) << item.name;
    }
}

TEST(HelperCommandChannelTest, OnlyAnAcceptableResponseCounts) {
    struct Case {
        const char* name;
        // Puts something at the response path; returns the file text to write (or nothing when
        // it placed the entry itself).
        std::function<std::optional<std::string>(const std::string& id,
                                                 const std::filesystem::path& responsePath,
                                                 const std::filesystem::path& scratch)>
            place;
    };
    // Each case leaves something the channel must not accept at the response path. The command
    // must then end as a timeout after the 600 ms response wait, neither succeeding nor failing in
    // some other way.
    const Case cases[] = {
        {"a JSON array",
         [](const auto&, const auto&, const auto&) { return std::optional<std::string>("[1,2]"); }},
        {"invalid JSON", [](const auto&, const auto&,
                            const auto&) { return std::optional<std::string>("{\"ok\":tru"); }},
        {"another command's id",
         [](const auto&, const auto&, const auto&) {
             return std::optional<std::string>(
                 R"({"id":"00000000-0000-4000-8000-000000000000","ok":true,"status":{}})");
         }},
        {"no id",
         [](const auto&, const auto&, const auto&) {
             return std::optional<std::string>(R"({"ok":true,"status":{}})");
         }},
        {"a link to a valid response",
         [](const std::string& id, const std::filesystem::path& responsePath,
            const std::filesystem::path& scratch) -> std::optional<std::string> {
             auto target = scratch / "elsewhere.json";
             // A valid response written outside the folder, reachable only through the link made
             // next.
             support::writeFileAtomically(
                 target, responseText(id, {{"ok", true}, {"status", nlohmann::json::object()}}),
                 0644);
             std::filesystem::create_symlink(target, responsePath);
             return std::nullopt;
         }},
        {"a FIFO",
         [](const auto&, const std::filesystem::path& responsePath,
            const auto&) -> std::optional<std::string> {
             ::mkfifo(responsePath.c_str(), 0666);
             return std::nullopt;
         }},
        {"a file owned by another user",
         [](const std::string& id, const std::filesystem::path& responsePath,
            const std::filesystem::path& scratch) -> std::optional<std::string> {
             // Owned by the other user before it takes the response's name: the channel never
             // sees it otherwise.
             const std::filesystem::path made = scratch / "foreign.json";
             support::writeFileAtomically(
                 made, responseText(id, {{"ok", true}, {"status", nlohmann::json::object()}}),
                 0644);
             // chown needs root, and the loop skips this case without it; if chown still fails,
             // nothing is placed and the case ends in the same timeout.
             if (::chown(made.c_str(), 65534, 65534) != 0) return std::nullopt;
             // rename keeps the owner, so the entry takes the response's name already owned by the
             // other user.
             std::filesystem::rename(made, responsePath);
             return std::nullopt;
         }},
        {"an oversized file",
         [](const std::string& id, const auto&, const auto&) {
             nlohmann::json response = {
                 {"id", id},
                 {"ok", true},
                 {"status",
                  {{"padding", std::string(HelperCommandChannel::kMaximumResponseBytes, 'x')}}}};
             return std::optional<std::string>(response.dump());
         }},
    };
    for (const auto& item : cases) {
        if (std::string(item.name) == "a file owned by another user" && ::geteuid() != 0) continue;
        ChannelFixture fixture;
        TemporaryDirectory scratch("quillaro-scratch");
        testing::FakeHelperLoop helper(
            fixture.paths.commandDirectory,
            [&](const std::string&, const std::string& id, const std::filesystem::path& path) {
                return item.place(id, path, scratch.path());
            });
        HelperCommandChannel channel(fixture.paths, kFastTiming);
        auto started = std::chrono::steady_clock::now();
        auto result = channel.submitHelperCommand("cleanup", nullptr, false);
        // Well under 5 s: an unacceptable response must not hold the call past the response wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << item.name;
        ASSERT_TRUE(result.error) << item.name;
        EXPECT_EQ(result.error->description,
                  "Helper command timed out. Repair the Quillaro helper and try again.")
            << item.name;
        // The response entry is deleted (a link itself, never what it points to).
        EXPECT_TRUE(fixture.commandFolderEntries().empty()) << item.name;
        if (std::string(item.name) == "a link to a valid response") {
            // The target outside the folder survives, so only the link entry was deleted.
            EXPECT_TRUE(std::filesystem::exists(scratch / "elsewhere.json"));
        }
    }
}

TEST(HelperCommandChannelTest, ARequestThatCannotBeEncodedWritesNothing) {
    ChannelFixture fixture;
    HelperCommandChannel channel(fixture.paths, kFastTiming);
    // A byte that is not valid UTF-8 cannot be encoded as JSON, so the request fails before any
    // file is made.
    LooseValue session = {{"id", std::string("bad \xff text")}};
    auto result = channel.submitHelperCommand("apply", &session, false);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->reason, "helper_command_encode_failed");
    EXPECT_FALSE(result.error->description.empty());
    EXPECT_TRUE(fixture.commandFolderEntries().empty());
}

TEST(HelperCommandChannelTest, AFailedWriteReportsTheFileErrorAndLeavesNoTemporaryFile) {
    ChannelFixture fixture;
    // In a child whose file-size limit is zero, writing the request fails (EFBIG).
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, going over the zero limit returns an error from the write rather
        // than ending the child.
        struct rlimit limit {
            0, 0
        };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        HelperCommandChannel channel(fixture.paths, kFastTiming);
        auto result = channel.submitHelperCommand("cleanup", nullptr, false);
        // Only a write failure with a description counts; any other outcome exits 1.
        bool expected = result.error && result.error->reason == "helper_command_write_failed" &&
                        !result.error->description.empty();
        ::_exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Checked from the parent: the failed write left no temporary file in the folder.
    EXPECT_TRUE(fixture.commandFolderEntries().empty());
}

TEST(HelperCommandChannelTest, ATimeoutWithoutHelperLeavesNoRequestBehind) {
    ChannelFixture fixture;
    // No helper loop runs, so nothing takes the request and the channel must remove its own
    // request on timeout.
    HelperCommandChannel channel(fixture.paths, kFastTiming);
    LooseValue session = {{"id", "s1"}};
    auto result = channel.submitHelperCommand("apply", &session, false);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->reason, "helper_command_timeout");
    EXPECT_TRUE(fixture.commandFolderEntries().empty());
}

TEST(HelperCommandChannelTest, AResponseWithinTheWaitIsFoundWithoutTheFullWait) {
    ChannelFixture fixture;
    testing::FakeHelperLoop helper(
        fixture.paths.commandDirectory, [](const std::string&, const std::string& id, const auto&) {
            return responseText(id, {{"ok", true}, {"status", nlohmann::json::object()}});
        });
    // With 100 ms polls and an 8 s response wait, finishing under 3 s shows the answer was taken
    // when it appeared, not at the end of the wait.
    HelperCommandChannel channel(fixture.paths, HelperCommandTiming{300ms, 8000ms, 100ms});
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(channel.submitHelperCommand("cleanup", nullptr, false).status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The helper's answers can be large (a session with many targets): anything up to the client's
// limit, far above what the helper writes, counts.
TEST(HelperCommandChannelTest, ALargeAnswerIsRead) {
    ChannelFixture fixture;
    testing::FakeHelperLoop helper(
        fixture.paths.commandDirectory, [](const std::string&, const std::string& id, const auto&) {
            // 3 * 1024 * 1024 = 3145728 bytes of padding, which must stay under
            // kMaximumResponseBytes to be read.
            return responseText(
                id, {{"ok", true}, {"status", {{"padding", std::string(3 * 1024 * 1024, 'x')}}}});
        });
    HelperCommandChannel channel(fixture.paths, HelperCommandTiming{300ms, 3000ms, 20ms});
    auto result = channel.submitHelperCommand("cleanup", nullptr, false);
    ASSERT_TRUE(result.status) << (result.error ? result.error->description : "");
}

TEST(JsonDictionaryFromStringTest, RefusesDeepNestingWithoutCrashing) {
    // 100000 nested brackets must be refused rather than parsed by recursion deep enough to
    // exhaust the stack; three levels parse.
    EXPECT_FALSE(jsonDictionaryFromString("{\"a\":" + std::string(100000, '[') +
                                          std::string(100000, ']') + "}"));
    EXPECT_TRUE(jsonDictionaryFromString("{\"a\":[[[]]]}"));
}

TEST(JsonDictionaryFromStringTest, OnlyDictionariesCount) {
    // Only a top-level JSON object counts: an array, empty text, broken text and a bare string all
    // give nothing.
    EXPECT_FALSE(jsonDictionaryFromString("[1]"));
    EXPECT_FALSE(jsonDictionaryFromString(""));
    EXPECT_FALSE(jsonDictionaryFromString("{bad"));
    EXPECT_FALSE(jsonDictionaryFromString("\"text\""));
    // A response whose number is beyond a double is no response, not a crash.
    EXPECT_FALSE(jsonDictionaryFromString(R"({"id":"r","ok":true,"n":1e400})"));
    // The same holds when the out-of-range number is the id.
    EXPECT_FALSE(jsonDictionaryFromString(R"({"id":-1e400})"));
    auto empty = jsonDictionaryFromString("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto withValues = jsonDictionaryFromString(R"({"helperVersion":"11","protocolVersion":"3"})");
    ASSERT_TRUE(withValues);
    // Values come back as they were written, so the version strings stay strings.
    EXPECT_EQ((*withValues)["protocolVersion"], "3");
}

}  // namespace
}  // namespace quillaro::app
