// End-to-end: the real helper program, not in dry run, against real processes that the test
// starts itself. Every location of the helper lies in a temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ProcessTestSupport.hpp"
#include "QuillaroBlockerCore/ConsoleUserLookup.hpp"
#include "QuillaroBlockerCore/DynamicLoader.hpp"
#include "QuillaroBlockerCore/HelperJSONCodec.hpp"
#include "QuillaroBlockerCore/ProcProcessFiles.hpp"
#include "quillaro/support/Iso8601.hpp"
#include "quillaro/support/Uuid.hpp"
#include "quillaro/testing/ProcessIsRunning.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper {
namespace {

// The daemon's log without the lines that name the processes it stopped: its errors.
std::string errorsIn(const std::string& log) {
    std::string errors;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string_view line(log.data() + start, end - start);
        if (!line.starts_with("Stopping process ") && !line.starts_with("Killing process ")) {
            errors.append(line).append("\n");
        }
        start = end + 1;
    }
    return errors;
}

using processtesting::ChildProcess;
using processtesting::pollUntil;
using std::chrono::seconds;

struct HelperRun {
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
};

class EnforcementEndToEndTest : public ::testing::Test {
  protected:
    // The present time in whole seconds, as requests carry it.
    static Instant now() { return std::chrono::floor<seconds>(std::chrono::system_clock::now()); }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper stops processes only when run as root";
        // Readable by the unprivileged user of the root-rule test.
        std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
        folder.write("hosts", "127.0.0.1 localhost\n");
        applications = folder / "Applications";
        std::filesystem::create_directories(applications);
    }

    std::map<std::string, std::string> helperEnvironment() const {
        return {{"QUILLARO_STATE_DIR", (folder / "state").string()},
                {"QUILLARO_COMMAND_DIR", commandDirectory().string()},
                {"QUILLARO_HOSTS_PATH", (folder / "hosts").string()},
                {"QUILLARO_PF_CONF_PATH", (folder / "pf.conf").string()},
                {"QUILLARO_PF_ANCHOR_PATH", (folder / "pf.anchors" / "at.vorn.quillaro").string()},
                {"QUILLARO_PF_TOKEN_PATH", (folder / "pf-token").string()},
                {"QUILLARO_RESOLVER_DIR", (folder / "resolver").string()}};
    }
    std::filesystem::path commandDirectory() const { return folder / "shared" / "Commands"; }
    std::filesystem::path eventLogPath() const {
        return folder / "shared" / "blocked-app-events.json";
    }
    std::filesystem::path statePath() const { return folder / "state" / "active-session.json"; }

    ChildProcess::Options helperOptions(const std::string& name) const {
        ChildProcess::Options options;
        options.setVariables = helperEnvironment();
        options.unsetVariables = {"QUILLARO_DRY_RUN"};
        options.standardOutput = folder / (name + ".out");
        options.standardError = folder / (name + ".err");
        return options;
    }

    HelperRun runHelper(std::vector<std::string> arguments, std::vector<std::string> prefix = {}) {
        static int runs = 0;
        const std::string name = "run" + std::to_string(++runs);
        std::vector<std::string> argv = prefix;
        argv.push_back(QUILLARO_HELPER_EXECUTABLE);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess helper(argv, helperOptions(name));
        HelperRun run;
        if (auto status = helper.waitForExit(seconds(120)); status && WIFEXITED(*status)) {
            run.exitStatus = WEXITSTATUS(*status);
        }
        run.standardOutput = testing::readFile(folder / (name + ".out"));
        run.standardError = testing::readFile(folder / (name + ".err"));
        return run;
    }

    HelperApp targetFor(const std::filesystem::path& bundle, const std::string& bundleIdentifier) {
        return HelperApp{"app-" + bundleIdentifier,
                         bundleIdentifier,
                         bundle.stem().string(),
                         bundle.string(),
                         true,
                         std::nullopt};
    }

    HelperSession sessionBlocking(std::vector<HelperApp> apps, seconds endsIn,
                                  std::string id = "session-1") {
        const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
        return HelperSession{std::move(id),   "Deep work", now,         now + endsIn,
                             std::move(apps), {},          "blocklist", {},
                             std::nullopt,    std::nullopt};
    }

    std::filesystem::path writeSession(const HelperSession& session) {
        auto path =
            folder.write("session-" + session.id + ".json", HelperJSONEncoder().encode(session));
        std::filesystem::permissions(path, std::filesystem::perms(0644));
        return path;
    }

    // Drops a request file the way the application does: a temporary name, then a rename.
    void dropRequest(const std::string& id, const HelperCommandRequest& request) {
        std::filesystem::create_directories(commandDirectory());
        const auto final = commandDirectory() / (id + ".request.json");
        auto temporary =
            folder.write(std::filesystem::relative(final, folder.path()).string() + ".tmp",
                         HelperJSONEncoder().encode(request));
        std::filesystem::rename(temporary, final);
    }
    std::optional<HelperCommandResponse> awaitResponse(const std::string& id) {
        const auto path = commandDirectory() / (id + ".response.json");
        if (!pollUntil([&] { return std::filesystem::exists(path); }, seconds(30)))
            return std::nullopt;
        return HelperJSONDecoder().decode<HelperCommandResponse>(testing::readFile(path));
    }

    std::vector<HelperBlockedAppEvent> loggedEvents() const {
        if (!std::filesystem::exists(eventLogPath())) return {};
        return HelperJSONDecoder().decode<std::vector<HelperBlockedAppEvent>>(
            testing::readFile(eventLogPath()));
    }

    // Starts the application as the user `realUserID` (an ordinary user unless told otherwise:
    // the helper stops only ordinary users' processes) and waits until it runs.
    std::unique_ptr<ChildProcess> launch(const std::filesystem::path& bundle,
                                         std::vector<std::string> arguments = {"600"},
                                         uid_t realUserID = processtesting::ordinaryTestUserID) {
        const std::string executable = processtesting::applicationExecutable(bundle).string();
        std::vector<std::string> argv = processtesting::runAsUser(realUserID);
        argv.push_back(executable);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto child = std::make_unique<ChildProcess>(argv);
        // Started: the application (or the shell running its script) has replaced setpriv
        // under its pid, so its user is already set (or a running daemon has stopped it).
        EXPECT_TRUE(pollUntil([&] {
            const std::string commandLine =
                testing::readFile("/proc/" + std::to_string(child->pid()) + "/cmdline");
            return (commandLine.find(bundle.string()) != std::string::npos &&
                    !commandLine.starts_with("/usr/bin/setpriv")) ||
                   !child->isRunning();
        }));
        return child;
    }

    // Installs a copy of /bin/sleep at `relative` below the folder, the way a program that is
    // not a bundle is installed, and returns its path.
    std::filesystem::path installProgram(const std::string& relative) {
        const auto program = folder / relative;
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        return program;
    }

    // Starts `program` as the ordinary test user under the name `name` (its command line is
    // `name` 600, nothing of the program's path) and waits until it runs.
    std::unique_ptr<ChildProcess> launchRenamed(const std::filesystem::path& program,
                                                const std::string& name) {
        std::vector<std::string> argv =
            processtesting::runAsUser(processtesting::ordinaryTestUserID);
        argv.insert(argv.end(),
                    {"/bin/bash", "-c", "exec -a \"$0\" \"$1\" 600", name, program.string()});
        auto child = std::make_unique<ChildProcess>(argv);
        const std::string started = name + std::string(1, '\0') + "600";
        EXPECT_TRUE(pollUntil([&] {
            return testing::readFile("/proc/" + std::to_string(child->pid()) + "/cmdline")
                       .starts_with(started) ||
                   !child->isRunning();
        }));
        return child;
    }

    // The processes whose parent is `parent`.
    static std::vector<pid_t> childrenOf(pid_t parent) {
        std::vector<pid_t> children;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = testing::readFile(entry.path() / "stat");
            const auto close = stat.rfind(')');
            int ppid = 0;
            if (close == std::string::npos ||
                std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) {
                continue;
            }
            if (ppid == parent) children.push_back(std::stoi(name));
        }
        return children;
    }
    // A FIFO that the ordinary test user may open, on which the idle scripts wait (opened for
    // reading and writing, so the open does not block, and nobody writes to it).
    std::filesystem::path idleFifo() {
        const auto fifo = folder / "idle.fifo";
        if (!std::filesystem::exists(fifo)) {
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            EXPECT_EQ(::chown(fifo.c_str(), processtesting::ordinaryTestUserID,
                              processtesting::ordinaryTestUserID),
                      0);
        }
        return fifo;
    }
    // A bash script that waits idly on the FIFO named by its first argument, starting nothing.
    static std::string idleScript() {
        return "#!/bin/bash\nexec 3<> \"$1\"\nwhile :; do read -r -u 3 || true; done\n";
    }
    // Starts `argv` as the ordinary test user, with `variables` set, leading a process group of
    // its own, so that ending it ends every process below it too.
    std::unique_ptr<ChildProcess> startedAsUser(const std::vector<std::string>& argv,
                                                std::map<std::string, std::string> variables = {}) {
        std::vector<std::string> command =
            processtesting::runAsUser(processtesting::ordinaryTestUserID);
        command.insert(command.end(), argv.begin(), argv.end());
        ChildProcess::Options options;
        options.ownProcessGroup = true;
        options.setVariables = std::move(variables);
        return std::make_unique<ChildProcess>(command, options);
    }
    // True when a child of `parent` runs bash with `arguments` (a script and its arguments).
    static bool childRunning(pid_t parent, const std::vector<std::string>& arguments) {
        std::string expected = std::string("/bin/bash") + '\0';
        for (const auto& argument : arguments) expected += argument + '\0';
        for (const pid_t child : childrenOf(parent)) {
            if (testing::readFile("/proc/" + std::to_string(child) + "/cmdline") == expected) {
                return true;
            }
        }
        return false;
    }

    static HelperApp programTarget(const std::filesystem::path& path,
                                   const std::string& desktopFileID) {
        return HelperApp{desktopFileID, desktopFileID, "My App", path.string(), true, std::nullopt};
    }

    testing::TemporaryDirectory folder{"quillaro-e2e"};
    std::filesystem::path applications;
};

