// QuillaroHelper: the root launch daemon (`watch`) and the one-shot command-line tool.
// This is the one place that wires the program: real file system, real tool runner, the
// process listing read from /proc (ps where /proc cannot be opened), signals through process
// descriptors, and for the daemon the wake-ups by the kernel's events.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/ApplicationBlocker.hpp"
#include "QuillaroBlockerCore/BlockedApplicationNotifier.hpp"
#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/DaemonLoop.hpp"
#include "QuillaroBlockerCore/HelperCommandLine.hpp"
#include "QuillaroBlockerCore/HelperPaths.hpp"
#include "QuillaroBlockerCore/KernelEventWakeSource.hpp"
#include "QuillaroBlockerCore/LocalHelperFileSystem.hpp"
#include "QuillaroBlockerCore/LoggingProcessSignaller.hpp"
#include "QuillaroBlockerCore/PidfdProcessSignaller.hpp"
#include "QuillaroBlockerCore/ProcProcessTable.hpp"
#include "quillaro/support/FirstOrdinaryUserID.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace {

void writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillaro::helper;

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const HelperPaths::Environment environment = HelperPaths::processEnvironment();
    const HelperPaths paths = HelperPaths::fromEnvironment(environment);
#ifdef __APPLE__
    constexpr std::uint32_t firstOrdinaryUserID = 501;
#else
    constexpr std::uint32_t firstOrdinaryUserID = defaultFirstOrdinaryUserID;
#endif
    const bool runsAsDaemon = !arguments.empty() && arguments.front() == "watch";

    std::shared_ptr<ProcProcessTable> processTable;
    try {
        ProcProcessTable::Options options;
        options.useProcessEvents = runsAsDaemon;
        processTable = std::make_shared<ProcProcessTable>(options);
    } catch (const std::exception&) {
        processTable = nullptr;  // no /proc here: the blocker lists with ps
    }
    RunningProcessesProvider provider;
    if (processTable) provider = [processTable] { return processTable->snapshot(); };
    // Termination signals only processes of ordinary users, from this account on.
    auto applicationBlocker = std::make_shared<ApplicationBlocker>(
        paths, std::move(provider), /*signalRunner=*/nullptr,
        /*sleeper=*/ApplicationBlocker::Sleeper{}, /*ownProcessId=*/0,
        quillaro::support::firstOrdinaryUserIDFromEnvironment(environment, firstOrdinaryUserID),
        // The daemon names every process it stops in its log.
        runsAsDaemon ? std::shared_ptr<ProcessSignaller>(std::make_shared<LoggingProcessSignaller>(
                           std::make_shared<PidfdProcessSignaller>(), &DaemonLoop::writeLogLine))
                     : std::make_shared<PidfdProcessSignaller>(),
        // The programs the controlled-browser exemption trusts, from the service's settings.
        BrowserTrustSettings::fromEnvironment(environment));
    std::shared_ptr<DaemonWakeSource> wakeSource;
    if (runsAsDaemon) {
        wakeSource =
            std::make_shared<KernelEventWakeSource>(paths.commandDirectory(), processTable);
    }

    // The notifier looks for the running application in the same table (the start of each
    // command line), never through a ps listing of every command line in full.
    std::shared_ptr<HelperBlockedApplicationNotifier> notifier;
    if (processTable && !paths.dryRun()) {
        notifier = std::make_shared<ConsoleUserBlockedApplicationNotifier>(
            &ConsoleUserBlockedApplicationNotifier::run, [processTable] {
                std::vector<std::string> commands;
                for (auto& process : processTable->snapshot()) {
                    commands.push_back(std::move(process.command));
                }
                return commands;
            });
    }
    BlockerService service(paths, std::make_shared<LocalHelperFileSystem>(), applicationBlocker,
                           notifier,
                           /*notificationCooldown=*/30, /*dateProvider=*/{},
                           std::make_shared<quillaro::support::SystemToolRunner>(), /*logSink=*/{},
                           wakeSource);

    const HelperCommandLineOutcome outcome = runHelperCommandLine(service, arguments);
    if (outcome.exitStatus == 0) {
        // The JSON, then the line feed as a second write.
        const std::string_view output = outcome.standardOutput;
        writeAll(STDOUT_FILENO, output.substr(0, output.size() - 1));
        writeAll(STDOUT_FILENO, "\n");
    } else {
        writeAll(STDERR_FILENO, outcome.standardError);
    }
    return outcome.exitStatus;
}
