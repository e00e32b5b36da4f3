#include "QuillaroBlockerCore/ToolProcessSignaller.hpp"

#include <csignal>
#include <string>

namespace quillaro::helper {
namespace {

constexpr const char* signalTool = "/bin/kill";

}  // namespace

ToolProcessSignaller::ToolProcessSignaller(std::shared_ptr<support::ToolRunner> runner)
    : runner_(runner ? std::move(runner) : std::make_shared<support::SystemToolRunner>()) {}

void ToolProcessSignaller::signal(const RunningProcess& process, int signalNumber) {
    const char* name = signalNumber == SIGKILL ? "-KILL" : "-TERM";
    try {
        runner_->run(signalTool, {name, std::to_string(process.pid)});
    } catch (...) {
        // A process that is already gone, or may not be signalled, is no failure.
    }
}

std::optional<bool> ToolProcessSignaller::hasEnded(const RunningProcess&) { return std::nullopt; }

}  // namespace quillaro::helper