TEST_F(EnforcementEndToEndTest, ApplyStopsEveryProcessOfTheApplicationAndLogsOneEvent) {
    const auto bundle = processtesting::makeFakeApplication(applications, "Distractor");
    const auto other = processtesting::makeFakeApplication(applications, "Unrelated");
    auto first = launch(bundle);
    auto second = launch(bundle, {"601"});
    auto bystander = launch(other);

    const HelperSession session =
        sessionBlocking({targetFor(bundle, "com.example.distractor")}, seconds(3600));
    const HelperRun run = runHelper({"apply", writeSession(session).string()});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_NE(run.standardOutput.find("\"Session applied.\""), std::string::npos);

    EXPECT_TRUE(first->waitForExit());
    EXPECT_TRUE(second->waitForExit());
    EXPECT_TRUE(bystander->isRunning());
    const auto events = loggedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bundleIdentifier, "com.example.distractor");
    EXPECT_EQ(events[0].sessionID, "session-1");
    EXPECT_EQ(events[0].path, bundle.string());
    struct stat info {};
    ASSERT_EQ(::stat(eventLogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // A relaunch is stopped by the next enforcement pass; the lock holds against another apply.
    auto relaunched = launch(bundle);
    const HelperRun enforce = runHelper({"enforce"});
    EXPECT_NE(enforce.standardOutput.find("\"Active session enforced.\""), std::string::npos);
    EXPECT_TRUE(relaunched->waitForExit());
    EXPECT_EQ(loggedEvents().size(), 2u);
    const HelperRun again = runHelper({"apply", writeSession(session).string()});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.standardError.find("Session is locked until "), std::string::npos);
    EXPECT_TRUE(bystander->isRunning());
}

// A blocked script is stopped by one command, whatever started it: a shell of another program, a
// bash shell (the script then runs its parent's program, bash), or a script of its own
// interpreter that waits for it. One `apply` stops it and writes its event; so does one
// `enforce`.
TEST_F(EnforcementEndToEndTest, OneCommandStopsABlockedScriptWhateverShellStartedIt) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const auto idle = idleFifo();
    const auto bundle = processtesting::makeFakeApplication(applications, "Fake", idleScript());
    const std::string script = processtesting::applicationExecutable(bundle).string();
    // The script and its FIFO reach the shells through their environment: a process whose own
    // command line names the application is stopped for that alone, and only the script's own
    // stop is in question here. Not the shell's last command, so that the shell forks for it
    // rather than becoming it.
    const std::map<std::string, std::string> variables = {{"SCRIPT", script},
                                                          {"FIFO", idle.string()}};
    const auto launcher = folder.write("launcher", "#!/bin/bash\n\"$SCRIPT\" \"$FIFO\"\n:\n");
    std::filesystem::permissions(launcher, std::filesystem::perms(0755));
    const std::string runScript = "\"$SCRIPT\" \"$FIFO\"; :";
    struct Start {
        const char* name;
        std::vector<std::string> argv;
    };
    const std::vector<Start> starts = {
        {"by bash", {"/bin/bash", "-c", runScript}},
        {"by dash", {"/bin/dash", "-c", runScript}},
        {"by a script of its own interpreter", {launcher.string()}},
    };
    int sessions = 0;
    for (const auto& start : starts) {
        for (const std::string command : {"apply", "enforce"}) {
            const std::string name = std::string(start.name) + ", " + command;
            std::unique_ptr<ChildProcess> shell = startedAsUser(start.argv, variables);
            EXPECT_TRUE(pollUntil([&] {
                return childRunning(shell->pid(), {script, idle});
            })) << name;
            const HelperRun run =
                command == "apply"
                    ? runHelper({"apply", writeSession(sessionBlocking(
                                                           {targetFor(bundle, "com.example.fake")},
                                                           seconds(3600),
                                                           "session-" + std::to_string(++sessions)))
                                              .string()})
                    : runHelper({"enforce"});
            ASSERT_EQ(run.exitStatus, 0) << name << ": " << run.standardError;
            // Nothing else stops it, and nothing else is stopped: its shell, which waits for it,
            // ends only if that command stopped it.
            EXPECT_TRUE(shell->waitForExit(seconds(10))) << name << " keeps running";
            EXPECT_EQ(loggedEvents().size(), command == "apply" ? 1u : 2u) << name;
        }
        const HelperRun restore = runHelper({"restore", "--force"});
        ASSERT_EQ(restore.exitStatus, 0) << restore.standardError;
    }
}

// Stand-ins for the controlled browser (a root-owned copy of bash, named in the daemon's settings)
// and its controller (another, named as the trusted Quillaro program), started as the ordinary
// test user with the session's strings.
class ControlledBrowserStandInTest : public EnforcementEndToEndTest {
  protected:
    void SetUp() override {
        EnforcementEndToEndTest::SetUp();
        if (IsSkipped()) return;
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
        // Both stand-ins are copies of bash: a browser whose subshells are processes of the same
        // program, and a controller that starts what it is told and stays its parent.
        browser = installProgram("browser/chromium");
        std::filesystem::copy_file("/bin/bash", browser,
                                   std::filesystem::copy_options::overwrite_existing);
        controller = installProgram("Quillaro/Quillaro");
        std::filesystem::copy_file("/bin/bash", controller,
                                   std::filesystem::copy_options::overwrite_existing);
        // The browser and what it starts wait idly on the FIFO.
        const auto idle = idleFifo();
        waitIdly = "while :; do read -r <> '" + idle.string() + "' || true; done";
    }

    // The daemon's settings that trust the stand-ins.
    ChildProcess::Options watchOptions() {
        auto options = helperOptions("watch");
        options.setVariables["QUILLARO_TRUSTED_BROWSERS"] = "/nonexistent:" + browser.string();
        options.setVariables["QUILLARO_CONTROLLER_PROGRAM"] = controller.string();
        return options;
    }

    // `launcher` starting the browser with the session's strings, which runs `browserScript`.
    // `helperSwitch`: with the switch that marks Chromium's own helper processes, which every
    // subshell (a fork) then carries too.
    std::vector<std::string> browserCommand(const std::string& launcher,
                                            const std::string& browserScript,
                                            bool helperSwitch = true) {
        std::vector<std::string> argv = {launcher, "-c", "\"$0\" -c \"$1\" \"${@:2}\" & wait",
                                         browser.string(), browserScript};
        argv.insert(argv.end(), needles.begin(), needles.end());
        if (helperSwitch) argv.push_back("--type=stand-in");
        return argv;
    }

    // The daemon, watching, with a session that blocks the browser program and carries the
    // controlled browser's profile and marker.
    std::unique_ptr<ChildProcess> watchBlockingTheBrowser() {
        auto watch = std::make_unique<ChildProcess>(
            std::vector<std::string>{QUILLARO_HELPER_EXECUTABLE, "watch"}, watchOptions());
        HelperSession session =
            sessionBlocking({programTarget(browser, "chromium")}, seconds(3600));
        session.controlledChromeUserDataDir = profile;
        session.controlledChromeProcessMarker = marker;
        dropRequest("1-apply", {"1-apply", HelperCommandKind::apply, session, std::nullopt, now()});
        const auto applied = awaitResponse("1-apply");
        EXPECT_TRUE(applied && applied->ok)
            << (applied ? applied->error.value_or("") : std::string("no response"));
        return watch;
    }

