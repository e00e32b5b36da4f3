#pragma once

// Removes every legacy system-wide website block: hosts block, packet-filter anchor and
// resolver block files, in that order. Runs on the caller's thread.

#include <memory>

#include "QuillaroBlockerCore/HelperFileSystem.hpp"
#include "QuillaroBlockerCore/HelperPaths.hpp"
#include "QuillaroBlockerCore/HostsBlocker.hpp"
#include "QuillaroBlockerCore/PacketFilterBlocker.hpp"
#include "QuillaroBlockerCore/WildcardResolverBlocker.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::helper {

class LegacyNetworkBlockCleanup {
  public:
    // The three blockers share the paths, the file-system service and the tool runner.
    LegacyNetworkBlockCleanup(const HelperPaths& paths,
                              std::shared_ptr<HelperFileSystem> fileManager,
                              std::shared_ptr<support::ToolRunner> toolRunner);

    // hostsBlocker.restore(), packetFilterBlocker.restore(force), wildcardResolverBlocker
    // .restore(); the first error stops it and is passed on; nothing is rolled back.
    void restore(bool force) const;

    const HostsBlocker& hostsBlocker() const { return hostsBlocker_; }
    const PacketFilterBlocker& packetFilterBlocker() const { return packetFilterBlocker_; }
    const WildcardResolverBlocker& wildcardResolverBlocker() const {
        return wildcardResolverBlocker_;
    }

  private:
    HostsBlocker hostsBlocker_;
    PacketFilterBlocker packetFilterBlocker_;
    WildcardResolverBlocker wildcardResolverBlocker_;
};

}  // namespace quillaro::helper
