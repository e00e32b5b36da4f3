#pragma once

#include <filesystem>
#include <string>

#include "quillaro/platform/LaunchDaemonQuery.hpp"
#include "quillaro/platform/ServiceManager.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::platform {

// The launch-daemon query on this machine. With systemd: "systemctl is-active --quiet
// <label>.service" and its exit status. Without: 0 when a process whose whole command line is
// "<helper executable> watch" runs (the daemon the installer started detached), else 3 (what
// systemd answers for a unit that is not active). Holds a reference to `runner`, which must
// outlive it.
class LocalLaunchDaemonQuery final : public LaunchDaemonQuery {
  public:
    // `helperExecutablePath`: the installed helper, whose `watch` process is the daemon.
    // `processRoot`: where running processes are listed ("/proc").
    LocalLaunchDaemonQuery(support::ToolRunner& runner, ServiceManagerKind kind,
                           std::string helperExecutablePath,
                           std::filesystem::path processRoot = "/proc");

    int serviceStatus(const std::string& label) override;

    static constexpr int kNotRunningStatus = 3;

  private:
    support::ToolRunner& runner_;
    ServiceManagerKind kind_;
    std::string helperExecutablePath_;
    std::filesystem::path processRoot_;
};

}  // namespace quillaro::platform