    // The one child of `parent`, once it carries the marker (the browser a launcher started).
    pid_t onlyChild(pid_t parent) {
        pid_t child = 0;
        EXPECT_TRUE(pollUntil([&] {
            const auto children = childrenOf(parent);
            if (children.size() != 1) return false;
            child = children[0];
            return testing::readFile("/proc/" + std::to_string(child) + "/cmdline").find(marker) !=
                   std::string::npos;
        }));
        return child;
    }

    std::filesystem::path browser;
    std::filesystem::path controller;
    const std::string profile = (folder / "ControlledChrome").string();
    const std::string marker = "--quillaro-controlled-session=" + support::makeLowercaseUuid();
    const std::vector<std::string> needles = {"--user-data-dir=" + profile,
                                              "--remote-debugging-pipe", marker};
    std::string waitIdly;
};

// The controlled browser is spared only when it is the real one: a trusted browser program (here
// a root-owned stand-in named in the daemon's settings) started by the trusted controller (a
// root-owned stand-in for Quillaro), with the session's strings as arguments; its own child
// processes with it. The strings borrowed by a shell, the same browser started by a shell, and
// the browser left behind by a controller that ended are stopped.
TEST_F(ControlledBrowserStandInTest, OnlyTheRealControlledBrowserIsSpared) {
    const auto blocked = installProgram("apps/Blocked/blocked");
    // The browser: a subshell of its own program, then it waits for ever.
    const std::string browserScript = "( " + waitIdly + " ) & " + waitIdly;
    auto controlled = startedAsUser(browserCommand(controller.string(), browserScript));
    auto orphaned = startedAsUser(browserCommand(controller.string(), browserScript));
    auto byShell = startedAsUser(browserCommand("/bin/bash", browserScript));
    const pid_t controlledBrowser = onlyChild(controlled->pid());
    const pid_t orphanedBrowser = onlyChild(orphaned->pid());
    const pid_t shellBrowser = onlyChild(byShell->pid());
    ASSERT_TRUE(controlledBrowser && orphanedBrowser && shellBrowser);
    pid_t subshell = 0;
    ASSERT_TRUE(pollUntil([&] {
        const auto children = childrenOf(controlledBrowser);
        if (children.empty()) return false;
        subshell = children[0];
        return true;
    }));
    // The strings on a shell that runs the blocked program, started by the controller itself.
    std::vector<std::string> borrowed = {controller.string(), "-c",
                                         "\"$0\" -c \"$1\" \"${@:2}\"; wait", "/bin/bash",
                                         blocked.string() + " 600; true"};
    borrowed.insert(borrowed.end(), needles.begin(), needles.end());
    auto borrower = startedAsUser(borrowed);

    ChildProcess watch({QUILLARO_HELPER_EXECUTABLE, "watch"}, watchOptions());
    HelperSession session = sessionBlocking(
        {programTarget(blocked, "blocked"), programTarget(browser, "chromium")}, seconds(3600));
    session.controlledChromeUserDataDir = profile;
    session.controlledChromeProcessMarker = marker;
    dropRequest("1-apply", {"1-apply", HelperCommandKind::apply, session, std::nullopt, now()});
    auto applied = awaitResponse("1-apply");
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->ok) << applied->error.value_or("");

    EXPECT_TRUE(pollUntil([&] { return !testing::processIsRunning(shellBrowser); }, seconds(5)));
    EXPECT_TRUE(borrower->waitForExit(seconds(5)));  // its blocked program died, then the shell
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several passes
    EXPECT_TRUE(testing::processIsRunning(controlledBrowser));
    EXPECT_TRUE(testing::processIsRunning(subshell));
    EXPECT_TRUE(testing::processIsRunning(orphanedBrowser));

    // Its controller gone, a browser is spared no more. Only the controller is killed here (it
    // is the test's own unreaped child), so the browser it leaves must be stopped by the helper.
    ::kill(orphaned->pid(), SIGKILL);
    EXPECT_TRUE(pollUntil([&] { return !testing::processIsRunning(orphanedBrowser); }, seconds(5)));
    EXPECT_TRUE(testing::processIsRunning(controlledBrowser));

    // A debugger attached to the browser could make it run anything as the spared browser: it
    // is spared no more.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, controlledBrowser, nullptr, nullptr), 0);
    EXPECT_TRUE(
        pollUntil([&] { return !testing::processIsRunning(controlledBrowser); }, seconds(5)))
        << "a browser under a debugger runs on; the daemon said:\n"
        << testing::readFile(folder / "watch.err");

    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.waitForExit());
    // Every group the test started, with whatever is left in it.
    for (auto* child : {controlled.get(), orphaned.get(), byShell.get(), borrower.get()}) {
        child->stop();
    }
}

