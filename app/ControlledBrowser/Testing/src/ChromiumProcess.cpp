#include "quillaro/app/testing/ChromiumProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "quillaro/app/testing/Polling.hpp"

extern char** environ;

namespace quillaro::app::browsertest {
namespace {

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string trimmed(std::string text) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

}  // namespace

std::string ChromiumProcess::executablePath() {
    const char* configured = std::getenv("QUILLARO_CHROMIUM");
    return configured && *configured ? configured : "/usr/bin/chromium";
}

ChromiumProcess::ChromiumProcess(std::filesystem::path profileFolder, std::string hostResolverRules,
                                 std::vector<std::string> extraArguments)
    : profileFolder_(std::move(profileFolder)) {
    const std::filesystem::path userData = profileFolder_ / "user-data";
    const std::filesystem::path home = profileFolder_ / "home";
    std::filesystem::create_directories(userData);
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / ".cache");
    // Chromium puts its singleton socket folder (and, with --disable-dev-shm-usage, its shared
    // memory files) in TMPDIR and removes them only on a clean exit; the browser is killed, so
    // they go into the profile folder, which the caller removes. A unix socket path is at most
    // 107 bytes, so a profile folder too deep for that keeps the inherited TMPDIR.
    const std::filesystem::path temporary = profileFolder_ / "tmp";
    const bool ownTemporary =
        temporary.string().size() +
            std::string_view("/org.chromium.Chromium.XXXXXX/SingletonSocket").size() <
        100;
    if (ownTemporary) std::filesystem::create_directories(temporary);
    logPath_ = profileFolder_ / "chromium.log";

    std::vector<std::string> arguments = {
        executablePath(),
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-breakpad",
        "--disable-dev-shm-usage",
        "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter,"
        "OptimizationHints,Translate",
        "--password-store=basic",
        "--use-mock-keychain",
        "--user-data-dir=" + userData.string(),
        "--remote-debugging-address=127.0.0.1",
        "--remote-debugging-port=0",
        "--host-resolver-rules=" + hostResolverRules,
    };
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    arguments.push_back("about:blank");

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("HOME=") || text.starts_with("XDG_CONFIG_HOME=") ||
            text.starts_with("XDG_CACHE_HOME=") || (ownTemporary && text.starts_with("TMPDIR="))) {
            continue;
        }
        environment.emplace_back(text);
    }
    if (ownTemporary) environment.push_back("TMPDIR=" + temporary.string());
    environment.push_back("HOME=" + home.string());
    environment.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    environment.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());

    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Everything the child needs is prepared before the fork: between fork and exec it only
    // makes async-signal-safe calls. The browser gets a process group of its own (killed as a
    // whole) and is killed by the kernel should the thread that started it die first.
    const int logFile = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFile < 0) throw std::runtime_error("cannot create " + logPath_.string());
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(logFile, STDOUT_FILENO);
        ::dup2(logFile, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(logFile);
    if (pid_ < 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(forkError));
    }
    ::setpgid(pid_, pid_);  // also from here, so the group exists before anyone signals it
}

ChromiumProcess::~ChromiumProcess() {
    if (pid_ <= 0) return;
    // The browser and every helper process it started share the group; kill them all.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::kill(-pid_, SIGKILL);  // anything the group started while the browser was dying
}

bool ChromiumProcess::hasExited() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

std::string ChromiumProcess::waitForDevToolsURL(std::chrono::milliseconds timeout) {
    const std::filesystem::path portFile = profileFolder_ / "user-data" / "DevToolsActivePort";
    std::string url;
    const bool found = pollUntil(
        [&] {
            std::istringstream lines(readWholeFile(portFile));
            std::string port;
            std::string path;
            std::getline(lines, port);
            std::getline(lines, path);
            port = trimmed(port);
            path = trimmed(path);
            // The file may be read while Chromium is still writing it: only a whole endpoint
            // path (the prefix and a 36-character id) counts.
            constexpr std::string_view kBrowserPath = "/devtools/browser/";
            if (!port.empty() && path.starts_with(kBrowserPath) &&
                path.size() >= kBrowserPath.size() + 36) {
                url = "ws://127.0.0.1:" + port + path;
                return true;
            }
            return hasExited();
        },
        timeout, std::chrono::milliseconds(20));
    if (!found || url.empty()) {
        throw std::runtime_error("Chromium did not publish its DevTools endpoint; log:\n" +
                                 logTail());
    }
    return url;
}

std::string ChromiumProcess::logTail() const {
    const std::string log = readWholeFile(logPath_);
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace quillaro::app::browsertest
