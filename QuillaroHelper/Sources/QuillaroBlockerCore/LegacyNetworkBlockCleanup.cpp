/*
 * Builds the three blockers over the same paths and file-system service, with only the
 * packet-filter blocker given the tool runner. restore() runs the blockers in order; a throw from
 * one skips the rest.
 */
#include "QuillaroBlockerCore/LegacyNetworkBlockCleanup.hpp"

namespace quillaro::helper {

LegacyNetworkBlockCleanup::LegacyNetworkBlockCleanup(
    const HelperPaths& paths, std::shared_ptr<HelperFileSystem> fileManager,
    std::shared_ptr<support::ToolRunner> toolRunner)
    : hostsBlocker_(paths, fileManager),
      packetFilterBlocker_(paths, fileManager, std::move(toolRunner)),
      wildcardResolverBlocker_(paths, fileManager) {}

void LegacyNetworkBlockCleanup::restore(bool force) const {
    hostsBlocker_.restore();
    packetFilterBlocker_.restore(force);
    wildcardResolverBlocker_.restore();
}

}  // namespace quillaro::helper