// Chromium's crash handler attaches to the browser as a debugger does. The browser's own handler
// (the handler program beside the browser's, root's, forked from the browser and detached from
// it) leaves the browser spared; the same program started by the person against another
// controlled browser, and a debugger, end that browser's exemption. The daemon listens before the
// browsers start, so it hears of their forks.
TEST_F(ControlledBrowserStandInTest, OnlyTheBrowsersOwnCrashHandlerMayAttachToIt) {
    const auto handler = browser.parent_path() / "chrome_crashpad_handler";
    std::filesystem::copy_file(QUILLARO_TRACER_STAND_IN, handler);
    std::filesystem::permissions(handler, std::filesystem::perms(0755));
    const auto watch = watchBlockingTheBrowser();
    ASSERT_FALSE(HasFailure());

    // The browser starts its handler as Chromium does: a child that starts it and ends at once.
    auto withHandler = startedAsUser(
        browserCommand(controller.string(), "( '" + handler.string() + "' $$ & ) ; " + waitIdly));
    auto withoutHandler = startedAsUser(browserCommand(controller.string(), waitIdly));
    const pid_t spared = onlyChild(withHandler->pid());
    const pid_t other = onlyChild(withoutHandler->pid());
    ASSERT_TRUE(spared && other);
    const auto tracerOf = [](pid_t pid) {
        const std::string status = testing::readFile("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find("\nTracerPid:");
        return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 11);
    };
    ASSERT_TRUE(pollUntil([&] { return tracerOf(spared) > 0; }, seconds(10)))
        << "the browser " << (testing::processIsRunning(spared) ? "runs" : "has ended")
        << " with no tracer; the daemon said:\n"
        << testing::readFile(folder / "watch.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several passes
    EXPECT_TRUE(testing::processIsRunning(spared)) << "stopped under its own crash handler";
    EXPECT_TRUE(testing::processIsRunning(other));

    // The handler program started by the person, attached to the other browser.
    auto byHand = startedAsUser({handler.string(), std::to_string(other)});
    EXPECT_TRUE(pollUntil([&] { return !testing::processIsRunning(other); }, seconds(5)))
        << "a handler started by hand spared the browser; the daemon said:\n"
        << testing::readFile(folder / "watch.err");
    EXPECT_TRUE(testing::processIsRunning(spared));

    watch->signal(SIGTERM);
    EXPECT_TRUE(watch->waitForExit());
    for (auto* child : {withHandler.get(), withoutHandler.get(), byHand.get()}) child->stop();
}

// Code made to run below the controlled browser (a link to a scheme whose handler is the
// person's, a native messaging host) that starts the browser program again with the browser's
// very command line, in another environment, starts an uncontrolled browser: it is stopped, with
// the program that started it still its parent, once that program has ended and it was handed to
// another parent, with a library of the person's preloaded, in a namespace of its own, and when
// the browser's own child makes itself the browser program again. A
// fork of the browser that started no program, handed to another parent by a subshell's
// subshell, runs the browser's code and keeps running. The browser's command line carries no
// "--type=" switch here, so nothing below it passes for one of Chromium's helper processes.
TEST_F(ControlledBrowserStandInTest, TheBrowserProgramStartedAgainBelowTheBrowserIsStopped) {
    const auto commands = folder / "commands.fifo";
    const auto pids = folder / "pids";
    ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
    std::filesystem::create_directories(pids);
    for (const auto& path : {commands, pids}) {
        ASSERT_EQ(::chown(path.c_str(), processtesting::ordinaryTestUserID,
                          processtesting::ordinaryTestUserID),
                  0);
    }
    const auto watch = watchBlockingTheBrowser();
    ASSERT_FALSE(HasFailure());

    // The browser runs what the test sends it; a copy started again only waits.
    const std::string browserScript = "[ -n \"$RELAUNCHED\" ] && { " + waitIdly +
                                      "; }; while read -r line; do eval \"$line\"; done <> '" +
                                      commands.string() + "'";
    auto controlled = startedAsUser(browserCommand(controller.string(), browserScript, false));
    const pid_t controlledBrowser = onlyChild(controlled->pid());
    ASSERT_TRUE(controlledBrowser);
    const auto tellBrowser = [&](const std::string& line) {
        int descriptor = -1;
        EXPECT_TRUE(pollUntil([&] {
            descriptor = ::open(commands.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return descriptor >= 0;
        })) << "the browser reads no commands";
        if (descriptor < 0) return;
        const std::string text = line + "\n";
        EXPECT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(descriptor);
    };
    const auto pidIn = [&](const std::string& name) {
        pid_t pid = 0;
        EXPECT_TRUE(pollUntil([&] {
            pid = std::atoi(testing::readFile(pids / name).c_str());
            return pid > 0;
        })) << "no "
            << name << "; the browser "
            << (testing::processIsRunning(controlledBrowser) ? "runs" : "has ended")
            << "; the daemon said:\n"
            << testing::readFile(folder / "watch.err");
        return pid;
    };
    const std::string pidFolder = "'" + pids.string() + "'";

    // A fork of a fork of the browser, handed to another parent, that runs no other program.
    tellBrowser("( ( echo $BASHPID > " + pidFolder + "/fork; " + waitIdly + " ) & )");
    const pid_t fork = pidIn("fork");
    ASSERT_TRUE(fork);
    // Its first parent, the browser's child, has ended.
    ASSERT_TRUE(pollUntil([&] {
        const auto stat =
            procfs::parseStat(testing::readFile("/proc/" + std::to_string(fork) + "/stat"));
        return stat && stat->ppid != controlledBrowser;
    }));

    const std::string readArguments = "mapfile -d '' -t arguments < /proc/$$/cmdline; ";
    struct Start {
        const char* name;
        std::string file;  // where the pid of the browser started again is written
        std::string line;  // what the browser runs
    };
    const std::string belowDash = "/bin/dash -c '\"$@\" & echo $! > \"$0\"; wait' ";
    const std::string belowEndedDash = "/bin/dash -c '\"$@\" & echo $! > \"$0\"' ";
    std::vector<Start> starts = {
        {"below dash, which waits for it", "below",
         readArguments + "RELAUNCHED=1 " + belowDash + pidFolder + "/below \"${arguments[@]}\" &"},
        {"below dash, which has ended", "detached",
         readArguments + "RELAUNCHED=1 " + belowEndedDash + pidFolder +
             "/detached \"${arguments[@]}\" &"},
        {"below dash, with a library of the person's preloaded", "preloaded",
         readArguments + "RELAUNCHED=1 LD_PRELOAD=/nonexistent/preload.so " + belowEndedDash +
             pidFolder + "/preloaded \"${arguments[@]}\" &"},
        {"the browser's own child, started again as the browser program", "direct",
         readArguments + "( RELAUNCHED=1 exec \"${arguments[@]}\" ) & echo $! > " + pidFolder +
             "/direct"},
    };
    // In a user and mount namespace of its own, where the system allows the person one.
    std::vector<std::string> namespaceCheck =
        processtesting::runAsUser(processtesting::ordinaryTestUserID);
    namespaceCheck.insert(namespaceCheck.end(), {"/usr/bin/unshare", "-Urm", "/bin/true"});
    if (ChildProcess(namespaceCheck).waitForExit() == 0) {
        starts.push_back(
            {"in a namespace of its own", "namespace",
             readArguments + "RELAUNCHED=1 /usr/bin/unshare -Urm \"${arguments[@]}\" & echo $! > " +
                 pidFolder + "/namespace"});
    }
    for (const Start& start : starts) {
        tellBrowser(start.line);
        const pid_t relaunched = pidIn(start.file);
        ASSERT_TRUE(relaunched) << start.name;
        EXPECT_TRUE(pollUntil([&] { return !testing::processIsRunning(relaunched); }, seconds(5)))
            << start.name << " keeps running; the daemon said:\n"
            << testing::readFile(folder / "watch.err");
        EXPECT_TRUE(testing::processIsRunning(controlledBrowser)) << start.name;
        EXPECT_TRUE(testing::processIsRunning(fork)) << start.name;
    }
    const std::string log = testing::readFile(folder / "watch.err");
    EXPECT_EQ(log.find("Stopping process " + std::to_string(controlledBrowser) + " "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Stopping process " + std::to_string(fork) + " "), std::string::npos) << log;

    watch->signal(SIGTERM);
    EXPECT_TRUE(watch->waitForExit());
    // The browser's group, the fork handed to another parent included.
    controlled->stop();
}

// A blocked program started another way is the same program: through the dynamic loader (by
// its absolute path, or relative to the working folder), through a hard link, and from a bind
// mount at another path (made by root, or by the user inside a namespace of their own). Each
// start dies; a different program, also through the loader, keeps running.
TEST_F(EnforcementEndToEndTest, TheBlockedProgramDiesHoweverItIsStarted) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const auto program = installProgram("apps/MyApp/myapp");
    const auto other = installProgram("apps/Other/other");
    const auto hardLink = folder / "links" / "renamed";
    std::filesystem::create_directories(hardLink.parent_path());
    std::filesystem::create_hard_link(program, hardLink);
    const auto mountPoint = folder / "mnt";
    std::filesystem::create_directories(mountPoint);
    const auto loader = DynamicLoaders::interpreterOf("/bin/sleep");
    ASSERT_TRUE(loader) << "/bin/sleep names no loader";

    ChildProcess watch({QUILLARO_HELPER_EXECUTABLE, "watch"}, helperOptions("watch"));
    const HelperSession session = sessionBlocking({programTarget(program, "myapp")}, seconds(3600));
    dropRequest("1-apply", {"1-apply", HelperCommandKind::apply, session, std::nullopt, now()});
    auto applied = awaitResponse("1-apply");
    ASSERT_TRUE(applied && applied->ok);

    const std::vector<std::string> user =
        processtesting::runAsUser(processtesting::ordinaryTestUserID);
    auto asUser = [&](std::vector<std::string> argv) {
        std::vector<std::string> command = user;
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    };
    const std::string mountAndRun = "mount --bind \"$0\" \"$1\" && exec \"$@\"";
    struct Start {
        const char* name;
        std::vector<std::string> argv;
        bool dies;
    };
    std::vector<Start> starts = {
        {"through the loader", asUser({*loader, program.string(), "600"}), true},
        {"through the loader, relative",
         asUser({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" ./myapp 600",
                 program.parent_path().string(), *loader}),
         true},
        {"through the loader with its options",
         asUser({*loader, "--library-path", "/nowhere", "--argv0", "x", program.string(), "600"}),
         true},
        {"through a hard link", asUser({hardLink.string(), "600"}), true},
        {"from a bind mount made by root",
         {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mountAndRun,
          program.parent_path().string(), mountPoint.string(), "/usr/bin/setpriv", "--reuid=65534",
          "--regid=65534", "--clear-groups", (mountPoint / "myapp").string(), "600"},
         true},
        {"another program", asUser({other.string(), "600"}), false},
        {"another program through the loader", asUser({*loader, other.string(), "600"}), false},
    };
    // Inside a user's own namespace, where the system allows one.
    if (ChildProcess(asUser({"/usr/bin/unshare", "-Urm", "/bin/true"})).waitForExit() == 0) {
        starts.push_back({"from a bind mount in the user's own namespace",
                          asUser({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", mountAndRun,
                                  program.parent_path().string(), mountPoint.string(),
                                  (mountPoint / "myapp").string(), "600"}),
                          true});
    } else {
        std::cerr << "[ note ] unshare -Urm is not allowed here; that start is not tried\n";
    }
    for (const auto& start : starts) {
        ChildProcess child(start.argv);
        if (start.dies) {
            EXPECT_TRUE(child.waitForExit(seconds(2))) << start.name;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(child.isRunning()) << start.name;
        }
    }
    EXPECT_TRUE(watch.isRunning());
    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.waitForExit());
}

// The daemon stops a blocked script that bash started (it runs its parent's program) as it
// stops any other, and kills a blocked program that ignores the terminate signal.
TEST_F(EnforcementEndToEndTest, WatchStopsAScriptStartedByBashAndKillsOneThatIgnoresTheSignal) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const auto idle = idleFifo();
    const auto plain = processtesting::makeFakeApplication(applications, "Plain", idleScript());
    const auto stubborn =
        processtesting::makeFakeApplication(applications, "Stubborn", idleScript());
    ChildProcess watch({QUILLARO_HELPER_EXECUTABLE, "watch"}, helperOptions("watch"));
    const HelperSession session = sessionBlocking(
        {targetFor(plain, "com.example.plain"), targetFor(stubborn, "com.example.stubborn")},
        seconds(3600));
    dropRequest("1-apply", {"1-apply", HelperCommandKind::apply, session, std::nullopt, now()});
    const auto applied = awaitResponse("1-apply");
    ASSERT_TRUE(applied && applied->ok);

    // Started by a bash shell that names neither in its own command line (it would be stopped for
    // that alone), and that waits for the script. The stubborn one ignores the terminate signal
    // from its start (an ignored signal stays ignored across the exec).
    for (const auto& [bundle, prelude] :
         {std::pair{plain, ""}, std::pair{stubborn, "trap '' TERM; "}}) {
        const std::string script = processtesting::applicationExecutable(bundle).string();
        auto shell =
            startedAsUser({"/bin/bash", "-c", std::string(prelude) + "\"$SCRIPT\" \"$FIFO\"; :"},
                          {{"SCRIPT", script}, {"FIFO", idle.string()}});
        EXPECT_TRUE(shell->waitForExit(seconds(5)))
            << script << " keeps running; the daemon said:\n"
            << testing::readFile(folder / "watch.err");
    }
    EXPECT_TRUE(pollUntil([&] { return loggedEvents().size() == 2; }));
    const std::string log = testing::readFile(folder / "watch.err");
    EXPECT_NE(log.find("Killing process "), std::string::npos) << log;
    EXPECT_EQ(errorsIn(log), "");
    EXPECT_TRUE(watch.isRunning());
    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.waitForExit());
}

