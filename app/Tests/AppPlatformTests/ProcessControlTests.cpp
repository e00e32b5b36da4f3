// Child processes reaped by their own object, the process table over /proc, the workspace with
// its Chrome rule, and locating Chrome behind its links and wrapper scripts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "quillaro/platform/ChromeLocation.hpp"
#include "quillaro/platform/FakeProcessLauncher.hpp"
#include "quillaro/platform/FakeWorkspace.hpp"
#include "quillaro/platform/LinuxProcessLauncher.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"
#include "quillaro/platform/ProcessTable.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::platform {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms until the condition holds, and returns false once the deadline has passed. A
// passing check returns at once, so the 30 s default costs time only on failure.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A shell stand-in leads a process group of its own, so the sleep it runs ends with it.
testing::ChildProcess::Options ownGroup() {
    testing::ChildProcess::Options options;
    options.ownProcessGroup = true;
    return options;
}

// Once `child` has died of something else (it is left unreaped, so its group is still the
// test's to signal), kills what is left in its group and reaps it; its wait status.
int reapWithItsGroup(testing::ChildProcess& child) {
    // Waits until /proc shows the child in state Z. The state is read two characters after the
    // last ')', because the command name in parentheses may itself hold ')' or spaces. A missing
    // file or a line too short also ends the wait.
    EXPECT_TRUE(eventually([&] {
        const std::string stat =
            testing::readFile("/proc/" + std::to_string(child.pid()) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
    }));
    // The zombie's wait status is already fixed, so wait() reports what the child died of and not
    // this SIGKILL.
    child.signal(SIGKILL);
    return child.wait();
}

// Owner read, write and execute lets the script be run and resolved as a program.
void writeExecutable(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// ---- Launched processes ----

TEST(LinuxProcessLauncherTest, LaunchReportsExitStatusAndRunsTheHandlerWithItsOwnObject) {
    testing::TemporaryDirectory folder;
    // The launcher adds QUILLARO_TEST_VALUE to the child's environment and sends its output to
    // out.log, so the echoed line shows both took effect.
    LinuxProcessLauncher launcher(
        LinuxProcessLauncher::Options{{{"QUILLARO_TEST_VALUE", "seven"}}, folder / "out.log"});
    auto process = launcher.makeProcess("/bin/sh", {"-c", "echo $QUILLARO_TEST_VALUE; exit 3"});
    std::mutex mutex;
    std::shared_ptr<LaunchedProcess> ended;
    // The handler is given the process object itself, which the test compares with the shared_ptr
    // it holds.
    process->setTerminationHandler([&](const std::shared_ptr<LaunchedProcess>& object) {
        std::lock_guard lock(mutex);
        ended = object;
    });
    // The identifier is 0 until launch. launch() returns nullopt on success and an error text
    // otherwise.
    EXPECT_EQ(process->processIdentifier(), 0);
    ASSERT_EQ(process->launch(), std::nullopt);
    EXPECT_GT(process->processIdentifier(), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ended != nullptr;
    }));
    EXPECT_EQ(ended, process);
    EXPECT_FALSE(process->isRunning());
    // exit 3 gives status 3 directly. Deaths by signal show as 128 plus the signal number in the
    // tests below.
    EXPECT_EQ(process->terminationStatus(), 3);
    std::ifstream log(folder / "out.log");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "seven");
    EXPECT_NE(process->launch(), std::nullopt) << "a process launches once";
}

