/*
 * Undoes the per-domain resolver block files. restore gathers domains from the manifest JSON and
 * from every resolver file holding the begin marker. For each one it renames the backup back or
 * removes the marked file, and then it removes the manifest and an empty backup folder. The
 * helpers that read the manifest and the folder turn read and parse errors into empty lists.
 * Errors of the rename and removal calls reach the caller.
 */
#include "QuillaroBlockerCore/WildcardResolverBlocker.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "quillaro/support/Utf8.hpp"

namespace quillaro::helper {

WildcardResolverBlocker::WildcardResolverBlocker(HelperPaths paths,
                                                 std::shared_ptr<HelperFileSystem> fileManager)
    : paths_(std::move(paths)),
      fileManager_(std::move(fileManager)),
      beginMarker_(defaultBeginMarker),
      endMarker_(defaultEndMarker) {}

bool WildcardResolverBlocker::isSafeDomainFileName(std::string_view domain) {
    return !domain.empty() && domain != "." && domain != ".." &&
           domain.find('/') == std::string_view::npos &&
           domain.find('\0') == std::string_view::npos;
}

void WildcardResolverBlocker::restore() const {
    std::vector<std::string> domains = manifestDomains();
    const std::vector<std::string> marked = markedResolverDomains();
    // After the sort and unique, a domain in both lists is handled once.
    domains.insert(domains.end(), marked.begin(), marked.end());
    std::sort(domains.begin(), domains.end());
    domains.erase(std::unique(domains.begin(), domains.end()), domains.end());

    const auto& resolverDirectory = paths_.resolverDirectory();
    const auto backupDirectory = paths_.resolverBackupDirectory();
    for (const std::string& domain : domains) {
        // A domain names a file inside the resolver folder, never anything outside it.
        if (!isSafeDomainFileName(domain)) continue;
        const auto blockPath = resolverDirectory / domain;
        const auto backupPath = backupDirectory / (domain + ".backup");

        // A backup comes before the marker test: it is renamed over the block file, and the folder
        // is created first in case it is gone.
        if (fileManager_->fileExists(backupPath)) {
            fileManager_->createDirectories(resolverDirectory);
            fileManager_->replaceByRename(backupPath, blockPath);
            continue;
        }

        std::string text;
        try {
            text = fileManager_->readFile(blockPath);
        } catch (const std::exception&) {
            continue;
        }
        if (!support::isValidUtf8(text)) continue;
        // Without a backup, a file is removed only when it is valid UTF-8 holding the begin
        // marker. A resolver file without the marker is left alone.
        if (text.find(beginMarker_) != std::string::npos) fileManager_->removeFile(blockPath);
    }

    const auto manifestPath = paths_.resolverManifestPath();
    // The manifest is removed only after the loop. A throw from a rename or removal leaves it in
    // place, so a later restore reads the same domains.
    if (fileManager_->fileExists(manifestPath)) fileManager_->removeFile(manifestPath);

    removeBackupDirectoryIfEmpty();
}

std::vector<std::string> WildcardResolverBlocker::manifestDomains() const {
    try {
        const std::string text = fileManager_->readFile(paths_.resolverManifestPath());
        const auto manifest = nlohmann::json::parse(text);
        if (!manifest.is_object()) return {};
        const auto found = manifest.find("domains");
        if (found == manifest.end() || !found->is_array()) return {};
        std::vector<std::string> domains;
        for (const auto& domain : *found) {
            // One entry that is not a string drops the whole list: {"domains":["a.test",1]} gives
            // no domains, as do malformed JSON and a missing "domains" array.
            if (!domain.is_string()) return {};
            domains.push_back(domain.get<std::string>());
        }
        return domains;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> WildcardResolverBlocker::markedResolverDomains() const {
    std::vector<std::string> names;
    try {
        names = fileManager_->listDirectory(paths_.resolverDirectory());
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::string> marked;
    for (const std::string& name : names) {
        try {
            const std::string text = fileManager_->readFile(paths_.resolverDirectory() / name);
            if (support::isValidUtf8(text) && text.find(beginMarker_) != std::string::npos) {
                marked.push_back(name);
            }
        } catch (const std::exception&) {
            // Unreadable entries (folders, FIFOs, no permission) are skipped.
        }
    }
    std::sort(marked.begin(), marked.end());
    return marked;
}

void WildcardResolverBlocker::removeBackupDirectoryIfEmpty() const {
    try {
        const auto backupDirectory = paths_.resolverBackupDirectory();
        if (fileManager_->listDirectory(backupDirectory).empty()) {
            fileManager_->removeEmptyDirectory(backupDirectory);
        }
    } catch (const std::exception&) {
        // Best effort: a backup folder that stays does no harm.
    }
}

}  // namespace quillaro::helper