TEST_F(EnforcementEndToEndTest, ProcessCommandsAnswersRequestsInNameOrderUnderTheLock) {
    const auto bundle = processtesting::makeFakeApplication(applications, "Game");
    auto game = launch(bundle);
    const HelperSession session =
        sessionBlocking({targetFor(bundle, "com.example.game")}, seconds(3600));
    HelperSession another = session;
    another.id = "session-2";
    dropRequest("a", {"a", HelperCommandKind::apply, session, std::nullopt, now()});
    dropRequest("b", {"b", HelperCommandKind::apply, another, std::nullopt, now()});
    dropRequest("c", {"c", HelperCommandKind::restore, std::nullopt, std::nullopt, now()});
    dropRequest("d", {"d", HelperCommandKind::restore, std::nullopt, true, now()});
    folder.write("shared/Commands/e.request.json", "{\"id\": \"e\", \"command\": \"status\"}");

    const HelperRun run = runHelper({"process-commands"});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_NE(run.standardOutput.find("\"Pending commands processed.\""), std::string::npos);

    EXPECT_TRUE(game->waitForExit());
    EXPECT_EQ(awaitResponse("a")->status->message, "Session applied.");
    EXPECT_NE(awaitResponse("b")->error->find("Session is locked until "), std::string::npos);
    EXPECT_NE(awaitResponse("c")->error->find("Session is locked until "), std::string::npos);
    EXPECT_EQ(awaitResponse("d")->status->message, "Blocker restored.");
    EXPECT_EQ(awaitResponse("d")->status->phase, "idle");
    EXPECT_FALSE(awaitResponse("e")->ok);
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        EXPECT_FALSE(
            std::filesystem::exists(commandDirectory() / (std::string(id) + ".request.json")));
    }
    EXPECT_FALSE(std::filesystem::exists(statePath()));
    EXPECT_FALSE(std::filesystem::exists(eventLogPath()));  // the forced restore removed it
}

// The daemon: a running `watch` answers requests, stops the application at once and again on
// every relaunch, refuses a second session during the lock and restores once the session ends.
TEST_F(EnforcementEndToEndTest, WatchEnforcesASessionUntilItEnds) {
    const auto bundle = processtesting::makeFakeApplication(applications, "Feed");
    ChildProcess watch({QUILLARO_HELPER_EXECUTABLE, "watch"}, helperOptions("watch"));
    auto feed = launch(bundle);

    const HelperSession session =
        sessionBlocking({targetFor(bundle, "com.example.feed")}, seconds(8));
    dropRequest("1-apply", {"1-apply", HelperCommandKind::apply, session, std::nullopt, now()});
    auto applied = awaitResponse("1-apply");
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->ok) << applied->error.value_or("");
    EXPECT_TRUE(feed->waitForExit());
    EXPECT_FALSE(std::filesystem::exists(commandDirectory() / "1-apply.request.json"));

    auto relaunched = launch(bundle);
    EXPECT_TRUE(relaunched->waitForExit());
    EXPECT_TRUE(pollUntil([&] { return loggedEvents().size() == 2; }));

    HelperSession another = session;
    another.id = "session-2";
    dropRequest("2-apply", {"2-apply", HelperCommandKind::apply, another, std::nullopt, now()});
    auto refused = awaitResponse("2-apply");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->error.value_or("").find("Session is locked until "), std::string::npos);

    // The end: the state file and the event log go; the application may run again.
    EXPECT_TRUE(pollUntil(
        [&] {
            return !std::filesystem::exists(statePath()) &&
                   !std::filesystem::exists(eventLogPath());
        },
        seconds(30)));
    auto free = launch(bundle);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // several daemon cycles
    EXPECT_TRUE(free->isRunning());

    EXPECT_TRUE(watch.isRunning());
    EXPECT_EQ(errorsIn(testing::readFile(folder / "watch.err")), "");
    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.waitForExit());
    EXPECT_EQ(testing::readFile(folder / "watch.out"), "");
}

// A running daemon without a session writes nothing to the shared folder: between two request
// round trips the readiness file is the same file, unchanged, and the shared folder too.
TEST_F(EnforcementEndToEndTest, AnIdleDaemonLeavesTheSharedFolderUnwritten) {
    ChildProcess watch({QUILLARO_HELPER_EXECUTABLE, "watch"}, helperOptions("watch"));
    const auto readiness = folder / "shared" / "helper-protocol-v1";
    const auto shared = folder / "shared";
    auto roundTrip = [&](const std::string& id) {
        dropRequest(id, {id, HelperCommandKind::cleanup, std::nullopt, std::nullopt, now()});
        auto response = awaitResponse(id);
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->ok) << response->error.value_or("");
    };
    auto changeTimes = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return std::vector<long long>{static_cast<long long>(info.st_ino), info.st_mtim.tv_sec,
                                      info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                                      info.st_ctim.tv_nsec};
    };

    roundTrip("1-cleanup");
    const auto readinessBefore = changeTimes(readiness);
    const auto sharedBefore = changeTimes(shared);
    roundTrip("2-cleanup");
    roundTrip("3-cleanup");
    EXPECT_EQ(changeTimes(readiness), readinessBefore);
    EXPECT_EQ(changeTimes(shared), sharedBefore);
    EXPECT_EQ(testing::readFile(readiness), "3\n");

    EXPECT_TRUE(watch.isRunning());
    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.waitForExit());
    EXPECT_EQ(testing::readFile(folder / "watch.err"), "");
}

// Requests that wait together are run in name order by the daemon: the lock refuses "a", the
// forced restore "b" ends the lock, and "c" starts a new session.
TEST_F(EnforcementEndToEndTest, WatchRunsWaitingRequestsInNameOrder) {
    const auto bundle = processtesting::makeFakeApplication(applications, "Chat");
    const HelperSession first =
        sessionBlocking({targetFor(bundle, "com.example.chat")}, seconds(3600));
    ASSERT_EQ(runHelper({"apply", writeSession(first).string()}).exitStatus, 0);
    HelperSession second = first;
    second.id = "session-2";

    ChildProcess watch({QUILLARO_HELPER_EXECUTABLE, "watch"}, helperOptions("watch"));
    watch.signal(SIGSTOP);
    ASSERT_TRUE(pollUntil([&] {
        const std::string stat =
            testing::readFile("/proc/" + std::to_string(watch.pid()) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 2, 1, "T") == 0;
    }));
    dropRequest("c", {"c", HelperCommandKind::apply, second, std::nullopt, now()});
    dropRequest("a", {"a", HelperCommandKind::apply, second, std::nullopt, now()});
    dropRequest("b", {"b", HelperCommandKind::restore, std::nullopt, true, now()});
    watch.signal(SIGCONT);

    auto a = awaitResponse("a");
    auto b = awaitResponse("b");
    auto c = awaitResponse("c");
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a->error.value_or("").find("Session is locked until "), std::string::npos);
    EXPECT_EQ(b->status->message, "Blocker restored.");
    EXPECT_EQ(c->status->message, "Session applied.");
    EXPECT_EQ(c->status->activeSession->id, "session-2");

    auto chat = launch(bundle);
    EXPECT_TRUE(chat->waitForExit());
    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.waitForExit());
}

// A command pass that fails in every cycle (the command folder is a file) is reported on
// standard error, and the enforcement pass still stops the blocked application.
TEST_F(EnforcementEndToEndTest, WatchEnforcesEvenWhenTheCommandPassFails) {
    const auto bundle = processtesting::makeFakeApplication(applications, "News");
    const HelperSession session =
        sessionBlocking({targetFor(bundle, "com.example.news")}, seconds(3600));
    ASSERT_EQ(runHelper({"apply", writeSession(session).string()}).exitStatus, 0);
    std::filesystem::remove_all(commandDirectory());
    folder.write("shared/Commands", "not a folder");

    ChildProcess watch({QUILLARO_HELPER_EXECUTABLE, "watch"}, helperOptions("watch"));
    auto news = launch(bundle);
    EXPECT_TRUE(news->waitForExit());
    EXPECT_TRUE(pollUntil([&] { return !testing::readFile(folder / "watch.err").empty(); }));
    EXPECT_TRUE(watch.isRunning());
    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.waitForExit());

    const std::string errors = testing::readFile(folder / "watch.err");
    EXPECT_EQ(errors.back(), '\n');
    EXPECT_EQ(errors.find('{'), std::string::npos) << "plain lines, not JSON: " << errors;
    EXPECT_EQ(testing::readFile(folder / "watch.out"), "");
}

