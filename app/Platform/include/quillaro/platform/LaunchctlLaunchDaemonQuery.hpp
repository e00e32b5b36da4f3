#pragma once

#include "quillaro/platform/LaunchDaemonQuery.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::platform {

// The macOS query: "/bin/launchctl" with "print" and "system/<label>"; its output is ignored.
// Holds a reference to `runner`, which must outlive it.
class LaunchctlLaunchDaemonQuery final : public LaunchDaemonQuery {
  public:
    explicit LaunchctlLaunchDaemonQuery(support::ToolRunner& runner) : runner_(runner) {}
    int serviceStatus(const std::string& label) override;

  private:
    support::ToolRunner& runner_;
};

}  // namespace quillaro::platform
