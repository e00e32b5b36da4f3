#include "QuillaroBlockerCore/LoggingProcessSignaller.hpp"

#include <signal.h>

#include <utility>

namespace quillaro::helper {

LoggingProcessSignaller::LoggingProcessSignaller(std::shared_ptr<ProcessSignaller> signaller,
                                                 LogSink logSink)
    : signaller_(std::move(signaller)), logSink_(std::move(logSink)) {}

std::string LoggingProcessSignaller::describe(const RunningProcess& process, int signalNumber) {
    std::string line = signalNumber == SIGKILL ? "Killing" : "Stopping";
    line += " process " + std::to_string(process.pid) + " (parent " + std::to_string(process.ppid) +
            ", user " +
            (process.realUserID ? std::to_string(*process.realUserID) : std::string("unknown")) +
            ", program \"" + process.executable + "\"): " + process.command;
    if (process.commandTruncated) line += "...";
    return line;
}

void LoggingProcessSignaller::signal(const RunningProcess& process, int signalNumber) {
    if (logSink_) logSink_(describe(process, signalNumber));
    signaller_->signal(process, signalNumber);
}

}  // namespace quillaro::helper