TEST_F(EnforcementEndToEndTest, SessionChangesNeedRoot) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    const auto bundle = processtesting::makeFakeApplication(applications, "Mail");
    const HelperSession session =
        sessionBlocking({targetFor(bundle, "com.example.mail")}, seconds(3600));
    const auto sessionFile = writeSession(session);

    const HelperRun refused = runHelper({"apply", sessionFile.string()}, nobody);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.standardError.find("Helper mutation commands must run as root."),
              std::string::npos)
        << refused.standardError;
    EXPECT_FALSE(std::filesystem::exists(statePath()));

    // With a session running, cleanup says the lock before anything about root.
    ASSERT_EQ(runHelper({"apply", sessionFile.string()}).exitStatus, 0);
    std::filesystem::permissions(folder / "state", std::filesystem::perms(0755));
    const HelperRun cleanup = runHelper({"cleanup"}, nobody);
    EXPECT_EQ(cleanup.exitStatus, 1);
    EXPECT_NE(cleanup.standardError.find("Session is locked until "), std::string::npos)
        << cleanup.standardError;
}

// A program in its own folder (no bundle), blocked by the path of a link to it: the daemon
// knows it by its executable although it was started through the link and under another name,
// when the session starts and on every relaunch, while another program of that folder runs on.
TEST_F(EnforcementEndToEndTest, WatchStopsAProgramByItsExecutableWhateverItsName) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const auto program = installProgram("apps/MyApp/myapp");
    const auto neighbour = installProgram("apps/MyApp/other");
    const auto link = folder / "bin" / "myapp";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(program, link);

    ChildProcess watch({QUILLARO_HELPER_EXECUTABLE, "watch"}, helperOptions("watch"));
    auto renamed = launchRenamed(link, "renamed");
    auto bystander = launchRenamed(neighbour, neighbour.string());
    ASSERT_TRUE(renamed->isRunning());

    const HelperSession session = sessionBlocking({programTarget(link, "myapp")}, seconds(3600));
    dropRequest("1-apply", {"1-apply", HelperCommandKind::apply, session, std::nullopt, now()});
    auto applied = awaitResponse("1-apply");
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->ok) << applied->error.value_or("");
    EXPECT_TRUE(renamed->waitForExit());

    auto relaunched = launchRenamed(program, "again");
    EXPECT_TRUE(relaunched->waitForExit());
    EXPECT_TRUE(pollUntil([&] { return loggedEvents().size() == 2; }));
    const auto events = loggedEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].bundleIdentifier, "myapp");
    EXPECT_EQ(events[0].path, link.string());

    EXPECT_TRUE(bystander->isRunning());
    EXPECT_TRUE(watch.isRunning());
    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.waitForExit());
    // The log names each process it stopped, with its program and its command line as read.
    const std::string log = testing::readFile(folder / "watch.err");
    EXPECT_EQ(errorsIn(log), "");
    for (const char* command : {"renamed 600", "again 600"}) {
        EXPECT_NE(log.find(", program \"" + std::filesystem::canonical(program).string() +
                           "\"): " + command + "\n"),
                  std::string::npos)
            << log;
    }
}

// An application given as its folder: every program below that folder is stopped, whatever its
// name; a program in a folder whose name merely starts the same is not.
TEST_F(EnforcementEndToEndTest, ApplyStopsEveryProgramBelowTheApplicationsFolder) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const auto program = installProgram("apps/MyApp/myapp");
    const auto helper = installProgram("apps/MyApp/lib/helper");
    const auto sibling = installProgram("apps/MyApp2/myapp");
    auto main = launchRenamed(program, "renamed");
    auto child = launchRenamed(helper, "myapp-helper");
    auto bystander = launchRenamed(sibling, sibling.string());

    const HelperSession session =
        sessionBlocking({programTarget(folder / "apps" / "MyApp", "myapp")}, seconds(3600));
    const HelperRun run = runHelper({"apply", writeSession(session).string()});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_TRUE(main->waitForExit());
    EXPECT_TRUE(child->waitForExit());
    EXPECT_TRUE(bystander->isRunning());
    EXPECT_EQ(loggedEvents().size(), 1u);
}

// ---- Attacks by another local user against the running daemon ---------------------------------
// The attacker is "nobody" (65534), run through setpriv; the application is root here.

class SharedFolderAttackTest : public EnforcementEndToEndTest {
  protected:
    void SetUp() override {
        EnforcementEndToEndTest::SetUp();
        if (IsSkipped()) return;
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    }

    // Runs `script` with /bin/sh as the attacker; its exit status.
    int asAttacker(const std::string& script) {
        std::vector<std::string> argv =
            processtesting::runAsUser(processtesting::ordinaryTestUserID);
        argv.insert(argv.end(), {"/bin/sh", "-c", script});
        ChildProcess child(argv);
        auto status = child.waitForExit(seconds(120));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    void startDaemon() {
        watch = std::make_unique<ChildProcess>(
            std::vector<std::string>{QUILLARO_HELPER_EXECUTABLE, "watch"}, helperOptions("watch"));
        ASSERT_TRUE(pollUntil(
            [&] { return std::filesystem::exists(folder / "shared" / "helper-protocol-v1"); }));
    }
    void TearDown() override {
        if (watch) {
            watch->signal(SIGTERM);
            watch->waitForExit();
        }
    }
    std::string quoted(const std::filesystem::path& path) const {
        return "'" + path.string() + "'";
    }

    std::unique_ptr<ChildProcess> watch;
};

TEST_F(SharedFolderAttackTest, AnotherUsersRequestCannotBeTakenNorReplayed) {
    startDaemon();
    // The application's files in the sticky folders: the attacker can neither move nor delete
    // them.
    const auto mine = folder.write("shared/Commands/mine.txt", "the application's file");
    EXPECT_NE(asAttacker("mv " + quoted(mine) + " " + quoted(folder / "shared/taken")), 0);
    EXPECT_NE(asAttacker("rm -f " + quoted(mine)), 0);
    EXPECT_NE(asAttacker("mv " + quoted(folder / "shared/helper-protocol-v1") + " " +
                         quoted(folder / "shared/x")),
              0);
    EXPECT_TRUE(std::filesystem::exists(mine));

    // A fresh request is carried out and answered to its sender.
    const HelperCommandRequest restore{"r-1", HelperCommandKind::restore, std::nullopt, true,
                                       now()};
    dropRequest("r-1", restore);
    auto first = awaitResponse("r-1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ok) << first->error.value_or("");
    std::filesystem::remove(commandDirectory() / "r-1.response.json");

    // The same request put back (a copy kept by the application's user): refused.
    dropRequest("r-1", restore);
    auto replayed = awaitResponse("r-1");
    ASSERT_TRUE(replayed);
    EXPECT_FALSE(replayed->ok);
    EXPECT_NE(replayed->error.value_or("").find("already carried out"), std::string::npos);
    // An old one: refused.
    dropRequest("r-2",
                {"r-2", HelperCommandKind::restore, std::nullopt, true, now() - seconds(60)});
    EXPECT_NE(awaitResponse("r-2")->error.value_or("").find("within 15 seconds"),
              std::string::npos);
    // The attacker's own copy: removed unanswered, never run.
    const std::string copy = HelperJSONEncoder().encode(
        HelperCommandRequest{"r-3", HelperCommandKind::restore, std::nullopt, true, now()});
    const auto staged = folder.write("staged.json", copy);
    ::chmod(staged.c_str(), 0644);
    ASSERT_EQ(asAttacker("cat " + quoted(staged) + " > " +
                         quoted(commandDirectory() / "r-3.request.json.tmp") + " && mv " +
                         quoted(commandDirectory() / "r-3.request.json.tmp") + " " +
                         quoted(commandDirectory() / "r-3.request.json")),
              0);
    EXPECT_TRUE(pollUntil(
        [&] { return !std::filesystem::exists(commandDirectory() / "r-3.request.json"); }));
    EXPECT_FALSE(std::filesystem::exists(commandDirectory() / "r-3.response.json"));
}

// Junk that would once stall every pass: a flood of request files, a name too long for its
// answer's temporary name, a folder planted at an answer's name. Enforcement goes on: a blocked
// application started during the flood is stopped at once, not after minutes.
TEST_F(SharedFolderAttackTest, AFloodOfJunkLeavesEnforcementRunning) {
    const auto bundle = processtesting::makeFakeApplication(applications, "Video");
    ASSERT_EQ(
        runHelper({"apply", writeSession(sessionBlocking({targetFor(bundle, "com.example.video")},
                                                         seconds(3600)))
                                .string()})
            .exitStatus,
        0);
    startDaemon();
    const std::string commands = quoted(commandDirectory());
    // The folder at an answer's name first, while its request is not yet there.
    ASSERT_EQ(asAttacker("cd " + commands + " && mkdir junk-9999.response.json && : > " +
                         std::string(240, 'L') +
                         ".request.json && i=0; while [ $i -lt 10000 ]; do echo '{}' > "
                         "junk-$i.request.json; i=$((i+1)); done"),
              0);
    auto video = launch(bundle);
    EXPECT_TRUE(video->waitForExit(seconds(10)));
    // The junk drains pass by pass; the daemon never stops.
    EXPECT_TRUE(pollUntil(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator(commandDirectory())) {
                if (entry.path().filename().string().ends_with(".request.json")) return false;
            }
            return true;
        },
        seconds(120)));
    EXPECT_TRUE(watch->isRunning());
}