TEST(LinuxProcessLauncherTest, HandedDescriptorsReachOnlyTheirChildAtTheirNumbers) {
    // Two pipes (close-on-exec, as the controlled browser's are) handed to one child as its
    // descriptors 3 and 4, crossed against their numbers here so that placing one could overwrite
    // the other; a descriptor that some other code left inheritable; and a second child that is
    // handed nothing. The children's descriptors are read from /proc while they sleep.
    int first[2];
    int second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    // Opened without O_CLOEXEC, so a plain exec would carry it into any child.
    const int leaked = ::open("/dev/null", O_RDONLY);  // inheritable
    ASSERT_GE(leaked, 0);
    // Reads a descriptor's /proc link and gives an empty string when there is none. Two
    // descriptors on the same pipe end show the same text, so the parent's ends can be matched
    // with the child's.
    const auto linkOf = [](pid_t pid, int descriptor) {
        std::error_code error;
        return std::filesystem::read_symlink(
                   "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor), error)
            .string();
    };
    // Maps each descriptor above stderr to its target.
    const auto descriptorsAbove2 = [&](pid_t pid) {
        std::map<int, std::string> found;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            const int number = std::stoi(entry.path().filename().string());
            if (number > 2) found[number] = linkOf(pid, number);
        }
        return found;
    };
    LinuxProcessLauncher launcher;
    auto handed = launcher.makeProcess("/bin/sleep", {"30"});
    handed->inheritDescriptor(second[1], 3);
    handed->inheritDescriptor(first[0], 4);
    auto other = launcher.makeProcess("/bin/sleep", {"30"});
    ASSERT_EQ(handed->launch(), std::nullopt);
    ASSERT_EQ(other->launch(), std::nullopt);
    // Each becomes `sleep` (its executable); the loader and `sleep` itself still open and close
    // files of their own for a moment after that (at the lowest free numbers, here 5 and up).
    ASSERT_TRUE(eventually([&] {
        return linkOf(handed->processIdentifier(), -1).empty() &&
               std::filesystem::read_symlink("/proc/" +
                                             std::to_string(handed->processIdentifier()) + "/exe")
                       .filename() == "sleep" &&
               std::filesystem::read_symlink("/proc/" + std::to_string(other->processIdentifier()) +
                                             "/exe")
                       .filename() == "sleep";
    }));
    // The child's 3 and 4 must name the same pipe ends as the parent's second[1] and first[0].
    const std::map<int, std::string> expected = {{3, linkOf(::getpid(), second[1])},
                                                 {4, linkOf(::getpid(), first[0])}};
    // A descriptor handed on by mistake stays open in `sleep`; the child's own settle.
    std::map<int, std::string> handedHolds;
    // Polled because descriptors the loader and sleep open at 5 and up appear for a moment. Only
    // the exact map ends the wait, and the EXPECT below reports the last reading.
    EXPECT_TRUE(eventually([&] {
        handedHolds = descriptorsAbove2(handed->processIdentifier());
        return handedHolds == expected;
    }));
    EXPECT_EQ(handedHolds, expected) << "the pipes at their numbers, nothing else";
    // The other child must hold neither read end, though both are open in the parent when it is
    // launched.
    const std::set<std::string> ours = {linkOf(::getpid(), first[0]),
                                        linkOf(::getpid(), second[0])};
    for (const auto& [number, link] : descriptorsAbove2(other->processIdentifier())) {
        EXPECT_FALSE(ours.contains(link)) << "the other child holds " << number << " " << link;
    }
    handed->terminate();
    other->terminate();
    EXPECT_TRUE(eventually([&] { return !handed->isRunning() && !other->isRunning(); }));
    // Closes both pipes' ends and the inheritable descriptor in the parent.
    for (int descriptor : {first[0], first[1], second[0], second[1], leaked}) ::close(descriptor);
}

// A missing program fails in launch() with a non-empty reason, and the object stays at identifier
// 0 and not running.
TEST(LinuxProcessLauncherTest, MissingExecutableIsALaunchErrorWithAReason) {
    LinuxProcessLauncher launcher;
    auto process = launcher.makeProcess("/nonexistent/quillaro-chrome", {});
    const std::optional<std::string> error = process->launch();
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->processIdentifier(), 0);
}

