/*
 * Runs the built program as a child process that speaks line-based JSON: one call per input line,
 * and per output line an id with a resolve or reject. It checks that credentials, a pending login
 * and a pending link saved in one run load in the next through a private Secret Service keyring.
 * It also checks that they never appear as plain text in files under the test folder and load as
 * null once cleared. Without a usable Secret Service, every storing call and Sign in with Apple
 * must reject.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "PrivateSecretService.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using Json = nlohmann::json;

// Runs the Quillaro program once with `environment` alone, sends `calls` (one per line, each with
// its id), ends its input and gives every settlement by id once the program has ended.
std::map<int, Json> runProgram(const std::map<std::string, std::string>& environment,
                               const std::vector<Json>& calls) {
    testing::ChildProcess::Options options;
    // Only the given variables reach the program, so it cannot find the user's own bus, home or
    // keyring.
    options.inheritEnvironment = false;
    options.passSanitizerOptions = true;
    options.setVariables = environment;
    options.standardInput = testing::ChildProcess::Stream::pipe();
    options.standardOutput = testing::ChildProcess::Stream::pipe();
    options.standardError = testing::ChildProcess::Stream::pipe();
    testing::ChildProcess program({QUILLARO_PROGRAM_EXECUTABLE}, options);
    std::string input;
    // Every call goes in at once, one JSON object per line.
    for (const auto& call : calls) input += call.dump() + "\n";
    EXPECT_TRUE(program.writeStandardInput(input));
    // Closing input tells the program no more calls follow, which lets it end so its exit can be
    // awaited.
    program.closeStandardInput();
    std::string output;
    std::string errors;
    // Both streams are read to the end within 120 seconds; standard error is shown on any failure.
    EXPECT_TRUE(program.readOutputUntilEnd(output, errors, std::chrono::seconds(120))) << errors;
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(60)), 0) << errors;
    std::map<int, Json> settlements;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions turns non-JSON lines into a discarded value; only objects
        // with an id are kept, and a repeated id keeps its last line.
        Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("id"))
            settlements[parsed["id"].get<int>()] = parsed;
    }
    return settlements;
}

Json call(int id, const std::string& method, Json arguments = Json::array()) {
    return Json{{"id", id}, {"method", method}, {"args", std::move(arguments)}};
}

// True when some file below `folder` holds `text` as it is.
bool anyFileHolds(const std::filesystem::path& folder, const std::string& text) {
    // Walks every file below `folder`, and searches each regular file's raw bytes for the exact
    // text, so only an unencoded copy is found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        if (testing::readFile(entry.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

constexpr const char* kToken = "refresh-token-7c1f0e";

// Has no intent and no appVersion, so a stored login gets intent signIn.
const Json kLogin = {{"provider", "google"},
                     {"state", "state-9"},
                     {"codeVerifier", "verifier-9"},
                     {"redirectUri", "quillaro://oauth"},
                     {"machine", {{"machineId", "ID-9"}, {"platform", "MACOS"}}}};
// An empty existingProviders array is valid.
const Json kLink = {{"linkingToken", "link-9"},
                    {"provider", "GOOGLE"},
                    {"existingProviders", Json::array()},
                    {"createdAt", "2026-03-04T05:06:07.890Z"}};

TEST(ProgramAccountTest, CredentialsSurviveARestartInTheKeyringAndAreCleared) {
    accounttest::PrivateSecretService service;
    service.startKeyring();
    const auto environment = service.environment();

    // First run saves all three items and asks for the machine identity.
    auto first = runProgram(
        environment, {call(1, "saveAuthCredentials", {{{"refreshToken", kToken}}}),
                      call(2, "savePendingOAuthLogin", {kLogin}),
                      call(3, "savePendingAccountLink", {kLink}), call(4, "getMachineIdentity")});
    ASSERT_TRUE(first[1].contains("resolve")) << first[1].dump();
    EXPECT_EQ(first[1]["resolve"]["refreshToken"], kToken);
    ASSERT_TRUE(first[2].contains("resolve")) << first[2].dump();
    // Shows that the saved login was normalised, since kLogin had no intent.
    EXPECT_EQ(first[2]["resolve"]["intent"], "signIn");
    ASSERT_TRUE(first[3].contains("resolve")) << first[3].dump();
    // The program's own information list gives the version.
    EXPECT_FALSE(first[4]["resolve"].value("appVersion", "").empty()) << first[4].dump();

    // After a restart the program loads what it stored.
    auto second =
        runProgram(environment, {call(1, "loadAuthCredentials"), call(2, "loadPendingOAuthLogin"),
                                 call(3, "loadPendingAccountLink")});
    EXPECT_EQ(second[1]["resolve"]["refreshToken"], kToken) << second[1].dump();
    // The reloaded login equals the normalised one the save resolved with, not the raw kLogin.
    EXPECT_EQ(second[2]["resolve"], first[2]["resolve"]);
    // The timestamp survives the restart as the exact text that was saved.
    EXPECT_EQ(second[3]["resolve"]["createdAt"], "2026-03-04T05:06:07.890Z");

    // Nothing of it lies in a plain file (the keyring's own file is encrypted).
    EXPECT_FALSE(anyFileHolds(service.folder(), kToken));
    // The verifier is checked too, since the pending login is stored beside the credentials.
    EXPECT_FALSE(anyFileHolds(service.folder(), "verifier-9"));

    auto third =
        runProgram(environment, {call(1, "clearAuthCredentials"), call(2, "clearPendingOAuthLogin"),
                                 call(3, "clearPendingAccountLink")});
    // Clearing credentials resolves with null, while both pending clears resolve with true.
    EXPECT_EQ(third[1], (Json{{"id", 1}, {"resolve", nullptr}}));
    EXPECT_EQ(third[2], (Json{{"id", 2}, {"resolve", true}}));
    EXPECT_EQ(third[3], (Json{{"id", 3}, {"resolve", true}}));

    auto fourth =
        runProgram(environment, {call(1, "loadAuthCredentials"), call(2, "loadPendingOAuthLogin"),
                                 call(3, "loadPendingAccountLink")});
    for (int id = 1; id <= 3; ++id) {
        // After clearing, every load resolves with null rather than rejecting.
        EXPECT_EQ(fourth[id], (Json{{"id", id}, {"resolve", nullptr}})) << id;
    }
}

TEST(ProgramAccountTest, WithoutASecretServiceNothingIsStoredAnywhere) {
    testing::TemporaryDirectory root;
    accounttest::PrivateSecretService busWithoutKeyring;
    // One address has no bus listening at all; the other is a real bus on which startKeyring was
    // never called, so no Secret Service answers.
    for (const std::string& address :
         {"unix:path=" + (root / "no-bus").string(), busWithoutKeyring.address()}) {
        SCOPED_TRACE(address);
        auto settled =
            runProgram({{"HOME", (root / "home").string()},
                        {"XDG_CONFIG_HOME", (root / "config").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", address}},
                       {call(1, "saveAuthCredentials", {{{"refreshToken", kToken}}}),
                        call(2, "loadAuthCredentials"), call(3, "savePendingOAuthLogin", {kLogin}),
                        call(4, "clearPendingAccountLink"), call(5, "signInWithApple")});
        // Each call rejects with its own code instead of falling back to storage elsewhere.
        EXPECT_EQ(settled[1]["reject"]["code"], "auth_credentials_save_failed");
        EXPECT_EQ(settled[2]["reject"]["code"], "auth_credentials_load_failed");
        EXPECT_EQ(settled[3]["reject"]["code"], "pending_oauth_login_save_failed");
        EXPECT_EQ(settled[4]["reject"]["code"], "pending_account_link_clear_failed");
        EXPECT_EQ(settled[5]["reject"]["code"], "apple_sign_in_failed");
        EXPECT_EQ(settled[5]["reject"]["message"],
                  "Sign in with Apple is not available on this system.");
    }
    // No file under the root holds the token or the verifier after either run.
    EXPECT_FALSE(anyFileHolds(root.path(), kToken));
    EXPECT_FALSE(anyFileHolds(root.path(), "verifier-9"));
}

}  // namespace
}  // namespace quillaro::app
