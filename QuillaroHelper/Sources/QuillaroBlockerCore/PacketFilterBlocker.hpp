#pragma once

// Removes a legacy packet-filter block: the anchor file's rules, the anchor lines in pf.conf and
// the stored enable token. Runs on the caller's thread; pfctl runs through the given ToolRunner.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/HelperFileSystem.hpp"
#include "QuillaroBlockerCore/HelperPaths.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::helper {

class PacketFilterBlocker {
  public:
    static constexpr std::string_view defaultAnchorName = "at.vorn.quillaro";
    static constexpr std::string_view pfctlPath = "/sbin/pfctl";

    PacketFilterBlocker(HelperPaths paths, std::shared_ptr<HelperFileSystem> fileManager,
                        std::shared_ptr<support::ToolRunner> toolRunner);

    // Releases a legacy block, touching the packet filter only when one is present:
    // 1. a non-empty anchor file is emptied (a missing one is not created);
    // 2. pf.conf loses every line naming the anchor; it is rewritten only when a line went
    //    (bytes preserved otherwise, mode kept; a missing pf.conf is not created);
    // 3. outside dry run, when a line went or a token file exists, pfctl runs: "-X" token when a
    //    token is stored and force is off, else "-d"; then "-f" pf.conf when pf.conf exists.
    //    Its exit status is ignored; a launch failure is thrown. Then the token file goes.
    void restore(bool force) const;

    const std::string& anchorName() const { return anchorName_; }

  private:
    // Rewrites pf.conf without the anchor lines; true when a line was dropped.
    bool removePFConfAnchor() const;
    // Runs the tool; throws when it cannot be launched, or (without allowFailure) when it exits
    // non-zero. Returns its output as UTF-8 (empty when not valid UTF-8).
    std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                    bool allowFailure) const;

    HelperPaths paths_;
    std::string anchorName_;
    std::shared_ptr<HelperFileSystem> fileManager_;
    std::shared_ptr<support::ToolRunner> toolRunner_;
};

}  // namespace quillaro::helper