TEST(LinuxProcessLauncherTest, TerminateAndInterruptReachTheChildOnlyWhileItRuns) {
    LinuxProcessLauncher launcher;
    // A shell reports a death by signal as 128 plus its number: SIGTERM 15 gives 143 and SIGINT 2
    // gives 130. terminationStatus uses the same form.
    for (const auto& [signalName, expected] : std::vector<std::pair<std::string, int>>{
             {"terminate", 128 + SIGTERM}, {"interrupt", 128 + SIGINT}}) {
        auto process = launcher.makeProcess("/bin/sleep", {"600"});
        ASSERT_EQ(process->launch(), std::nullopt);
        // The child runs in a session of its own.
        ASSERT_TRUE(eventually([&] {
            // Waits for the exec into sleep so that the signal reaches sleep. The expected path
            // assumes /bin/sleep resolves to /usr/bin/sleep.
            auto info = readProcessInfo(process->processIdentifier());
            return info && info->executablePath == "/usr/bin/sleep";
        }));
        // getsid equals the pid only when the child leads its own session.
        EXPECT_EQ(::getsid(process->processIdentifier()), process->processIdentifier());
        signalName == "terminate" ? process->terminate() : process->interrupt();
        ASSERT_TRUE(eventually([&] { return !process->isRunning(); })) << signalName;
        EXPECT_EQ(process->terminationStatus(), expected) << signalName;
        // Signalling after the exit must do nothing, since the pid may already belong to another
        // process.
        process->terminate();  // after the exit: nothing happens
    }
}

// The object goes out of scope while its child still sleeps for 0.2 s. The handler still runs, and
// the child is reaped, so readProcessInfo on its pid at last finds nothing.
TEST(LinuxProcessLauncherTest, DroppedObjectStillCollectsItsChild) {
    LinuxProcessLauncher launcher;
    std::atomic<bool> handled{false};
    pid_t pid = 0;
    {
        auto process = launcher.makeProcess("/bin/sh", {"-c", "sleep 0.2"});
        process->setTerminationHandler(
            [&](const std::shared_ptr<LaunchedProcess>&) { handled = true; });
        ASSERT_EQ(process->launch(), std::nullopt);
        pid = process->processIdentifier();
    }
    EXPECT_TRUE(eventually([&] { return handled.load(); }));
    EXPECT_TRUE(eventually([&] { return !readProcessInfo(pid).has_value(); }))
        << "no zombie is left behind";
}

// ---- Process table ----

TEST(ProcessTableTest, ReadsArgumentsWholeAndTheParentChain) {
    // The arguments include one with a space and an empty one, and both survive only if
    // /proc/<pid>/cmdline is split on NUL bytes. For the -c script, "sh", "two words" and ""
    // become $0, $1 and $2.
    testing::ChildProcess child({"/bin/sh", "-c", "sleep 600", "sh", "two words", ""}, ownGroup());
    std::optional<ProcessInfo> info;
    ASSERT_TRUE(eventually([&] {
        // Polled until all six arguments show, since just after the fork the child still carries
        // the test's own command line.
        info = readProcessInfo(child.pid());
        return info && info->arguments.size() == 6;
    }));
    EXPECT_EQ(info->arguments[4], "two words");
    EXPECT_EQ(info->arguments[5], "");
    EXPECT_EQ(info->parentPid, ::getpid());
    // executablePath is the resolved target, so it is compared with canonical("/bin/sh").
    EXPECT_EQ(info->executablePath, std::filesystem::canonical("/bin/sh"));
    EXPECT_GT(info->startTime, 0u);
    // Arguments are joined with single spaces and no quoting, so "b c" reads as two words.
    EXPECT_EQ(joinedCommandLine({"a", "b c"}), "a b c");

    const auto all = listProcesses();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [&](const auto& process) { return process.pid == child.pid(); }));
    // Pid 0 names no process in /proc, so it gives no value.
    EXPECT_FALSE(readProcessInfo(0).has_value());
}

// ---- Workspace ----

