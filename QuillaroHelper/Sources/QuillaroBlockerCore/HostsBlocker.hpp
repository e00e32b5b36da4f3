#pragma once

// Removes a legacy hosts block: the marked run of entries that earlier versions added to the
// hosts file, or the saved copy of the hosts file that they made. Runs on the caller's thread.

#include <memory>
#include <string>
#include <string_view>

#include "QuillaroBlockerCore/HelperFileSystem.hpp"
#include "QuillaroBlockerCore/HelperPaths.hpp"

namespace quillaro::helper {

class HostsBlocker {
  public:
    static constexpr std::string_view defaultBeginMarker = "# BEGIN QUILLARO BLOCK";
    static constexpr std::string_view defaultEndMarker = "# END QUILLARO BLOCK";

    HostsBlocker(HelperPaths paths, std::shared_ptr<HelperFileSystem> fileManager);

    // Moves the hosts backup over the hosts file by one rename when a backup exists; otherwise
    // rewrites the hosts file (or the default text when it is missing) without any complete
    // block. The hosts file is handled as bytes and keeps its mode (a new one gets 0644).
    // Throws the file system's errors.
    void restore() const;

    // The text with every complete block removed, together with at most one line break on each
    // side of it. Works on bytes; text that is not UTF-8 passes through unchanged.
    std::string stripBlock(std::string_view text) const;

    const std::string& beginMarker() const { return beginMarker_; }
    const std::string& endMarker() const { return endMarker_; }

  private:
    HelperPaths paths_;
    std::shared_ptr<HelperFileSystem> fileManager_;
    std::string beginMarker_;
    std::string endMarker_;
};

}  // namespace quillaro::helper