// A large folder tree renamed in under a request's name, and a flood of names that can never be
// requests, do not hold up enforcement: a blocked application started meanwhile dies at once,
// a request is still answered, and both the tree and the junk are gone after a while.
TEST_F(SharedFolderAttackTest, PlantedTreesAndJunkNamesNeverHoldUpEnforcement) {
    const auto bundle = processtesting::makeFakeApplication(applications, "Stream");
    ASSERT_EQ(
        runHelper({"apply", writeSession(sessionBlocking({targetFor(bundle, "com.example.stream")},
                                                         seconds(3600)))
                                .string()})
            .exitStatus,
        0);
    startDaemon();
    const auto own = folder / "attacker";
    std::filesystem::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), processtesting::ordinaryTestUserID,
                      processtesting::ordinaryTestUserID),
              0);
    // The tree is made beside the folder, then renamed in at once; the junk lands directly.
    ASSERT_EQ(asAttacker("cd " + quoted(own) + " && mkdir -p tree/a/b && cd tree/a/b && seq 1 " +
                         "30000 | xargs touch && cd " + quoted(commandDirectory()) +
                         " && seq 1 60000 | sed 's/^/junk-/' | xargs touch && mv " +
                         quoted(own / "tree") + " planted.request.json"),
              0);
    auto stream = launch(bundle);
    EXPECT_TRUE(stream->waitForExit(seconds(2)));

    dropRequest("r-1", {"r-1", HelperCommandKind::cleanup, std::nullopt, std::nullopt, now()});
    auto answered = awaitResponse("r-1");
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->error.value_or("").find("Session is locked until "), std::string::npos);

    // Everything the attacker left goes, the tree with its quarantine included.
    EXPECT_TRUE(pollUntil(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator(commandDirectory())) {
                if (!entry.path().filename().string().starts_with("r-1")) return false;
            }
            for (const auto& entry : std::filesystem::directory_iterator(folder / "shared")) {
                if (entry.path().filename().string().starts_with(".quillaro-quarantine")) {
                    return false;
                }
            }
            return true;
        },
        seconds(60)));
    auto again = launch(bundle);
    EXPECT_TRUE(again->waitForExit(seconds(2)));
    EXPECT_TRUE(watch->isRunning());
}

// A folder planted at the event log's name (free until the first stop) is removed; the next
// stop is logged.
TEST_F(SharedFolderAttackTest, PlantedEntriesAreHealed) {
    startDaemon();
    const auto log = eventLogPath();
    // Built in a folder of the attacker's own, then moved into place in one step.
    const auto own = folder / "attacker";
    std::filesystem::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), processtesting::ordinaryTestUserID,
                      processtesting::ordinaryTestUserID),
              0);
    ASSERT_EQ(asAttacker("mkdir -p " + quoted(own / "log/inner") + " && ln -s / " +
                         quoted(own / "log/inner/root") + " && mv " + quoted(own / "log") + " " +
                         quoted(log)),
              0);
    EXPECT_TRUE(pollUntil([&] { return !std::filesystem::exists(log); }, seconds(20)));
    EXPECT_TRUE(watch->isRunning());
}

// A session naming a folder where system processes run: root's and a system account's
// processes survive; the ordinary user's process of the same path is stopped.
TEST_F(SharedFolderAttackTest, OnlyOrdinaryUsersProcessesAreStopped) {
    const auto bundle = processtesting::makeFakeApplication(applications, "Daemonish");
    auto asRoot = launch(bundle, {"600"}, 0);
    auto asSystemAccount = launch(bundle, {"601"}, 100);
    auto asUser = launch(bundle, {"602"});
    const HelperRun run = runHelper(
        {"apply", writeSession(sessionBlocking({targetFor(bundle, "com.example.d")}, seconds(3600)))
                      .string()});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_TRUE(asUser->waitForExit());
    const HelperRun enforce = runHelper({"enforce"});
    EXPECT_EQ(enforce.exitStatus, 0);
    EXPECT_TRUE(asRoot->isRunning());
    EXPECT_TRUE(asSystemAccount->isRunning());
    EXPECT_EQ(loggedEvents().size(), 1u);
}

// Nothing from outside drives the log: a request nested far too deep is refused without a
// crash, and the daemon's error lines carry control characters escaped.
TEST_F(SharedFolderAttackTest, DeepNestingIsRefusedAndLogLinesAreEscaped) {
    startDaemon();
    folder.write("shared/Commands/deep.request.json.tmp",
                 "{\"id\":\"deep\",\"command\":\"cleanup\",\"x\":" + std::string(200000, '[') +
                     std::string(200000, ']') + "}");
    std::filesystem::rename(commandDirectory() / "deep.request.json.tmp",
                            commandDirectory() / "deep.request.json");
    auto deep = awaitResponse("deep");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->error, "Request file is not a valid helper command request.");
    EXPECT_TRUE(watch->isRunning());
    watch->signal(SIGTERM);
    watch->waitForExit();
    watch.reset();

    // A shared folder whose name holds a line feed and an escape, standing as a link: the
    // daemon refuses it every cycle, and says so on one line.
    auto options = helperOptions("escaped");
    const auto odd = folder / "odd\n[forged line]\x1b[31m";
    std::filesystem::create_directories(folder / "target");
    std::filesystem::create_symlink(folder / "target", odd);
    options.setVariables["QUILLARO_COMMAND_DIR"] = (odd / "Commands").string();
    ChildProcess escaped({QUILLARO_HELPER_EXECUTABLE, "watch"}, options);
    ASSERT_TRUE(pollUntil([&] { return !testing::readFile(folder / "escaped.err").empty(); }));
    escaped.signal(SIGTERM);
    escaped.waitForExit();
    const std::string errors = testing::readFile(folder / "escaped.err");
    EXPECT_EQ(errors.find('\x1b'), std::string::npos) << errors;
    EXPECT_NE(errors.find("odd\\n[forged line]\\x1b[31m"), std::string::npos) << errors;
    // The forged text stays on the line of the message that quotes it.
    const std::string firstLine = errors.substr(0, errors.find('\n'));
    EXPECT_NE(firstLine.find("Refusing the symbolic link"), std::string::npos) << errors;
    EXPECT_NE(firstLine.find("[forged line]"), std::string::npos) << errors;
}

// ---- A running lock against the person who set it and against another user ------------------
// The person and the other user ("nobody", 65534) are accounts played through setpriv: the
// person is Debian's "mail" account (user id 8, present on every installation), made an ordinary
// user for this daemon by its first ordinary user id. Who sits at the console is told by a seat
// state file in the temporary folder, which the daemon is pointed at in place of the login
// manager's.

class LockAttackTest : public SharedFolderAttackTest {
  protected:
    static constexpr uid_t person = 8;
    static constexpr uid_t otherUser = processtesting::ordinaryTestUserID;

    void SetUp() override {
        SharedFolderAttackTest::SetUp();
        if (IsSkipped()) return;
        if (!SystemConsoleUserLookup::userNameFromDatabase(person) ||
            !SystemConsoleUserLookup::userNameFromDatabase(otherUser)) {
            GTEST_SKIP() << "needs accounts with the user ids 8 and 65534";
        }
        folder.write("console", "");  // root's, as a console device nobody has taken over
        setConsoleUser(person);
    }

    // The login manager's record of who is active at the seat, replaced in one step.
    void setConsoleUser(uid_t user) {
        const auto temporary =
            folder.write("seat0.tmp", "ACTIVE=c1\nACTIVE_UID=" + std::to_string(user) + "\n");
        std::filesystem::rename(temporary, folder / "seat0");
    }