// Recognises the test's own processes by an argument of theirs.
class MarkerRecognizer final : public ApplicationRecognizer {
  public:
    explicit MarkerRecognizer(std::string marker) : marker_(std::move(marker)) {}
    // A process matches when any argument equals the marker exactly. The fixed identifier and name
    // mark it as the test's own application.
    std::optional<RunningApplication> recognize(const ProcessInfo& process) const override {
        if (std::find(process.arguments.begin(), process.arguments.end(), marker_) ==
            process.arguments.end()) {
            return std::nullopt;
        }
        RunningApplication application;
        application.bundleIdentifier = "at.vorn.quillaro.test";
        application.localizedName = "Test";
        return application;
    }

  private:
    std::string marker_;
};

TEST(LinuxWorkspaceTest, ListsTerminatesAndObservesRecognisedApplications) {
    // The marker carries the test's pid, so test runs going on at the same time do not see each
    // other's children.
    const std::string marker = "quillaro-workspace-test-" + std::to_string(::getpid());
    // Reads /proc and checks every 20 ms for launches and ends, which drive the observer
    // notifications.
    LinuxWorkspace workspace({std::make_shared<MarkerRecognizer>(marker)}, "/proc", 20ms);
    std::mutex mutex;
    std::vector<WorkspaceNotification> notifications;
    // The mutex guards the vector because notifications and the checks below may run on different
    // threads.
    const auto token = workspace.addObserver([&](const WorkspaceNotification& notification) {
        std::lock_guard lock(mutex);
        notifications.push_back(notification);
    });
    const auto seen = [&](WorkspaceNotification::Kind kind, pid_t pid) {
        std::lock_guard lock(mutex);
        return std::any_of(notifications.begin(), notifications.end(), [&](const auto& n) {
            return n.kind == kind && n.application.processIdentifier == pid;
        });
    };

    testing::ChildProcess first({"/bin/sh", "-c", "sleep 600", "sh", marker}, ownGroup());
    // This shell ignores SIGTERM and waits on a background sleep, so a plain terminate leaves it
    // running.
    testing::ChildProcess second({"/bin/sh", "-c", "trap '' TERM; sleep 600 & wait", "sh", marker},
                                 ownGroup());
    // Unmarked, so it must stay out of the listing.
    testing::ChildProcess other({"/bin/sh", "-c", "sleep 600", "sh", "unmarked"}, ownGroup());
    ASSERT_TRUE(eventually([&] { return workspace.runningApplications().size() == 2; }));
    const auto applications = workspace.runningApplications();
    // The listing is ordered by pid, so the smaller of the two marked pids comes first.
    EXPECT_EQ(applications[0].processIdentifier, std::min(first.pid(), second.pid()));
    EXPECT_FALSE(workspace.runningApplicationWithProcessIdentifier(other.pid()));
    const auto firstApplication = workspace.runningApplicationWithProcessIdentifier(first.pid());
    ASSERT_TRUE(firstApplication);
    EXPECT_EQ(firstApplication->bundleIdentifier, "at.vorn.quillaro.test");
    EXPECT_EQ(firstApplication->executablePath, std::filesystem::canonical("/bin/sh"));
    EXPECT_TRUE(eventually(
        [&] { return seen(WorkspaceNotification::Kind::didLaunchApplication, first.pid()); }));

    EXPECT_TRUE(workspace.activate(*firstApplication));
    EXPECT_EQ(workspace.activationCount(), 1u);

    // A stale identity (another start time on the same pid) is never signalled.
    RunningApplication stale = *firstApplication;
    // Another start time on the same pid counts as another process. terminate refuses it and
    // isTerminated calls it ended, so a reused pid is never signalled.
    stale.startTime += 1;
    EXPECT_FALSE(workspace.terminate(stale));
    EXPECT_TRUE(workspace.isTerminated(stale));
    EXPECT_FALSE(workspace.isTerminated(*firstApplication));

    EXPECT_TRUE(workspace.terminate(*firstApplication));
    // The shell dies of SIGTERM, 128 + 15 = 143, and reapWithItsGroup then kills its leftover
    // sleep.
    EXPECT_EQ(testing::ChildProcess::exitCode(reapWithItsGroup(first)), 128 + SIGTERM);
    EXPECT_TRUE(workspace.isTerminated(*firstApplication));
    EXPECT_TRUE(eventually(
        [&] { return seen(WorkspaceNotification::Kind::didTerminateApplication, first.pid()); }));

    // A normal quit it ignores; a forced one it cannot.
    const auto secondApplication = workspace.runningApplicationWithProcessIdentifier(second.pid());
    ASSERT_TRUE(secondApplication);
    // terminate reports that the signal was delivered, yet the process keeps running.
    EXPECT_TRUE(workspace.terminate(*secondApplication));
    EXPECT_FALSE(workspace.isTerminated(*secondApplication));
    // SIGKILL cannot be caught, so the status is 128 + 9 = 137.
    EXPECT_TRUE(workspace.forceTerminate(*secondApplication));
    EXPECT_EQ(testing::ChildProcess::exitCode(reapWithItsGroup(second)), 128 + SIGKILL);
    // Once the process is gone, terminate delivers nothing and returns false.
    EXPECT_FALSE(workspace.terminate(*secondApplication)) << "gone: nothing is delivered";

    // The count taken after removal must not grow, even though a third marked process then
    // launches.
    workspace.removeObserver(token);
    const std::size_t count = [&] {
        std::lock_guard lock(mutex);
        return notifications.size();
    }();
    testing::ChildProcess third({"/bin/sh", "-c", "sleep 600", "sh", marker}, ownGroup());
    ASSERT_TRUE(eventually([&] {
        return workspace.runningApplicationWithProcessIdentifier(third.pid()).has_value();
    }));
    std::this_thread::sleep_for(100ms);  // several observation intervals
    std::lock_guard lock(mutex);
    EXPECT_EQ(notifications.size(), count) << "a removed observer is not called";
}

