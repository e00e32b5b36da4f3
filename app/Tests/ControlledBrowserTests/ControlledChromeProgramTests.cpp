// The controlled browser around the life of the program that controls it, with a stand-in
// program (ControlledChromeHost) running the real controller: while a session's Chromium runs,
// another local user finds no DevTools endpoint of it; killing the program ends the browser; a
// new start relaunches it, restoring its tabs, and enforces.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/testing/ControlledChromeHarness.hpp"
#include "quillaro/app/testing/DevToolsObserver.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/app/testing/Polling.hpp"
#include "quillaro/platform/ProcessTable.hpp"
#include "quillaro/support/Uuid.hpp"
#include "quillaro/testing/ChildProcess.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using browsertest::pollUntil;
using Json = nlohmann::json;

constexpr auto kDeadline = 60s;

std::string hostResolverRules(std::uint16_t port) {
    return "MAP blocked.test 127.0.0.1:" + std::to_string(port);
}

// The stand-in program, and the line it prints once its session's start has settled.
struct Host {
    Host(const browsertest::ControlledChromeHarness& harness, const std::string& marker,
         std::uint16_t serverPort, bool observer)
        : process({QUILLARO_CONTROLLED_CHROME_HOST, harness.root().string(), harness.profile(),
                   marker, hostResolverRules(serverPort), observer ? "1" : "0"},
                  options()) {
        std::string buffer;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (buffer.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (process.readStandardOutput(buffer, 1s) ==
                testing::ChildProcess::ReadResult::ended) {
                break;
            }
        }
        ready = Json::parse(buffer.substr(0, buffer.find('\n')), nullptr, false);
    }
    static testing::ChildProcess::Options options() {
        testing::ChildProcess::Options options;
        options.passSanitizerOptions = true;
        options.standardOutput = testing::ChildProcess::Stream::pipe();
        return options;
    }
    testing::ChildProcess process;
    Json ready;
};

// `pid` and every process below it.
std::set<pid_t> processTree(pid_t pid) {
    std::set<pid_t> tree = {pid};
    const auto processes = platform::listProcesses();
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& process : processes) {
            if (tree.contains(process.parentPid) && tree.insert(process.pid).second) grew = true;
        }
    }
    return tree;
}

// The loopback TCP ports on which the processes listen: the listening sockets of
// /proc/net/tcp{,6} bound to 127.0.0.1 or ::1 (or any address), matched to the processes'
// descriptors by inode.
std::set<unsigned> listeningLoopbackPorts(const std::set<pid_t>& pids) {
    std::map<std::string, unsigned> portsByInode;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state != "0A") continue;  // listening
            const std::string address = local.substr(0, local.find(':'));
            const bool loopbackOrAny = address == "0100007F" || address == "00000000" ||
                                       address == "00000000000000000000000001000000" ||
                                       address == "00000000000000000000000000000000";
            if (!loopbackOrAny) continue;
            portsByInode[inode] =
                static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    std::set<unsigned> ports;
    for (pid_t pid : pids) {
        std::error_code error;
        const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(entry->path(), linkError);
            if (linkError || !target.starts_with("socket:[")) continue;
            const auto found = portsByInode.find(target.substr(8, target.size() - 9));
            if (found != portsByInode.end()) ports.insert(found->second);
        }
    }
    return ports;
}

// What an ordinary user (uid 65534) gets from http://127.0.0.1:<port>/json/version.
std::string versionAsAnotherUser(unsigned port) {
    testing::ChildProcess::Options options;
    options.standardOutput = testing::ChildProcess::Stream::pipe();
    options.standardError = testing::ChildProcess::Stream::nullDevice();
    testing::ChildProcess curl(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl",
         "-s", "-m", "5", "http://127.0.0.1:" + std::to_string(port) + "/json/version"},
        options);
    std::string output;
    while (curl.readStandardOutput(output, 10s) == testing::ChildProcess::ReadResult::data) {
    }
    curl.waitForExit(10s);
    return output;
}

bool runs(pid_t pid) {
    const auto info = platform::readProcessInfo(pid);
    return info && !info->arguments.empty();  // a zombie has no arguments
}

TEST(ControlledChromeProgramTest, BrowserAnswersOnlyItsProgramAndEndsWithIt) {
    browsertest::LocalHttpServer server;
    browsertest::ControlledChromeHarness harness(hostResolverRules(server.port()), false);
    const std::string marker = "--quillaro-controlled-session=" + support::makeLowercaseUuid();

    std::optional<Host> first(std::in_place, harness, marker, server.port(), false);
    ASSERT_EQ(first->ready.value("ok", false), true) << first->ready.dump() << harness.logTail();
    const pid_t browser = first->ready.value("pid", 0);
    ASSERT_GT(browser, 0);
    ASSERT_TRUE(pollUntil([&] { return !isFreshChromeProfile(harness.profile()); }, kDeadline));

    // Another local user finds no DevTools endpoint of the session's browser, and the profile
    // names none.
    for (unsigned port : listeningLoopbackPorts(processTree(browser))) {
        EXPECT_EQ(versionAsAnotherUser(port).find("webSocketDebuggerUrl"), std::string::npos)
            << "port " << port;
    }
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(harness.profile()) / "DevToolsActivePort"));

    // Killing the program ends the browser (its pipe closes).
    first->process.signal(SIGKILL);
    first->process.waitForExit(10s);
    const auto killedAt = std::chrono::steady_clock::now();
    // About 0.3 s on an idle machine; a loaded one (the suite runs in parallel with other
    // Chromium tests) has taken over 3 s to shut Chromium down, so the bound is generous.
    const bool ended = pollUntil([&] { return !runs(browser); }, 15s, 10ms);
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killedAt);
    ASSERT_TRUE(ended) << "the browser outlived its program by " << lived.count() << " ms";
    first.reset();

    // A new start relaunches it on the same profile and enforces. (This
    // time with the test-only port, which the scan and another user do find: the probe works.)
    Host second(harness, marker, server.port(), true);
    ASSERT_EQ(second.ready.value("ok", false), true) << second.ready.dump() << harness.logTail();
    const pid_t relaunched = second.ready.value("pid", 0);
    const auto info = platform::readProcessInfo(relaunched);
    ASSERT_TRUE(info);
    // (The program reopens the last session's tabs itself, once it is attached.)
    EXPECT_EQ(std::find(info->arguments.begin(), info->arguments.end(), "--restore-last-session"),
              info->arguments.end());
    const auto ports = listeningLoopbackPorts(processTree(relaunched));
    ASSERT_FALSE(ports.empty());
    bool answered = false;
    for (unsigned port : ports) {
        answered |= versionAsAnotherUser(port).find("webSocketDebuggerUrl") != std::string::npos;
    }
    EXPECT_TRUE(answered) << "the test-only port answers";

    browsertest::DevToolsObserver observer(
        browsertest::ControlledChromeHarness::devToolsURL(harness.profile()));
    const std::string tab = observer.createTarget("http://blocked.test/after-restart");
    EXPECT_TRUE(pollUntil([&] { return observer.targetURL(tab).starts_with(kBlockedPagePrefix); },
                          kDeadline, 20ms))
        << observer.targetURL(tab);
}

}  // namespace
}  // namespace quillaro::app
