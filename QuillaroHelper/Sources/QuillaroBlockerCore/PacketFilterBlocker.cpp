#include "QuillaroBlockerCore/PacketFilterBlocker.hpp"

#include <utility>

#include "QuillaroBlockerCore/HelperToolRunning.hpp"
#include "QuillaroBlockerCore/LegacyFileText.hpp"

namespace quillaro::helper {

PacketFilterBlocker::PacketFilterBlocker(HelperPaths paths,
                                         std::shared_ptr<HelperFileSystem> fileManager,
                                         std::shared_ptr<support::ToolRunner> toolRunner)
    : paths_(std::move(paths)),
      anchorName_(defaultAnchorName),
      fileManager_(std::move(fileManager)),
      toolRunner_(std::move(toolRunner)) {}

void PacketFilterBlocker::restore(bool force) const {
    // 1. Empty the anchor's rules; an anchor file that is missing or already empty is left.
    const auto& anchorPath = paths_.pfAnchorPath();
    if (fileManager_->fileExists(anchorPath) && !fileManager_->readFile(anchorPath).empty()) {
        fileManager_->writeFileAtomically(anchorPath, "", fileManager_->permissions(anchorPath));
    }

    // 2. Drop the anchor lines from pf.conf.
    const bool anchorLinesRemoved = removePFConfAnchor();

    // 3. Dry run leaves the running packet filter and the token alone.
    if (paths_.dryRun()) return;

    // 4. Release the enable reference only when a legacy block holds one: a packet filter that
    //    this system never enabled is not switched off.
    const auto& tokenPath = paths_.pfTokenPath();
    const bool tokenStored = fileManager_->fileExists(tokenPath);
    if (!anchorLinesRemoved && !tokenStored) return;

    std::string token;
    if (tokenStored) {
        try {
            token = legacy_text::trimWhiteSpace(fileManager_->readFile(tokenPath));
        } catch (const std::exception&) {
            token.clear();
        }
    }

    // 5. "-X" releases exactly the reference the token names; "-d" disables outright.
    std::vector<std::string> arguments;
    if (token.empty() || force) {
        arguments = {"-d"};
    } else {
        arguments = {"-X", token};
    }
    if (fileManager_->fileExists(paths_.pfConfPath())) {
        arguments.push_back("-f");
        arguments.push_back(paths_.pfConfPath().string());
    }
    run(std::string(pfctlPath), arguments, /*allowFailure=*/true);

    // 6. The token is spent.
    if (tokenStored) fileManager_->removeFile(tokenPath);
}

bool PacketFilterBlocker::removePFConfAnchor() const {
    const auto& confPath = paths_.pfConfPath();
    if (!fileManager_->fileExists(confPath)) return false;  // never create a configuration

    const std::string text = fileManager_->readFile(confPath);
    bool removed = false;
    std::string kept;
    for (std::string_view line : legacy_text::splitAtEachLineBreakCharacter(text)) {
        if (line.find(anchorName_) != std::string_view::npos) {
            removed = true;
            continue;
        }
        kept.append(line);
        kept.push_back('\n');
    }
    if (!removed) return false;

    std::string rewritten(legacy_text::trimWhiteSpace(kept));
    rewritten.push_back('\n');
    fileManager_->writeFileAtomically(confPath, rewritten, fileManager_->permissions(confPath));
    return true;
}

std::string PacketFilterBlocker::run(const std::string& executable,
                                     const std::vector<std::string>& arguments,
                                     bool allowFailure) const {
    return runHelperTool(*toolRunner_, executable, arguments, allowFailure);
}

}  // namespace quillaro::helper