// A listing reads a known process again only when it may have become another program: a young
// one whose file changed (a fork that execs), or any one whose reading is older than the
// recognition lifetime (a late exec).
TEST(LinuxWorkspaceTest, ListingSeesAProcessThatBecomesAnApplicationByExec) {
    const std::string marker = "quillaro-exec-test-" + std::to_string(::getpid());
    // The first keeps its readings for an hour: only the check of young processes can see the
    // exec. The second renews them often enough to see a late one.
    LinuxWorkspace keeping({std::make_shared<MarkerRecognizer>(marker)}, "/proc", 20ms, 1h);
    LinuxWorkspace renewing({std::make_shared<MarkerRecognizer>(marker)}, "/proc", 20ms, 300ms);
    const auto listed = [](LinuxWorkspace& workspace, pid_t pid) {
        const auto applications = workspace.runningApplications();
        return std::any_of(applications.begin(), applications.end(), [&](const auto& application) {
            return application.processIdentifier == pid;
        });
    };
    // Each shell sleeps and then execs a long-running interpreter with the marker as its own
    // argument. Before the exec the marker sits only inside the -c script text, so neither process
    // is listed yet. Early execs at 0.3 s, while still young; late execs at 2.5 s, well past
    // renewing's 300 ms lifetime.
    const std::string python = "import time; time.sleep(600)";
    testing::ChildProcess early(
        {"/bin/sh", "-c", "sleep 0.3; exec python3 -c '" + python + "' " + marker});
    testing::ChildProcess late(
        {"/bin/sh", "-c", "sleep 2.5; exec python3 -c '" + python + "' " + marker});
    EXPECT_FALSE(listed(keeping, early.pid()));
    EXPECT_FALSE(listed(renewing, late.pid()));
    // keeping can see early only through its check of young processes whose file changed; renewing
    // sees late through its 300 ms renewal.
    EXPECT_TRUE(eventually([&] { return listed(keeping, early.pid()); }));
    EXPECT_TRUE(eventually([&] { return listed(renewing, late.pid()); }));

    const auto application = keeping.runningApplicationWithProcessIdentifier(early.pid());
    ASSERT_TRUE(application);
    ASSERT_TRUE(keeping.forceTerminate(*application));
    // wait() reaps the child, so the pid no longer exists and the listing must drop it.
    early.wait();
    EXPECT_FALSE(listed(keeping, early.pid())) << "an ended process leaves the listing";
}

