#pragma once

// Removes legacy per-domain resolver block files and puts back the resolver files they
// replaced. Runs on the caller's thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/HelperFileSystem.hpp"
#include "QuillaroBlockerCore/HelperPaths.hpp"

namespace quillaro::helper {

class WildcardResolverBlocker {
  public:
    static constexpr std::string_view defaultBeginMarker = "# BEGIN QUILLARO RESOLVER BLOCK";
    static constexpr std::string_view defaultEndMarker = "# END QUILLARO RESOLVER BLOCK";

    WildcardResolverBlocker(HelperPaths paths, std::shared_ptr<HelperFileSystem> fileManager);

    // For every domain of the resolver manifest and every marked file of the resolver folder:
    // moves its backup back (one rename), or removes the file when it holds the begin marker.
    // Domains that cannot be file names ("", ".", "..", anything holding "/") are skipped.
    // Then removes the manifest and an empty backup folder. Throws the file system's errors.
    void restore() const;

    const std::string& beginMarker() const { return beginMarker_; }
    const std::string& endMarker() const { return endMarker_; }

    // True when the domain can name a file inside the resolver folder.
    static bool isSafeDomainFileName(std::string_view domain);

  private:
    std::vector<std::string> manifestDomains() const;
    std::vector<std::string> markedResolverDomains() const;
    void removeBackupDirectoryIfEmpty() const;

    HelperPaths paths_;
    std::shared_ptr<HelperFileSystem> fileManager_;
    std::string beginMarker_;
    std::string endMarker_;
};

}  // namespace quillaro::helper
