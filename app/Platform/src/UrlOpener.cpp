/*
 * Opens a URL with xdg-open, but only after xdg-mime has named a default handler for its scheme.
 * openURL extracts the scheme, runs the handler query through the tool runner, and passes the
 * address to a launch function, which is launchDetached unless another is supplied. launchDetached
 * spawns the opener in a new session with its standard streams on /dev/null. It then waits a
 * bounded time for the opener to exit.
 */
#include "quillaro/platform/UrlOpener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace quillaro::platform {
namespace {

// How long launchDetached waits for the opener to exit before it treats a process that is still
// running as a successful open.
constexpr std::chrono::milliseconds kLaunchPatience{5000};
constexpr std::chrono::milliseconds kExitPoll{20};

}  // namespace

XdgUrlOpener::XdgUrlOpener(support::ToolRunner& runner, Launch launch, std::string xdgOpenPath,
                           std::string xdgMimePath)
    : runner_(runner),
      launch_(launch ? std::move(launch)
                     : Launch([](const std::string& program, const std::string& address) {
                           // An empty launch function is replaced by launchDetached with the
                           // default patience.
                           return launchDetached(program, address, kLaunchPatience);
                       })),
      xdgOpenPath_(std::move(xdgOpenPath)),
      xdgMimePath_(std::move(xdgMimePath)) {}

std::string XdgUrlOpener::schemeOf(const std::string& address) {
    const auto colon = address.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t index = 0; index < colon; ++index) {
        const auto c = static_cast<unsigned char>(address[index]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool allowed =
            letter || (index > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!allowed) return {};
        scheme.push_back(static_cast<char>(std::tolower(c)));
    }
    return scheme;
}

bool XdgUrlOpener::openURL(const std::string& address) {
    const std::string scheme = schemeOf(address);
    if (scheme.empty()) return false;
    // Ask the desktop for the handler first: without one, nothing opens.
    auto handler = runner_.run(xdgMimePath_, {"query", "default", "x-scheme-handler/" + scheme});
    // A handler query that could not start, or that exited with a nonzero status, counts as no
    // handler.
    if (!handler.launched || handler.exitStatus != 0) return false;
    bool named = false;
    // Output made only of whitespace means xdg-mime named no handler.
    for (char c : handler.output) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            named = true;
            break;
        }
    }
    if (!named || !launch_) return false;
    return launch_(xdgOpenPath_, address);
}

bool XdgUrlOpener::launchDetached(const std::string& xdgOpenPath, const std::string& address,
                                  std::chrono::milliseconds patience) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard streams are pointed at /dev/null so that it neither reads from nor
    // writes to this process's streams.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    // SIGPIPE is reset to its default action and the signal mask is emptied, so the child does not
    // inherit ignored or blocked signals. SETSID puts the child in a session of its own.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &emptyMask);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

    // posix_spawn takes non-const char pointers, so both strings are copied into locals that
    // outlive the call.
    std::string program = xdgOpenPath;
    std::string argument = address;
    std::vector<char*> argv = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawnError =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) return false;

    // The exit is polled every kExitPoll. An exit within the patience returns whether the status
    // was 0. An EINTR retries the poll, and any other wait error is a failure.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (waited < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kExitPoll);
    }
    // Still running: the handler stays in the foreground. It opened; reap it when it ends.
    std::thread([pid] {
        int status = 0;
        // A blocking wait that retries on EINTR, so the finished child is collected.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace quillaro::platform