// Sets only the pid and the bundle identifier. The bare application(10) calls below show that
// FakeWorkspace matches by pid.
RunningApplication application(pid_t pid, std::string bundleIdentifier = "") {
    RunningApplication result;
    result.processIdentifier = pid;
    result.bundleIdentifier = std::move(bundleIdentifier);
    return result;
}

TEST(FakeWorkspaceTest, RecordsRequestsAndQuitsAsConfigured) {
    FakeWorkspace workspace;
    workspace.launch(application(10, "com.google.Chrome"));
    // With quitting on terminate turned off, terminate is recorded and succeeds, but the
    // application stays until forceTerminate ends it.
    workspace.setQuitsOnTerminate(false);
    EXPECT_TRUE(workspace.terminate(*workspace.runningApplicationWithProcessIdentifier(10)));
    EXPECT_FALSE(workspace.isTerminated(application(10)));
    EXPECT_TRUE(workspace.forceTerminate(application(10)));
    EXPECT_TRUE(workspace.isTerminated(application(10)));
    // Activating an ended application fails, but it is still recorded as a request.
    EXPECT_FALSE(workspace.activate(application(10)));
    EXPECT_EQ(workspace.requests(),
              (std::vector<FakeWorkspace::Request>{
                  {"terminate", 10}, {"forceTerminate", 10}, {"activate", 10}}));
}

// ---- Chrome location and rule ----

TEST(ChromeLocationTest, EnvironmentOverridesTheSearch) {
    // A set QUILLARO_CHROME_EXECUTABLE is returned as given, even when no file exists there. An
    // empty value falls back to the search, which must find one of three known program names.
    EXPECT_EQ(locateChromeExecutable({{"QUILLARO_CHROME_EXECUTABLE", "/opt/my/chrome"}}),
              "/opt/my/chrome");
    const auto found = locateChromeExecutable({{"QUILLARO_CHROME_EXECUTABLE", ""}});
    EXPECT_TRUE(found.filename() == "google-chrome-stable" || found.filename() == "google-chrome" ||
                found.filename() == "chromium")
        << found;
}

TEST(ChromeLocationTest, ResolvesLinksAndWrapperScripts) {
    testing::TemporaryDirectory folder;
    // A real executable copied into a lib folder, a shell wrapper in bin that execs it through
    // variables, and a link to the wrapper.
    const auto program = folder / "lib" / "browser" / "browser";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/bin/true", program);
    writeExecutable(folder / "bin" / "browser",
                    "#!/bin/sh\nAPPNAME=browser\nLIBDIR=\"" + (folder / "lib").string() +
                        "/$APPNAME\"\nGDB=/usr/bin/gdb\nif [ -n \"$DEBUG\" ]; then\n"
                        "  exec $GDB --args $LIBDIR/$APPNAME \"$@\"\nelse\n"
                        "  exec $LIBDIR/$APPNAME --flag \"$@\"\nfi\n");
    std::filesystem::create_symlink(folder / "bin" / "browser", folder / "link");

    // The link leads to the script, and the script's exec line leads to the program, giving two
    // files with the script first. /usr/bin/gdb is not among them, so the debug branch is not
    // taken.
    const auto files = resolveExecutableFiles(folder / "link");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], std::filesystem::canonical(folder / "bin" / "browser"));
    EXPECT_EQ(files[1], std::filesystem::canonical(program));
    // A plain program resolves to itself alone, and a missing path gives an empty list.
    EXPECT_EQ(resolveExecutableFiles(program), std::vector{std::filesystem::canonical(program)});
    EXPECT_TRUE(resolveExecutableFiles(folder / "missing").empty());

    // Where a distribution ships a bin wrapper over a lib program, that program must be among the
    // results. Elsewhere this part is skipped.
    if (std::filesystem::exists("/usr/bin/chromium") &&
        std::filesystem::exists("/usr/lib/chromium/chromium")) {
        const auto debian = resolveExecutableFiles("/usr/bin/chromium");
        EXPECT_NE(std::find(debian.begin(), debian.end(), "/usr/lib/chromium/chromium"),
                  debian.end());
    }
}

