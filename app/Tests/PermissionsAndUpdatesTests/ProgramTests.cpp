/*
 * Runs a copied program end to end and checks three answers and one event on its JSON line
 * protocol. The test writes a bundle folder holding the executable and a property list whose feed
 * address points at a local HTTP server. It starts the child with its home in a temporary folder,
 * then seeds a privacy database under that home before any call is sent. CopiedProgram writes each
 * call as one line on standard input. It sorts each line read from standard output: lines with an
 * integer id are kept by id, and other lines with an event key are kept as events. settlementOf
 * and waitForEvent read lines only on demand, so answers can be collected in any order.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A copy of the Quillaro program in a folder of its own, beside an information list written by
// the test (so the program reads the test's feed address), started with its home in the test's
// folder.
class CopiedProgram {
  public:
    // bundle_ is declared before child_, so it is already constructed when start receives it;
    // swapping the two fields would hand start an unconstructed path.
    CopiedProgram(const std::filesystem::path& root, const std::string& feedAddress)
        : bundle_(root / "Quillaro"), child_(start(root, bundle_, feedAddress)) {}

    const std::filesystem::path& bundle() const { return bundle_; }

    // Each call is serialised compactly and ended with a newline, since the child reads one JSON
    // object per line. A failed write ends only this helper, because ASSERT_TRUE returns from the
    // function it is in, but the test is still marked failed.
    void send(const Json& call) { ASSERT_TRUE(child_.writeStandardInput(call.dump() + "\n")); }

    // The line settling `id`, reading past events (kept) and other settlements.
    std::optional<Json> settlementOf(int id) {
        // A settlement read earlier, while waiting for another id, is found in the map without
        // reading more. Settlements are never removed, so asking twice for one id returns the same
        // line. Returns nullopt once readLine gives up.
        for (;;) {
            if (auto found = settlements_.find(id); found != settlements_.end()) {
                return found->second;
            }
            if (!readLine()) return std::nullopt;
        }
    }
    // True once an event of `kind` with `field` equal to `value` was seen.
    bool waitForEvent(const std::string& kind, const std::string& field, const Json& value) {
        // Every stored event is rescanned on each round, including those read before this call,
        // and matches are not removed. A missing field reads as null, so only a null value could
        // match it.
        for (;;) {
            for (const Json& event : events_) {
                if (event.value("event", "") == kind && event.contains("data") &&
                    event["data"].is_object() && event["data"].value(field, Json()) == value) {
                    return true;
                }
            }
            if (!readLine()) return false;
        }
    }

  private:
    // copy_file throws if the target already exists, so each CopiedProgram needs a fresh root.
    static testing::ChildProcess start(const std::filesystem::path& root,
                                       const std::filesystem::path& bundle,
                                       const std::string& feedAddress) {
        std::filesystem::create_directories(bundle);
        std::filesystem::copy_file(QUILLARO_PROGRAM_EXECUTABLE, bundle / "Quillaro");
        // The list gives build 119 and short version 1.9, which the test later expects back as the
        // current build. The feed address is written without escaping, so it must not hold XML
        // special characters.
        std::ofstream(bundle / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<plist version=\"1.0\"><dict>\n"
               "<key>CFBundleIdentifier</key><string>at.vorn.quillaro</string>\n"
               "<key>CFBundleShortVersionString</key><string>1.9</string>\n"
               "<key>CFBundleVersion</key><string>119</string>\n"
               "<key>QuillaroUpdateFeedURL</key><string>"
            << feedAddress << "</string>\n</dict></plist>\n";
        // The child inherits no environment. HOME and XDG_CONFIG_HOME lead into root, so its
        // settings and the privacy database are looked up under the test's folder, and PATH holds
        // just two system folders.
        testing::ChildProcess::Options options;
        options.inheritEnvironment = false;
        options.passSanitizerOptions = true;
        options.setVariables = {{"HOME", (root / "home").string()},
                                {"XDG_CONFIG_HOME", (root / "config").string()},
                                {"PATH", "/usr/bin:/bin"}};
        options.standardInput = testing::ChildProcess::Stream::pipe();
        options.standardOutput = testing::ChildProcess::Stream::pipe();
        options.standardError = testing::ChildProcess::Stream::inherit();
        return testing::ChildProcess({(bundle / "Quillaro").string()}, options);
    }

    // Consumes one complete line per call, or returns false. The 60 s deadline covers this line
    // alone, so a caller looping over readLine can wait longer in total. A line that is not JSON
    // makes Json::parse throw. A line with neither an integer id nor an event is dropped but still
    // counts as read, and a later settlement with the same id replaces the earlier one.
    bool readLine() {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                Json line = Json::parse(buffer_.substr(0, newline));
                buffer_.erase(0, newline + 1);
                if (line.contains("id") && line["id"].is_number_integer()) {
                    settlements_[line["id"].get<int>()] = line;
                } else if (line.contains("event")) {
                    events_.push_back(line);
                }
                return true;
            }
            // Each read gets only the time left, so several partial reads still end at the one
            // deadline. A timeout, the end of output or any other non-data result stops reading.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || child_.readStandardOutput(buffer_, left) !=
                                   testing::ChildProcess::ReadResult::data) {
                return false;
            }
        }
    }

    std::filesystem::path bundle_;
    testing::ChildProcess child_;
    std::string buffer_;
    std::map<int, Json> settlements_;
    std::vector<Json> events_;
};

// The feed offers build 120 and short version 1.10 against the installed 119 and 1.9, so the
// availability call must report an update.
TEST(PermissionsAndUpdatesProgramTest, AnswersOnTheirJsonLines) {
    testing::TemporaryDirectory root("quillaro-program-updates");
    browsertest::LocalHttpServer server;
    server.setResponse(
        "/appcast.xml",
        {200,
         "application/rss+xml",
         {},
         "<rss xmlns:quillaro=\"https://vorn.at/xml-namespaces/quillaro-update\"><channel><item>"
         "<quillaro:version>120</quillaro:version>"
         "<quillaro:shortVersionString>1.10</quillaro:shortVersionString>"
         "<enclosure url=\"https://vorn.at/q.zip\"/></item></channel></rss>"});
    CopiedProgram program(root.path(),
                          "http://127.0.0.1:" + std::to_string(server.port()) + "/appcast.xml");

    // The privacy database allows the program's own executable.
    const auto database = root / "home/Library/Application Support/com.apple.TCC/TCC.db";
    std::filesystem::create_directories(database.parent_path());
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    sqlite3_exec(handle,
                 "create table access (service text, client text, auth_value integer, "
                 "last_modified integer);",
                 nullptr, nullptr, nullptr);
    ASSERT_EQ(sqlite3_prepare_v2(handle,
                                 "insert into access values "
                                 "('kTCCServiceSystemPolicyAppBundles', ?, 2, 1);",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    // The client text is the fully resolved path of the copied executable, with links and relative
    // parts removed by canonical.
    const std::string executable =
        std::filesystem::canonical(program.bundle() / "Quillaro").string();
    sqlite3_bind_text(insert, 1, executable.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(handle);

    // All three calls go out before any answer is read; settlementOf then collects the answers by
    // id in this order, whatever order they arrive in.
    program.send(
        {{"id", 1}, {"method", "QuillaroNative.getUpdateAvailability"}, {"args", Json::array()}});
    program.send(
        {{"id", 2}, {"method", "getAppManagementPermissionState"}, {"args", Json::array()}});
    program.send({{"id", 3}, {"method", "checkForUpdates"}, {"args", Json::array()}});

    auto availability = program.settlementOf(1);
    ASSERT_TRUE(availability);
    const Json& payload = (*availability)["resolve"];
    EXPECT_EQ(payload.size(), 10u) << availability->dump();
    EXPECT_EQ(payload["status"], "available");
    EXPECT_EQ(payload["currentBuild"], "119");
    EXPECT_EQ(payload["latestBuild"], "120");
    EXPECT_EQ(payload["downloadUrl"], "https://vorn.at/q.zip");
    // By the time the first answer is read, the server has seen exactly one request.
    EXPECT_EQ(server.requests().size(), 1u);

    auto permission = program.settlementOf(2);
    ASSERT_TRUE(permission);
    EXPECT_EQ((*permission)["resolve"], "allowed");

    auto check = program.settlementOf(3);
    ASSERT_TRUE(check);
    EXPECT_EQ((*check)["resolve"], true);
    // The delegate started a user-initiated check of the updater.
    EXPECT_TRUE(program.waitForEvent("updateCheck", "userInitiated", true));
}

}  // namespace
}  // namespace quillaro::app
