#pragma once

#include <string>

namespace quillaro::platform {

// Asks the service manager whether the helper's launch daemon is loaded: what
// "/bin/launchctl print system/<label>" answers on macOS. Blocks for the run time of the query;
// callers run it on the native module's method queue. Implementations are safe on every thread.
class LaunchDaemonQuery {
  public:
    virtual ~LaunchDaemonQuery() = default;
    // The query's exit status for the daemon labelled `label`: 0 when it is loaded, anything else
    // when it is not, -1 when the query could not be run.
    virtual int serviceStatus(const std::string& label) = 0;
};

}  // namespace quillaro::platform
