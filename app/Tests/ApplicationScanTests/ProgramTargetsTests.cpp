/*
 * Runs the Quillaro program as a child process inside a temporary tree and checks its application
 * scan, its saved targets and its stopping of a desktop application named by a session. The
 * Program wrapper starts the executable with an environment built from scratch, so HOME and the
 * XDG folders point into the tree, and sends numbered JSON calls through ProgramCalls; each test
 * reads the "resolve" member of the answer. The first test saves in one run and reads back in a
 * second run on the same root, so its two blocks must stay in that order. The third test stores a
 * session in the user defaults before the program starts and expects a renamed launch of the named
 * application to end by a signal.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "BundleFixtures.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/ProgramCalls.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::scantest {
namespace {

using namespace std::chrono_literals;

// The Quillaro program with its home and configuration in `root`, driven over its JSON lines.
class Program {
  public:
    // `variables` are added to (and win over) the program's environment.
    explicit Program(const fs::path& root, std::map<std::string, std::string> variables = {})
        : child_({QUILLARO_PROGRAM_EXECUTABLE}, options(root, std::move(variables))) {}

    // Sends one call and returns the line that settles it (events and other lines are skipped).
    Json call(int id, const std::string& method, Json arguments = Json::array()) {
        // Each program run numbers its calls from 1; the id pairs the answer line with its call.
        return calls_.call(id, method, std::move(arguments));
    }
    // Ends the input and waits for the program to exit; its exit code.
    std::optional<int> finish() {
        // Standard input is closed first so the program sees the end of its input; if it has not
        // exited within 60 seconds, nullopt is returned instead of an exit code.
        child_.closeStandardInput();
        auto status = child_.waitForExit(60s);
        if (!status) return std::nullopt;
        return testing::ChildProcess::exitCode(*status);
    }

  private:
    // With inheritEnvironment off, the program sees only setVariables plus whatever
    // passSanitizerOptions adds, so nothing from the machine running the tests leaks in.
    static testing::ChildProcess::Options options(const fs::path& root,
                                                  std::map<std::string, std::string> variables) {
        testing::ChildProcess::Options options;
        options.inheritEnvironment = false;
        options.passSanitizerOptions = true;
        // The desktop entries come from the temporary tree only, never from this machine.
        options.setVariables = {{"HOME", (root / "home").string()},
                                {"XDG_CONFIG_HOME", (root / "config").string()},
                                {"XDG_DATA_HOME", (root / "data").string()},
                                {"XDG_DATA_DIRS", (root / "no-data").string()},
                                {"PATH", "/usr/bin:/bin"}};
        // The caller's variables replace the defaults of the same name; the second test, for
        // example, swaps XDG_DATA_DIRS for "sys:sys2" so the system entries are found.
        for (auto& [name, value] : variables) options.setVariables[name] = std::move(value);
        // Input and output are pipes carrying the JSON lines; standard error is inherited so the
        // program's diagnostics appear in the test log.
        options.standardInput = testing::ChildProcess::Stream::pipe();
        options.standardOutput = testing::ChildProcess::Stream::pipe();
        options.standardError = testing::ChildProcess::Stream::inherit();
        return options;
    }

    // calls_ is built from child_, so child_ must stay declared above it.
    testing::ChildProcess child_;
    testing::ProgramCalls calls_{child_};
};

TEST(QuillaroProgramTargetsTest, FiveMethodsAnswerAndSavedTargetsSurviveARestart) {
    testing::TemporaryDirectory root("quillaro-program-targets");
    // The bundle sits in a subfolder of home/Applications, uses a binary plist, and names its icon
    // without the .icns extension; the assertions expect the scan to find it there and to turn
    // Writer.icns into a PNG data URI.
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
        // rfind with position 0 only matches at the start, so this checks that the URI begins with
        // the PNG data prefix.
        EXPECT_EQ(writer["iconDataUri"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);

        // Before anything is saved, loadSavedTargets already answers with websiteMode "allowlist".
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
        // A fresh program on the same root must read back what the first run saved.
        Program program(root.path());
        Json loaded = program.call(1, "loadSavedTargets")["resolve"];
        ASSERT_TRUE(loaded.is_object()) << loaded.dump();
        // updatedAt is copied from the saved answer before comparing, so every other field must
        // match exactly while the timestamp's form after a reload does not matter.
        loaded["updatedAt"] = saved["updatedAt"];
        EXPECT_EQ(loaded, saved);
        EXPECT_EQ(program.call(2, "loadOnboardingState")["resolve"], onboarding);
        EXPECT_EQ(program.finish(), 0);
    }
}

// Writes an executable file (mode 0755).
fs::path writeProgram(const fs::path& path, const std::string& content) {
    writeFile(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

TEST(QuillaroProgramTargetsTest, TheScanListsDesktopApplicationsAfterBundlesSortedTogether) {
    testing::TemporaryDirectory temporary("quillaro-program-desktop");
    // Expected paths are compared as strings with the paths the program reports, so the temporary
    // path is made canonical first.
    const fs::path root = fs::canonical(temporary.path());
    auto bundle = makeBundle(root / "home/Applications/Writer.app",
                             {{"CFBundleIdentifier", "org.writer"}, {"CFBundleName", "Writer"}},
                             PlistFormat::binary);
    // Programs: a copy of sleep, a program reached through a wrapper script, and others.
    const fs::path atlas = root / "bin/atlas";
    fs::create_directories(atlas.parent_path());
    // A copy of sleep gives a real process whose executable is bin/atlas while the scan runs.
    fs::copy_file("/bin/sleep", atlas);
    const fs::path zebra = writeProgram(root / "opt/zebra/zebra-bin", "#!/bin/sh\nexit 0\n");
    // The wrapper execs zebra-bin; the expected path for "tools-zebra" is zebra-bin, not the
    // wrapper.
    writeProgram(root / "bin/zebra", "#!/bin/sh\n# wrapper\nexec " + zebra.string() + " \"$@\"\n");
    const fs::path player = writeProgram(root / "bin/player", "#!/bin/sh\nexit 0\n");
    writeProgram(root / "bin/other", "#!/bin/sh\nexit 0\n");
    const std::string header = "[Desktop Entry]\nType=Application\n";
    // The user's entries, then two system folders.
    writeFile(root / "data/applications/org.example.Atlas.desktop",
              header + "Name=Atlas\nName[de]=Weltatlas\nExec=atlas 600\nIcon=atlas\n");
    // The user's player.desktop has the same name as the one in sys; the expected entry is "My
    // Player" at bin/player, so the user's file wins.
    writeFile(root / "data/applications/player.desktop", header + "Name=My Player\nExec=player\n");
    writeFile(root / "sys/applications/player.desktop", header + "Name=Player\nExec=other\n");
    // Entries with NoDisplay or Hidden, an Exec not on PATH, or a missing TryExec are absent from
    // the expected list; the Hidden one in sys also keeps the same-named entry in sys2 out.
    writeFile(root / "sys/applications/quiet.desktop",
              header + "Name=Quiet\nExec=other\nNoDisplay=true\n");
    writeFile(root / "sys/applications/hidden.desktop",
              header + "Name=Hidden\nExec=other\nHidden=true\n");
    writeFile(root / "sys2/applications/hidden.desktop", header + "Name=Hidden Two\nExec=other\n");
    writeFile(root / "sys/applications/gone.desktop", header + "Name=Gone\nExec=no-such-program\n");
    writeFile(root / "sys/applications/tried.desktop",
              header + "Name=Tried\nTryExec=no-such-program\nExec=other\n");
    // The entry in the tools subfolder is expected with id "tools-zebra".
    writeFile(root / "sys2/applications/tools/zebra.desktop",
              header + "Name=zebra\nExec=zebra %U\n");

    // Atlas runs (through its program) while the scan is made.
    testing::ChildProcess running({atlas.string(), "600"});

    // LANG is German, so the localized Name[de] "Weltatlas" is expected instead of "Atlas".
    Program program(root,
                    {{"XDG_DATA_HOME", (root / "data").string()},
                     {"XDG_DATA_DIRS", (root / "sys").string() + ":" + (root / "sys2").string()},
                     {"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
                     {"LANG", "de_DE.UTF-8"}});
    Json scanned;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The scan is repeated with a new id each time until the entry at index 1, Atlas in the sorted
    // order, reports isRunning, or the 60-second deadline fails the test.
    for (int id = 1;; ++id) {
        scanned = program.call(id, "scanApplications");
        ASSERT_TRUE(scanned.contains("resolve")) << scanned.dump();
        // Until the process has started, Atlas is not yet seen running.
        if (scanned["resolve"].size() > 1 && scanned["resolve"][1].value("isRunning", false)) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << scanned.dump();
    }
    struct Expected {
        const char* id;
        const char* name;
        fs::path path;
        bool isRunning;
    };
    // Bundles and desktop entries are expected in one list sorted by name: "My Player",
    // "Weltatlas", "Writer", "zebra".
    const Expected expected[] = {{"player", "My Player", player, false},
                                 {"org.example.Atlas", "Weltatlas", atlas, true},
                                 {"org.writer", "Writer", bundle, false},
                                 {"tools-zebra", "zebra", zebra, false}};
    const Json& entries = scanned["resolve"];
    ASSERT_EQ(entries.size(), std::size(expected)) << entries.dump();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Json& entry = entries[index];
        EXPECT_EQ(entry["id"], expected[index].id) << entry.dump();
        // For bundles and desktop entries alike, bundleIdentifier is expected to equal id.
        EXPECT_EQ(entry["bundleIdentifier"], expected[index].id) << entry.dump();
        EXPECT_EQ(entry["name"], expected[index].name) << entry.dump();
        EXPECT_EQ(entry["path"], expected[index].path.string()) << entry.dump();
        EXPECT_EQ(entry["isRunning"], expected[index].isRunning) << entry.dump();
    }
    EXPECT_EQ(program.finish(), 0);
}

TEST(QuillaroProgramTargetsTest, ASessionNamingADesktopApplicationStopsItInTheProgram) {
    testing::TemporaryDirectory temporary("quillaro-program-desktop-session");
    // Canonical so the path stored in the session matches the real path of the started process.
    const fs::path root = fs::canonical(temporary.path());
    // The unprivileged user started below must be able to traverse the folders and run the copies.
    const auto openToAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    // The program and an unrelated one in one shared folder, a link to the program on the path.
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::create_directories(root / "links");
    for (const fs::path& folder : {root, shared, root / "links"})
        fs::permissions(folder, openToAll);
    fs::copy_file("/bin/sleep", shared / "sleeper");
    // An identical copy of sleep in the same folder; since it must keep running, only its path
    // separates it from sleeper.
    fs::copy_file("/bin/sleep", shared / "unrelated");
    // The application is launched through this link, while the session names shared/sleeper.
    fs::create_symlink(shared / "sleeper", root / "links/sleeper");
    writeFile(root / "data/applications/org.example.Sleeper.desktop",
              "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=sleeper\n");
    // A session that names the application, stored before the program starts: the program's
    // monitor takes it up at once (no helper is needed for that).
    const auto paths = platform::AppPaths::forHome(root / "home", root / "config");
    {
        // The defaults object is gone at the end of this block, before the program starts.
        platform::JsonFileUserDefaults defaults(paths.userDefaultsPath);
        defaults.setObject(
            "QuillaroActiveSession",
            {{"id", "6f1c2d3e-0000-4000-8000-000000000031"},
             {"endsAt", app::formatISO8601Date(std::chrono::system_clock::now() + 1h)},
             {"apps",
              {{{"id", "org.example.Sleeper"},
                {"bundleIdentifier", "org.example.Sleeper"},
                {"name", "Sleeper"},
                {"path", (shared / "sleeper").string()},
                {"isRunning", false}}}},
             {"websites", Json::array()}});
    }
    Program program(root, {{"PATH", (root / "links").string() + ":/usr/bin:/bin"}});
    // Confirms the program has taken up the stored session before anything is launched.
    ASSERT_EQ(program.call(1, "getActiveSession")["resolve"]["id"],
              "6f1c2d3e-0000-4000-8000-000000000031");

    // An ordinary user starts the application through its link under another name.
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    auto command = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), asNobody.begin(), asNobody.end());
        return arguments;
    };
    testing::ChildProcess unrelated(command({(shared / "unrelated").string(), "3600"}));
    // exec -a sets the process name to "innocent" while bash receives the link path as $0, so
    // neither name nor invoked path matches the session's path.
    testing::ChildProcess renamed(command(
        {"/bin/bash", "-c", "exec -a innocent \"$0\" 3600", (root / "links/sleeper").string()}));
    const auto status = renamed.waitForExit(60s);
    ASSERT_TRUE(status) << "the blocked desktop application still runs";
    // A signal, not a normal exit, must have ended the renamed process; sleep 3600 would not
    // finish on its own.
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_TRUE(unrelated.isRunning());
}

}  // namespace
}  // namespace quillaro::scantest