TEST(ChromeApplicationRecognizerTest, BrowserProcessOnlyNotItsHelpers) {
    testing::TemporaryDirectory folder;
    const auto program = folder / "chrome";
    std::filesystem::copy_file("/bin/true", program);
    // Built from the program path; a process counts when it runs that program and is no helper.
    ChromeApplicationRecognizer recognizer(program);
    const auto process = [&](std::filesystem::path executable, std::vector<std::string> arguments) {
        ProcessInfo info;
        info.pid = 42;
        info.executablePath = std::move(executable);
        info.arguments = std::move(arguments);
        return info;
    };
    const auto browser =
        recognizer.recognize(process(program, {program.string(), "--user-data-dir=/p"}));
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->bundleIdentifier, "com.google.Chrome");
    EXPECT_EQ(browser->localizedName, "Google Chrome");
    // A helper with --type= runs the same program but is not the application. runsChromeExecutable
    // still says yes to it, even with an unrelated first argument.
    EXPECT_FALSE(recognizer.recognize(process(program, {program.string(), "--type=renderer"})));
    EXPECT_TRUE(recognizer.runsChromeExecutable(process(program, {"x", "--type=renderer"})));
    // Another executable is refused even with the browser's switches, and an empty executable path
    // never matches.
    EXPECT_FALSE(recognizer.recognize(process("/bin/sh", {"/bin/sh", "--user-data-dir=/p"})));
    EXPECT_FALSE(recognizer.recognize(process("", {program.string()})));
}

TEST(ChromeApplicationRecognizerTest, HelpersAreToldApartInBothFormsOfTheirCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        bool helper;
    };
    // --type= counts either as an argument of its own or as a word in the single-string form.
    // Inside a path or inside the text of another argument it is no switch, and an empty list is
    // no helper.
    const Case cases[] = {
        {{"/usr/lib/chromium/chromium", "--type=renderer", "--lang=en-US"}, true},
        // Chromium rewrites its helpers' command lines into one string.
        {{"/usr/lib/chromium/chromium --type=zygote --no-zygote-sandbox"}, true},
        {{"/usr/lib/chromium/chromium --headless=new --type=utility --x"}, true},
        {{"/usr/lib/chromium/chromium", "--user-data-dir=/p", "about:blank"}, false},
        {{"/usr/lib/chromium/chromium"}, false},
        {{"/opt/--type=x/chromium"}, false},
        // An argument of the browser that merely holds the text is no helper switch.
        {{"/usr/lib/chromium/chromium", "https://example.org/?q= --type=renderer"}, false},
        {{}, false},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(isChromeHelperCommandLine(each.arguments), each.helper)
            << joinedCommandLine(each.arguments);
    }
    // A helper is not the Chrome application, in either form; the browser process is, also
    // through a hard link to its program.
    testing::TemporaryDirectory folder;
    const auto program = folder / "chrome";
    std::filesystem::copy_file("/bin/true", program);
    // A hard link has another path but the same file, so recognition cannot rest on the path
    // alone.
    std::filesystem::create_hard_link(program, folder / "linked");
    ChromeApplicationRecognizer recognizer(program);
    ProcessInfo process;
    process.executablePath = folder / "linked";
    // Only the identity and the arguments tell the two cases apart, since the executable path is
    // the link in both.
    process.executableIdentity = fileIdentity(folder / "linked");
    process.arguments = {program.string() + " --type=renderer --lang=en-US"};
    EXPECT_FALSE(recognizer.recognize(process));
    process.arguments = {program.string(), "--user-data-dir=/p"};
    EXPECT_TRUE(recognizer.recognize(process));
}

