// The monitor stopping a real installed desktop application on its own (no helper running): the
// workspace of this machine recognises the application by the program it runs, whatever link or
// argument zero started it, and leaves another program of the same folder alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/PlatformApplicationWorkspace.hpp"
#include "quillaro/app/QuillaroAppMonitor.hpp"
#include "quillaro/app/RecordingControlledBrowserControl.hpp"
#include "quillaro/platform/ApplicationBundleRecognizer.hpp"
#include "quillaro/platform/ChromeLocation.hpp"
#include "quillaro/platform/DesktopApplicationRecognizer.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/XdgDesktopApplicationCatalog.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/ProcessIsRunning.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Full access for the owner, and read and execute for group and others. Children running as
// another user can then walk these folders and run the copies.
constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;

// Copies /bin/sleep to path, replacing any earlier copy, and opens it to all. Every copy is a
// separate file, which the tests use to tell one program from another.
fs::path copySleep(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, kOpenToAll);
    return path;
}

// Creates the parent folders and replaces any earlier content of the file.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Runs `arguments` as the unprivileged user 65534.
std::vector<std::string> asNobody(std::vector<std::string> arguments) {
    // setpriv switches the user and group to 65534 and drops supplementary groups before running
    // the rest. Every folder and program the child needs must therefore be open to others.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// A shared program folder (like /usr/bin) with the application's program and an unrelated one,
// a link folder on the search path, and the desktop entry in the user's data home.
struct DesktopTree {
    // root is declared first because the initializers of base, program, unrelated and link use it.
    // Members are initialized in declaration order.
    testing::TemporaryDirectory root{"quillaro-desktop-monitor"};
    // canonical resolves any links in the temporary path. The program path then equals the
    // executable path the workspace reports, which the Chrome test compares directly.
    fs::path base = fs::canonical(root.path());
    fs::path program = copySleep(base / "shared/sleeper");
    fs::path unrelated = copySleep(base / "shared/unrelated");
    // Only the path is set here. The link itself is created in the constructor, once its folder
    // exists.
    fs::path link = base / "links/sleeper";

    DesktopTree() {
        fs::permissions(base, kOpenToAll);
        fs::permissions(base / "shared", kOpenToAll);
        fs::create_directories(link.parent_path());
        fs::permissions(link.parent_path(), kOpenToAll);
        // The link points at the shared program, so anything started through links/sleeper runs
        // that same file.
        fs::create_symlink(program, link);
        // Exec names the bare sleeper. The catalog's search path, the links folder, leads it to
        // the shared program through the link.
        writeFile(base / "data/applications/org.example.Sleeper.desktop",
                  "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=sleeper 3600\n");
        // A second entry of the same program (like a browser's private-window entry).
        writeFile(base / "data/applications/org.example.Sleeper-private.desktop",
                  "[Desktop Entry]\nType=Application\nName=Private Sleeper\nExec=sleeper "
                  "--private\n");
    }
    // The catalog gets base/data as the user's data folder, a list holding only base/none (which
    // is never created), the links folder as its search path, and the C locale. Only the entries
    // written into base/data are in play.
    std::shared_ptr<platform::DesktopApplicationCatalog> catalog() const {
        return std::make_shared<platform::XdgDesktopApplicationCatalog>(
            base / "data", std::vector<fs::path>{base / "none"}, (base / "links").string(), "C");
    }
};

// Polls the child without blocking on each turn of the run loop, so the monitor's work on that
// loop keeps going while the test waits. Returns empty if the child still runs after 60 seconds.
std::optional<int> waitForExit(platform::MainRunLoop& loop, testing::ChildProcess& child) {
    std::optional<int> status;
    loop.runUntil(
        [&] {
            status = child.waitForExit(0ms);
            return status.has_value();
        },
        60s);
    return status;
}

// A monitor over this machine's workspace with the bundle and desktop-application rules.
struct RealMonitor {
    // The bundle rule is asked before the desktop-application rule over the tree's catalog, and
    // the workspace reads processes from /proc.
    explicit RealMonitor(const DesktopTree& tree, QuillaroAppMonitorSettings settings = {})
        : workspace(std::make_shared<platform::LinuxWorkspace>(
              std::vector<std::shared_ptr<const platform::ApplicationRecognizer>>{
                  std::make_shared<platform::ApplicationBundleRecognizer>(),
                  std::make_shared<platform::DesktopApplicationRecognizer>(tree.catalog())},
              "/proc", 100ms)),
          monitored(workspace),
          statusBar(events),
          monitor(QuillaroAppMonitorCollaborators{loop.mainQueue(),
                                                  defaults,
                                                  monitored,
                                                  browser,
                                                  notifications,
                                                  statusBar,
                                                  center,
                                                  {},
                                                  processes,
                                                  tree.base / "no-events.json",
                                                  {},
                                                  std::move(settings)}) {
        // Authorizing notifications lets the monitor's lock notices be recorded, so the tests can
        // read them from added().
        notifications.setAuthorization(platform::NotificationAuthorization::authorized, true);
    }
    // Starts a session of one hour that blocks `bundleIdentifier`.
    bool block(const std::string& bundleIdentifier, const std::string& name) {
        // One blocked app whose id and bundle identifier are the same, no websites, and an end one
        // hour from now.
        const LooseValue session = {
            {"id", "2d3c0d3e-0000-4000-8000-000000000021"},
            {"endsAt", formatISO8601Date(std::chrono::system_clock::now() + 1h)},
            {"apps",
             {{{"id", bundleIdentifier}, {"bundleIdentifier", bundleIdentifier}, {"name", name}}}},
            {"websites", LooseValue::array()}};
        return start(session);
    }
    bool start(const LooseValue& session) {
        // The loop is turned until the monitor reports the session as active, for up to 30
        // seconds. The result tells whether that happened.
        monitor.startMonitoringWithSession(session);
        return loop.runUntil([&] { return monitor.currentSessionIsActive(); }, 30s);
    }

    platform::MainRunLoop loop;
    std::shared_ptr<platform::LinuxWorkspace> workspace;
    PlatformApplicationWorkspace monitored;
    platform::InMemoryUserDefaults defaults;
    RecordingControlledBrowserControl browser;
    platform::RecordingUserNotificationCenter notifications;
    platform::NullHostEventSink events;
    platform::StatusBar statusBar;
    platform::NotificationCenter center;
    platform::ProcProcessSource processes;
    // Declared last, so the loop and every member named in its collaborators are constructed
    // before it. statusBar likewise comes after events.
    QuillaroAppMonitor monitor;
};

// Only the private entry is blocked. Both entries run the same program, so the program started
// through its link is stopped, and the notice names the blocked entry.
TEST(RealDesktopApplicationTest, AnotherEntryOfTheSameProgramBlocksItToo) {
    DesktopTree tree;
    RealMonitor real(tree);
    ASSERT_TRUE(real.block("org.example.Sleeper-private", "Private Sleeper"));
    testing::ChildProcess sleeper(asNobody({tree.link.string(), "3600"}));
    auto status = waitForExit(real.loop, sleeper);
    ASSERT_TRUE(status) << "the application still runs";
    // Exiting through a signal shows that the process was stopped rather than ending on its own
    // within the hour.
    EXPECT_TRUE(WIFSIGNALED(*status));
    ASSERT_TRUE(real.loop.runUntil([&] { return !real.notifications.added().empty(); }, 10s));
    EXPECT_EQ(real.notifications.added().back().body,
              "Private Sleeper is locked until your focus session ends.");
}

TEST(RealDesktopApplicationTest, TheMonitorStopsADesktopApplicationByItsProgram) {
    DesktopTree tree;
    RealMonitor real(tree);
    // The unrelated program of the same folder runs before and during the session.
    testing::ChildProcess unrelated(asNobody({tree.unrelated.string(), "3600"}));
    // Blocked while the unrelated program is already running, so that program is present when the
    // session begins.
    ASSERT_TRUE(real.block("org.example.Sleeper", "Sleeper"));

    // Started through the link: stopped.
    testing::ChildProcess throughLink(asNobody({tree.link.string(), "3600"}));
    // Started through the link after the session became active, as the unprivileged user.
    auto status = waitForExit(real.loop, throughLink);
    ASSERT_TRUE(status) << "the application started through its link still runs";
    EXPECT_TRUE(WIFSIGNALED(*status));
    // The first stop is checked to be SIGTERM in particular. The later cases only check that a
    // signal ended them.
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    ASSERT_TRUE(real.loop.runUntil([&] { return !real.notifications.added().empty(); }, 10s));
    EXPECT_EQ(real.notifications.added().back().body,
              "Sleeper is locked until your focus session ends.");

    // Started with another argument zero: stopped all the same.
    testing::ChildProcess renamed(
        asNobody({"/bin/bash", "-c", "exec -a innocent-name \"$0\" 3600", tree.link.string()}));
    // bash exec -a sets argument zero to innocent-name while still running the link's program, so
    // recognition cannot rest on the name in the argument list.
    status = waitForExit(real.loop, renamed);
    ASSERT_TRUE(status) << "the renamed application still runs";
    EXPECT_TRUE(WIFSIGNALED(*status));

    // The unrelated program was left alone all along.
    EXPECT_TRUE(unrelated.isRunning());
    // The workspace reports the unrelated process as no application at all, not just as an
    // unblocked one.
    EXPECT_FALSE(real.workspace->runningApplicationWithProcessIdentifier(unrelated.pid()));
}

// The pid a script wrote into `path`, waiting for it.
pid_t pidFrom(platform::MainRunLoop& loop, const fs::path& path) {
    // Stays 0 if no positive pid is read within 30 seconds. Callers check for a value above 0.
    pid_t pid = 0;
    loop.runUntil(
        [&] {
            // Reopened on every turn. A file that is missing or not yet written fails the read,
            // and the next turn tries again.
            std::ifstream in(path);
            return static_cast<bool>(in >> pid) && pid > 0;
        },
        30s);
    return pid;
}

TEST(RealDesktopApplicationTest, TheSameProgramDiesHoweverItIsReachedAndACopyLives) {
    DesktopTree tree;
    // A hard link to the program in another folder, and a copy of it.
    fs::create_directories(tree.base / "elsewhere");
    fs::permissions(tree.base / "elsewhere", kOpenToAll);
    // A hard link is the same file as the shared program under another name in another folder.
    fs::create_hard_link(tree.program, tree.base / "elsewhere/hard-linked");
    // A byte-for-byte copy that is still a different file.
    const fs::path copy = copySleep(tree.base / "elsewhere/copied");
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    // The loader cases need this exact loader path. Without it the test skips.
    if (!fs::exists(loader)) GTEST_SKIP() << "no " << loader << " here";
    // The monitor and the two copy processes exist before the session starts, so the copies must
    // survive a session that is already running.
    RealMonitor real(tree);
    testing::ChildProcess copied(asNobody({copy.string(), "3600"}));
    testing::ChildProcess loadedCopy(asNobody({loader, copy.string(), "3600"}));
    ASSERT_TRUE(real.block("org.example.Sleeper", "Sleeper"));

    struct Case {
        const char* what;
        std::vector<std::string> command;
    };
    // Each case runs the blocked file: through the hard link, as the loader's argument, after
    // loader options that rename argument zero, and through a relative path resolved in the
    // shell's working folder.
    const Case cases[] = {
        {"a hard link", {(tree.base / "elsewhere/hard-linked").string(), "3600"}},
        {"the loader", {loader, tree.program.string(), "3600"}},
        {"the loader with options",
         {loader, "--argv0", "innocent", "--inhibit-cache", tree.program.string(), "3600"}},
        {"the loader on a relative path",
         {"/bin/sh", "-c", "cd \"$0\" && exec " + loader + " ./sleeper 3600",
          (tree.base / "shared").string()}},
    };
    // Each command starts after the session is active and must be ended by a signal before the
    // next one starts.
    for (const Case& each : cases) {
        testing::ChildProcess started(asNobody(each.command));
        auto status = waitForExit(real.loop, started);
        ASSERT_TRUE(status) << each.what << " still runs";
        EXPECT_TRUE(WIFSIGNALED(*status)) << each.what;
    }
    // Another file, however alike, is another program.
    EXPECT_TRUE(copied.isRunning());
    EXPECT_TRUE(loadedCopy.isRunning());
}

// Only the browser copy listed as trusted, started by this test process and carrying the
// controlled-browser needles, is spared, along with its direct child of the same program. Every
// other process of that program is stopped.
TEST(RealDesktopApplicationTest, OnlyTheBrowserThisProgramStartedIsSparedWithItsOwnProcesses) {
    DesktopTree tree;
    // A stand-in browser: a copy of bash with a browser's desktop entry.
    const fs::path browser = tree.base / "shared/standin-browser";
    // A copy of bash, so scripts can start further processes of the same program.
    fs::copy_file("/bin/bash", browser);
    fs::permissions(browser, kOpenToAll);
    // Registered as a web browser. The session below lists it among the browser-blocking apps.
    writeFile(tree.base / "data/applications/org.example.StandIn.desktop",
              "[Desktop Entry]\nType=Application\nName=Stand-in Browser\nExec=" + browser.string() +
                  "\nCategories=Network;WebBrowser;\n");
    // Open to everyone so the children, running as another user, can write their pid files here.
    const fs::path pids = tree.base / "pids";
    fs::create_directories(pids);
    fs::permissions(pids, fs::perms::all);
    QuillaroAppMonitorSettings settings;
    // Only this exact file is a trusted browser program.
    settings.trustedBrowserPrograms = {browser};
    RealMonitor real(tree, settings);
    const std::string profile = (tree.base / "profile").string();
    const std::string marker = "--quillaro-controlled-session=2d3c0d3e-0000-4000-8000-000000000022";
    const LooseValue session = {
        {"id", "2d3c0d3e-0000-4000-8000-000000000022"},
        {"endsAt", formatISO8601Date(std::chrono::system_clock::now() + 1h)},
        {"apps", LooseValue::array()},
        {"websites", LooseValue::array({{{"id", "w"}, {"domain", "news.localhost"}}})},
        {"controlledChromeUserDataDir", profile},
        {"controlledChromeProcessMarker", marker},
        {"browserBlockingApps",
         {{{"id", "org.example.StandIn"},
           {"bundleIdentifier", "org.example.StandIn"},
           {"name", "Stand-in Browser"},
           {"path", browser.string()},
           {"isRunning", false}}}}};
    // The strings that mark a controlled browser's command line, built from the profile folder and
    // the marker. The test expects three of them.
    const std::vector<std::string> needles = controlledChromeCommandLineNeedles(profile, marker);
    ASSERT_EQ(needles.size(), 3u);
    // Each in a process group of its own, so that everything it started ends with the test.
    testing::ChildProcess::Options group;
    group.ownProcessGroup = true;
    // The needles go after the command's own arguments, so the outermost process carries them in
    // its command line as positional parameters.
    auto withNeedles = [&](std::vector<std::string> command) {
        command.insert(command.end(), needles.begin(), needles.end());
        return asNobody(command);
    };
    // The controlled browser, started by this very process: a child of its own program (spared)
    // and one of its program below a shell (stopped).
    testing::ChildProcess controlled(
        withNeedles({browser.string(), "-c",
                     "\"$0\" -c 'sleep 60; :' & echo $! > " + (pids / "child").string() +
                         "\n/bin/sh -c '\"$0\" -c \"sleep 60; :\" & echo $! > " +
                         (pids / "below-shell").string() + "; wait' \"$0\" &\nwait",
                     browser.string()}),
        group);
    // A shell borrowing the needles to run the browser's program, and the browser's program with
    // the needles started by a shell.
    testing::ChildProcess borrower(withNeedles({"/bin/bash", "-c",
                                                "\"$0\" -c 'sleep 60; :' & echo $! > " +
                                                    (pids / "borrowed").string() + "; wait",
                                                browser.string()}),
                                   group);
    // Here the needles are passed to the inner browser process through "$@", so it carries them
    // while its parent is bash rather than this test process. In each script the trailing ':'
    // keeps bash from running sleep in place of itself, so each process stays the browser's
    // program.
    testing::ChildProcess shellStarted(
        asNobody({"/bin/bash", "-c",
                  "\"$0\" -c 'sleep 60; :' \"$@\" & echo $! > " +
                      (pids / "shell-started").string() + "; wait",
                  browser.string(), needles[0], needles[1], needles[2]}),
        group);
    // Every pid is read before the session starts, so all these processes already exist when the
    // monitor begins.
    const pid_t child = pidFrom(real.loop, pids / "child");
    const pid_t belowShell = pidFrom(real.loop, pids / "below-shell");
    const pid_t borrowed = pidFrom(real.loop, pids / "borrowed");
    const pid_t started = pidFrom(real.loop, pids / "shell-started");
    ASSERT_TRUE(child > 0 && belowShell > 0 && borrowed > 0 && started > 0);
    // The session blocks nothing itself. The processes are judged only as browser-blocking app
    // processes.
    ASSERT_TRUE(real.start(session));

    // Each of these three must be gone within 2 seconds of the session starting.
    for (const auto& [pid, what] : std::vector<std::pair<pid_t, const char*>>{
             {belowShell, "the browser's program below a shell"},
             {borrowed, "the browser's program below a borrowing shell"},
             {started, "the browser started by a shell"}}) {
        // pid is captured by copy because a structured binding cannot be captured directly in a
        // C++17 lambda.
        EXPECT_TRUE(real.loop.runUntil([pid = pid] { return !testing::processIsRunning(pid); }, 2s))
            << what;
    }
    // Turns the loop for 1.5 seconds with a condition that never holds, giving the monitor time to
    // act on the spared processes before they are checked.
    real.loop.runUntil([] { return false; }, 1500ms);
    EXPECT_TRUE(controlled.isRunning()) << "the controlled browser was stopped";
    EXPECT_TRUE(testing::processIsRunning(child))
        << "the controlled browser's own process was stopped";
}

// With Chrome's rule asked first, the program is Chrome under its own identity, and the desktop
// entries of the same program appear as aliases.
TEST(RealDesktopApplicationTest, ChromeKeepsItsOwnIdentityBeforeADesktopEntryForIt) {
    DesktopTree tree;
    // The desktop entry's program is also the configured Chrome: Chrome's rule is asked first.
    platform::LinuxWorkspace workspace(
        {std::make_shared<platform::ChromeApplicationRecognizer>(tree.program),
         std::make_shared<platform::DesktopApplicationRecognizer>(tree.catalog())},
        "/proc", 100ms);
    // Started directly by the test, through the link. No monitor is involved here.
    testing::ChildProcess browser({tree.link.string(), "3600"});
    std::optional<platform::RunningApplication> found;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The workspace may not see the process at once, so it is polled every 20 ms for up to 30
    // seconds. No run loop is needed.
    while (!found && std::chrono::steady_clock::now() < deadline) {
        found = workspace.runningApplicationWithProcessIdentifier(browser.pid());
        if (!found) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(found);
    // The first rule that matches supplies the identity.
    EXPECT_EQ(found->bundleIdentifier, platform::ChromeApplicationRecognizer::kBundleIdentifier);
    // ... and it is also each desktop application of that program.
    EXPECT_EQ(found->alsoKnownAs, (std::vector<platform::ApplicationIdentity>{
                                      {"org.example.Sleeper", "Sleeper"},
                                      {"org.example.Sleeper-private", "Private Sleeper"}}));

    // Without Chrome's rule the same process is the desktop application.
    platform::LinuxWorkspace desktopOnly(
        {std::make_shared<platform::DesktopApplicationRecognizer>(tree.catalog())}, "/proc", 100ms);
    // With a single rule, the first matching entry becomes the identity.
    auto desktop = desktopOnly.runningApplicationWithProcessIdentifier(browser.pid());
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->bundleIdentifier, "org.example.Sleeper");
    EXPECT_EQ(desktop->localizedName, "Sleeper");
    // The executable path is the canonical program, not the link used to start it.
    EXPECT_EQ(desktop->executablePath, tree.program);
    // The other entry of the same program remains as an alias.
    EXPECT_EQ(desktop->alsoKnownAs, (std::vector<platform::ApplicationIdentity>{
                                        {"org.example.Sleeper-private", "Private Sleeper"}}));
}

}  // namespace
}  // namespace quillaro::app
