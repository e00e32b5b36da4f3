/*
 * Spawns child processes on Linux with posix_spawn, each one a LinuxLaunchedProcess that the
 * launcher creates with a copy of its options. A caller sets a termination handler and descriptor
 * mappings, then calls launch once. Launch builds argv and an environment, opens /dev/null for
 * stdin, optionally appends stdout and stderr to a file, and gives the child a new session with
 * default signal handling. It then starts a detached waiter thread that collects the exit status
 * under the mutex and runs the handler outside it. Signals go through a pidfd when one could be
 * opened, otherwise through kill.
 */
#include "quillaro/platform/LinuxProcessLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

// The parent's environment, used as the base of the child's.
extern char** environ;

namespace quillaro::platform {
namespace {

// One child process. The waiter thread holds the object until the child has ended, so the exit
// is collected (and the handler run) even when everyone else has let go of it.
class LinuxLaunchedProcess final : public LaunchedProcess,
                                   public std::enable_shared_from_this<LinuxLaunchedProcess> {
  public:
    // Each process keeps its own copy of the launcher's options, so later changes to the launcher
    // do not reach it.
    LinuxLaunchedProcess(std::string launchPath, std::vector<std::string> arguments,
                         LinuxProcessLauncher::Options options)
        : launchPath_(std::move(launchPath)),
          arguments_(std::move(arguments)),
          options_(std::move(options)) {}

    // The waiter thread holds a shared pointer, so destruction, and closing the pidfd, happens
    // only after the waiter has finished.
    ~LinuxLaunchedProcess() override {
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    const std::string& launchPath() const override { return launchPath_; }
    const std::vector<std::string>& arguments() const override { return arguments_; }

    // The waiter takes the handler out exactly once when it collects the exit; a handler set after
    // that point is never called.
    void setTerminationHandler(TerminationHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // Mappings are read only by launch, so ones added after launch have no effect.
    void inheritDescriptor(int parentDescriptor, int childDescriptor) override {
        std::lock_guard lock(mutex_);
        inherited_.emplace_back(parentDescriptor, childDescriptor);
    }

    std::optional<std::string> launch() override {
        std::lock_guard lock(mutex_);
        // A second call fails even if the first spawn itself failed, because attempted_ is set
        // before anything is tried.
        if (attempted_) return std::string("The process was already launched.");
        attempted_ = true;

        // argv[0] is the launch path; argv points into argumentTexts, which must stay alive until
        // posix_spawn returns.
        std::vector<std::string> argumentTexts{launchPath_};
        argumentTexts.insert(argumentTexts.end(), arguments_.begin(), arguments_.end());
        std::vector<char*> argv;
        for (std::string& argument : argumentTexts) argv.push_back(argument.data());
        argv.push_back(nullptr);

        std::vector<std::string> environment;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            // An entry without '=' gives npos, so the whole entry is taken as its name.
            const std::string name(text.substr(0, text.find('=')));
            // Overridden names are dropped here and added once below with the override's value.
            if (!options_.environmentOverrides.contains(name)) environment.emplace_back(text);
        }
        for (const auto& [name, value] : options_.environmentOverrides) {
            environment.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (!options_.outputPath.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options_.outputPath.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
            // stderr is made a copy of the redirected stdout, so both go to the same file.
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        // Descriptors handed to the child: first copied out of the way (close-on-exec, above every
        // target number), so that placing one never overwrites another still to be placed; the
        // copies are gone again once the spawn has returned. Then nothing else the process holds
        // open reaches the child, whatever other code forgot to mark close-on-exec.
        std::vector<int> copies;
        // The floor of STDERR_FILENO keeps the copies above stdin, stdout and stderr. Example:
        // mappings (5→3) and (3→4) give highestTarget 4, so the copies land at 5 or above, say 7
        // and 8. Then dup2 7→3 and 8→4 run; dup2 5→3 done directly would have replaced descriptor
        // 3 before it could be placed on 4.
        int highestTarget = STDERR_FILENO;
        for (const auto& [parent, child] : inherited_)
            highestTarget = std::max(highestTarget, child);
        for (const auto& [parent, child] : inherited_) {
            // The copies are close-on-exec; dup2 onto the target clears that flag for the child's
            // descriptor only.
            const int copy = ::fcntl(parent, F_DUPFD_CLOEXEC, highestTarget + 1);
            // On failure the copies made so far and the file actions are released, and errno's
            // text is returned.
            if (copy < 0) {
                const int error = errno;
                for (int open : copies) ::close(open);
                posix_spawn_file_actions_destroy(&actions);
                return std::string(std::strerror(error));
            }
            copies.push_back(copy);
            posix_spawn_file_actions_adddup2(&actions, copy, child);
        }
        if (!inherited_.empty()) {
            // File actions run in the order added, so this closes the copies and everything above
            // them only after the dup2 steps; without mappings nothing is closed.
            posix_spawn_file_actions_addclosefrom_np(&actions, highestTarget + 1);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        // The child starts with no blocked signals, with every signal at its default action, and
        // in a new session.
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        pid_t pid = 0;
        const int error = ::posix_spawn(&pid, launchPath_.c_str(), &actions, &attributes,
                                        argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        for (int copy : copies) ::close(copy);
        // A failed spawn leaves running_ false and pid_ at 0; attempted_ stays true.
        if (error != 0) return std::string(std::strerror(error));

        pid_ = pid;
        running_ = true;
        // The child is not reaped before our waiter does it, so its pid names it until then.
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // shared_from_this requires the object to be owned by a shared_ptr, as makeProcess
        // provides; the waiter blocks on mutex_ until launch returns.
        std::thread([self = shared_from_this()] { self->waitForExit(); }).detach();
        return std::nullopt;
    }

    pid_t processIdentifier() const override {
        std::lock_guard lock(mutex_);
        return pid_;
    }
    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::optional<int> terminationStatus() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void terminate() override { sendSignal(SIGTERM); }
    void interrupt() override { sendSignal(SIGINT); }

  private:
    void sendSignal(int signalNumber) {
        std::lock_guard lock(mutex_);
        // Nothing is sent before a successful launch or after the exit has been collected.
        if (!running_) return;
        if (pidfd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd_, signalNumber, nullptr, 0);
        } else {
            ::kill(pid_, signalNumber);  // not yet reaped (the mutex is held), so still ours
        }
    }

    void waitForExit() {
        // Wait without collecting first, then collect under the lock: a signal sent meanwhile
        // still reaches this child, never a process that reuses its pid.
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, so its pid cannot be reused while signals may still
        // be sent; EINTR retries.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        int status = 0;
        pid_t result = 0;
        TerminationHandler handler;
        {
            std::lock_guard lock(mutex_);
            do {
                // Reaping happens under the lock, so sendSignal sees either a live unreaped child
                // or running_ false.
                result = ::waitpid(pid_, &status, 0);
            } while (result < 0 && errno == EINTR);
            running_ = false;
            if (result == pid_) {
                // Example: exit(3) gives 3; death by SIGTERM (15) gives 143; any other outcome
                // gives -1.
                status_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                          : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                : -1;
            } else {
                status_ = -1;
            }
            handler.swap(handler_);
        }
        // The handler runs outside the lock, so it may call back into this object.
        if (handler) handler(shared_from_this());
    }

    const std::string launchPath_;
    const std::vector<std::string> arguments_;
    const LinuxProcessLauncher::Options options_;
    mutable std::mutex mutex_;
    TerminationHandler handler_;
    // Descriptor mappings in the order they were added.
    std::vector<std::pair<int, int>> inherited_;  // (ours, the child's)
    bool attempted_ = false;
    bool running_ = false;
    pid_t pid_ = 0;
    // -1 until launch and when pidfd_open fails.
    int pidfd_ = -1;
    std::optional<int> status_;
};

}  // namespace

// Each process receives a copy of this launcher's options.
std::shared_ptr<LaunchedProcess> LinuxProcessLauncher::makeProcess(
    std::string launchPath, std::vector<std::string> arguments) {
    return std::make_shared<LinuxLaunchedProcess>(std::move(launchPath), std::move(arguments),
                                                  options_);
}

}  // namespace quillaro::platform
