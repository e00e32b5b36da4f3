/*
 * Wraps another ProcessSignaller so that each signal is first written to the log sink as one line
 * and then handed to the wrapped signaller. hasEnded is passed through without logging. describe()
 * builds the line from the listing's row. circumstancesOf() reads /proc for the parent's program
 * and the tracer at the moment of signalling. Logging comes before forwarding, so those reads
 * happen while the process has not yet been signalled.
 */
#include "QuillaroBlockerCore/LoggingProcessSignaller.hpp"

#include <signal.h>

#include <filesystem>
#include <utility>

#include "QuillaroBlockerCore/ControlledBrowserExemption.hpp"

namespace quillaro::helper {

LoggingProcessSignaller::LoggingProcessSignaller(std::shared_ptr<ProcessSignaller> signaller,
                                                 LogSink logSink)
    : signaller_(std::move(signaller)), logSink_(std::move(logSink)) {}

std::string LoggingProcessSignaller::describe(const RunningProcess& process, int signalNumber,
                                              const std::string& circumstances) {
    // Only SIGKILL reads "Killing"; every other signal number, SIGTERM included, reads "Stopping".
    std::string line = signalNumber == SIGKILL ? "Killing" : "Stopping";
    line += " process " + std::to_string(process.pid) + " (parent " + std::to_string(process.ppid) +
            ", user " +
            (process.realUserID ? std::to_string(*process.realUserID) : std::string("unknown"));
    if (!process.forkAncestors.empty()) {
        line += ", forked from";
        for (std::size_t index = 0; index < process.forkAncestors.size(); ++index) {
            line += (index == 0 ? " " : " < ") + std::to_string(process.forkAncestors[index]);
        }
        // Ancestors {812, 1} give ", forked from 812 < 1, an unchanged fork of " followed by
        // unchangedForkAncestors.
        line += ", an unchanged fork of " + std::to_string(process.unchangedForkAncestors);
    }
    // `circumstances` lands inside the parentheses before ", program", so it must be empty or
    // begin with ", ".
    line += circumstances + ", program \"" + process.executable + "\"): " + process.command;
    if (process.commandTruncated) line += "...";
    return line;
}

void LoggingProcessSignaller::signal(const RunningProcess& process, int signalNumber) {
    // An empty sink only skips the log; the signal is still forwarded.
    if (logSink_) logSink_(describe(process, signalNumber, circumstancesOf(process)));
    signaller_->signal(process, signalNumber);
}

std::string LoggingProcessSignaller::circumstancesOf(const RunningProcess& process) {
    // What decides whether a process is spared with a controlled browser, read now: its
    // parent's program, and the debugger attached to it.
    std::string circumstances;
    std::error_code error;
    const auto parentProgram =
        std::filesystem::read_symlink("/proc/" + std::to_string(process.ppid) + "/exe", error);
    if (!error) circumstances += ", parent's program \"" + parentProgram.string() + "\"";
    const std::optional<std::int32_t> tracer = tracerProcessID("/proc", process.pid);
    // No answer adds "debugger unknown"; a tracer id of 0 adds nothing.
    if (!tracer) {
        circumstances += ", debugger unknown";
    } else if (*tracer != 0) {
        circumstances += ", debugger " + std::to_string(*tracer);
    }
    return circumstances;
}

std::optional<bool> LoggingProcessSignaller::hasEnded(const RunningProcess& process) {
    return signaller_->hasEnded(process);
}

}  // namespace quillaro::helper