TEST(ProcessTableTest, TheLoadersProgramIsItsFirstArgumentThatIsNoOption) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> program;
    };
    // The program is the first argument that is no option. Options that take a value
    // (--library-path, --argv0, --preload, --audit) also skip that value, while --inhibit-cache
    // takes none. -- ends the options, and --list or a bare loader names no program.
    const Case cases[] = {
        {{"/lib64/ld-linux-x86-64.so.2", "/opt/app", "--flag"}, "/opt/app"},
        {{"ld.so", "--library-path", "/lib", "--argv0", "x", "--inhibit-cache", "./app"}, "./app"},
        {{"ld.so", "--preload", "/lib/a.so", "--", "app"}, "app"},
        {{"ld.so", "--list"}, std::nullopt},
        {{"ld.so"}, std::nullopt},
        {{"ld.so", "--audit", "/x.so"}, std::nullopt},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(loaderProgramArgument(each.arguments), each.program)
            << joinedCommandLine(each.arguments);
    }
    // The loader's own file names count, but /usr/bin/ld does not.
    EXPECT_TRUE(isDynamicLoader("/lib64/ld-linux-x86-64.so.2"));
    EXPECT_TRUE(isDynamicLoader("/lib/ld-linux-aarch64.so.1"));
    EXPECT_FALSE(isDynamicLoader("/usr/bin/ld"));

    // A real process started through the loader: its program's identity, also from a relative
    // path taken from its working directory.
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    // Skipped on machines without the loader at this path.
    if (!std::filesystem::exists(loader)) GTEST_SKIP() << "no " << loader << " here";
    testing::TemporaryDirectory folder;
    std::filesystem::copy_file("/bin/sleep", folder / "sleeper");
    testing::ChildProcess absolute({loader, (folder / "sleeper").string(), "600"});
    // This child changes into the folder first, so ./sleeper must be resolved against the
    // process's working directory.
    testing::ChildProcess relative(
        {"/bin/sh", "-c", "cd \"$0\" && exec " + loader + " ./sleeper 600", folder.path()});
    for (pid_t pid : {absolute.pid(), relative.pid()}) {
        std::optional<ProcessInfo> info;
        // Polled until the process shows a loaded program, which needs its arguments and working
        // directory.
        ASSERT_TRUE(eventually([&] {
            info = readProcessInfo(pid);
            return info && info->loadedProgramIdentity;
        }));
        EXPECT_EQ(info->loadedProgramIdentity, fileIdentity(folder / "sleeper"));
        // The executable stays the loader, while loadedProgramIdentity names the copied sleeper.
        EXPECT_EQ(info->executableIdentity, fileIdentity(loader));
    }
    // A process started the usual way has no loaded program, and its executable identity matches
    // /proc/self/exe.
    const auto plain = readProcessInfo(::getpid());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->loadedProgramIdentity);
    EXPECT_EQ(plain->executableIdentity, fileIdentity("/proc/self/exe"));
}

TEST(FakeProcessLauncherTest, LaunchesRecordsSignalsAndEnds) {
    // Every process made by this launcher reports the pid given here, 500.
    FakeProcessLauncher launcher(500);
    auto process =
        std::dynamic_pointer_cast<FakeLaunchedProcess>(launcher.makeProcess("/c", {"a"}));
    int handled = 0;
    process->setTerminationHandler([&](const std::shared_ptr<LaunchedProcess>&) { ++handled; });
    ASSERT_EQ(process->launch(), std::nullopt);
    EXPECT_EQ(process->processIdentifier(), 500);
    // Only the first exit counts: status 143 stays, the handler runs once, and the interrupt sent
    // after the end is not recorded.
    process->terminate();
    process->exit(143);
    process->exit(0);
    process->interrupt();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(process->terminationStatus(), 143);
    EXPECT_EQ(process->signals(), std::vector<std::string>{"terminate"});
    // A set launch error is returned by launch() of a process made after it is set.
    launcher.setLaunchError("denied");
    EXPECT_EQ(launcher.makeProcess("/c", {})->launch(), "denied");
}

}  // namespace
}  // namespace quillaro::platform