    void startLockDaemon() {
        ChildProcess::Options options = helperOptions("watch");
        options.setVariables["QUILLARO_CONSOLE_DEVICE"] = (folder / "console").string();
        options.setVariables["QUILLARO_SEAT_STATE"] = (folder / "seat0").string();
        options.setVariables["QUILLARO_FIRST_ORDINARY_UID"] = std::to_string(person);
        watch = std::make_unique<ChildProcess>(
            std::vector<std::string>{QUILLARO_HELPER_EXECUTABLE, "watch"}, options);
        ASSERT_TRUE(pollUntil(
            [&] { return std::filesystem::exists(folder / "shared" / "helper-protocol-v1"); }));
    }

    // Runs `script` with /bin/sh as `user`; its exit status.
    int runAs(uid_t user, const std::string& script) {
        std::vector<std::string> argv = processtesting::runAsUser(user);
        argv.insert(argv.end(), {"/bin/sh", "-c", script});
        ChildProcess child(argv);
        auto status = child.waitForExit(seconds(120));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // `user` drops a request file holding `content` the way the application does, and the
    // daemon's answer is read and removed.
    std::optional<HelperCommandResponse> sendAs(uid_t user, const std::string& id,
                                                const std::string& content) {
        const auto staged = folder.write("staged-" + id + ".json", content);
        ::chmod(staged.c_str(), 0644);
        const auto final = commandDirectory() / (id + ".request.json");
        EXPECT_EQ(
            runAs(user, "cat " + quoted(staged) + " > " + quoted(final.string() + ".tmp") +
                            " && mv " + quoted(final.string() + ".tmp") + " " + quoted(final)),
            0);
        auto response = awaitResponse(id);
        std::filesystem::remove(commandDirectory() / (id + ".response.json"));
        return response;
    }
    std::optional<HelperCommandResponse> sendAs(uid_t user, const HelperCommandRequest& request) {
        return sendAs(user, request.id, HelperJSONEncoder().encode(request));
    }
    static HelperCommandRequest requestOf(const std::string& id, HelperCommandKind command,
                                          std::optional<HelperSession> session = std::nullopt,
                                          std::optional<bool> force = std::nullopt) {
        return HelperCommandRequest{id, command, std::move(session), force, now()};
    }

    std::optional<HelperSession> storedSession() const {
        if (!std::filesystem::exists(statePath())) return std::nullopt;
        return HelperJSONDecoder().decode<HelperSession>(testing::readFile(statePath()));
    }
};

TEST_F(LockAttackTest, NothingWeakensTheLockAndOnlyItsOwnerEndsIt) {
    const auto bundle = processtesting::makeFakeApplication(applications, "Shared");
    HelperSession session =
        sessionBlocking({targetFor(bundle, "com.example.shared")}, seconds(3600));
    session.websites = {HelperWebsite{"w1", "example.com", true, false}};
    startLockDaemon();

    // The person applies the lock and owns it.
    auto applied = sendAs(person, requestOf("apply-1", HelperCommandKind::apply, session));
    ASSERT_TRUE(applied && applied->ok) << (applied ? applied->error.value_or("") : "no answer");
    ASSERT_TRUE(storedSession());
    EXPECT_EQ(storedSession()->ownerUserID, person);

    // Nothing that the lock blocks comes free, not even for its owner; adding and extending do.
    struct UpdateCase {
        const char* name;
        std::function<void(HelperSession&)> change;
        const char* error;  // nullptr: accepted
    };
    const UpdateCase updates[] = {
        {"the app moved to another path",
         [](HelperSession& s) { s.apps[0].path = "/elsewhere/Shared.app"; },
         "Active session targets cannot be changed during a lock."},
        {"the website mode flipped", [](HelperSession& s) { s.websiteMode = "allowlist"; },
         "Active session website mode cannot be changed during a lock."},
        {"the website given another domain",
         [](HelperSession& s) { s.websites[0].domain = "example.org"; },
         "Active session targets cannot be changed during a lock."},
        {"the website without its subdomains",
         [](HelperSession& s) { s.websites[0].includeSubdomains = false; },
         "Active session targets cannot be changed during a lock."},
        {"a website added",
         [](HelperSession& s) {
             s.websites.push_back(HelperWebsite{"w2", "news.example", false, false});
         },
         nullptr},
        {"an app added",
         [&](HelperSession& s) {
             s.apps.push_back(targetFor(applications / "Other.app", "com.example.other"));
         },
         nullptr},
        {"extended", [](HelperSession& s) { s.endsAt += seconds(600); }, nullptr},
    };
    int requestNumber = 0;
    for (const auto& update : updates) {
        const HelperSession before = *storedSession();
        HelperSession next = before;
        update.change(next);
        auto answer = sendAs(person, requestOf("update-" + std::to_string(++requestNumber),
                                               HelperCommandKind::update, next));
        ASSERT_TRUE(answer) << update.name;
        if (update.error) {
            EXPECT_FALSE(answer->ok) << update.name;
            EXPECT_EQ(answer->error.value_or(""), update.error) << update.name;
            EXPECT_EQ(storedSession(), before) << update.name;
        } else {
            EXPECT_TRUE(answer->ok) << update.name << ": " << answer->error.value_or("");
            EXPECT_EQ(storedSession(), next) << update.name;
        }
    }
    EXPECT_EQ(storedSession()->apps.size(), 2u);
    EXPECT_EQ(storedSession()->endsAt, session.endsAt + seconds(600));

    // The other user's copy of the blocked program keeps running; the person's dies.
    auto othersCopy = launch(bundle, {"600"}, otherUser);
    auto personsCopy = launch(bundle, {"601"}, person);
    EXPECT_TRUE(personsCopy->waitForExit(seconds(10)));
    EXPECT_EQ(runHelper({"enforce"}).exitStatus, 0);  // the command line's pass spares it too
    EXPECT_TRUE(othersCopy->isRunning());

    // After a user switch the other user is at the console: they can neither end nor change the
    // person's lock.
    setConsoleUser(otherUser);
    const std::string notTheOwner =
        "Active session can only be changed or ended by its owner during a lock.";
    HelperSession extended = *storedSession();
    extended.endsAt += seconds(60);
    for (const auto& request :
         {requestOf("other-restore", HelperCommandKind::restore, std::nullopt, true),
          requestOf("other-cleanup", HelperCommandKind::cleanup),
          requestOf("other-update", HelperCommandKind::update, extended)}) {
        auto answer = sendAs(otherUser, request);
        ASSERT_TRUE(answer) << request.id;
        EXPECT_FALSE(answer->ok) << request.id;
        EXPECT_EQ(answer->error.value_or(""), notTheOwner) << request.id;
    }
    ASSERT_TRUE(storedSession());
    EXPECT_EQ(storedSession()->ownerUserID, person);

    // Numbers beyond a double make a request unreadable like any other bad request.
    auto overflow = sendAs(otherUser, "huge",
                           R"({"id":1e400,"command":"restore","force":true,"sentAt":")" +
                               support::formatISO8601(now()) + R"("})");
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->error.value_or(""), "Request file is not a valid helper command request.");
    EXPECT_TRUE(watch->isRunning());
    EXPECT_TRUE(storedSession());

    // Back at the console, the person may end their own lock.
    setConsoleUser(person);
    auto ended =
        sendAs(person, requestOf("person-restore", HelperCommandKind::restore, std::nullopt, true));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->ok) << ended->error.value_or("");
    EXPECT_FALSE(storedSession());
    EXPECT_TRUE(othersCopy->isRunning());
}

// The shared folder made first by another user (the folder above is writable by everyone), with
// a command folder and a readiness file of their own: the daemon serves none of it, but makes
// both folders anew as root's.
TEST_F(LockAttackTest, ASharedFolderMadeByAnotherUserEndsUpRoots) {
    ::chmod(folder.path().c_str(), 01777);
    ASSERT_EQ(runAs(otherUser, "mkdir -m 777 " + quoted(folder / "shared") + " " +
                                   quoted(commandDirectory()) + " && printf '3\\n' > " +
                                   quoted(folder / "shared/helper-protocol-v1")),
              0);
    startLockDaemon();
    ASSERT_TRUE(pollUntil([&] {
        struct stat readiness {};
        return ::lstat((folder / "shared/helper-protocol-v1").c_str(), &readiness) == 0 &&
               readiness.st_uid == 0;
    }));
    for (const auto& entry : {folder / "shared", commandDirectory()}) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.c_str(), &info), 0) << entry;
        EXPECT_EQ(info.st_uid, 0u) << entry;
        EXPECT_EQ(info.st_mode & 07777, 01777u) << entry;
    }
    // The daemon answers the person at the console through the folders it made.
    auto answer = sendAs(person, requestOf("after", HelperCommandKind::cleanup));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->error.value_or("");
    EXPECT_NE(testing::readFile(folder / "watch.err").find("it belongs to another user"),
              std::string::npos);
}

}  // namespace
}  // namespace quillaro::helper
