#pragma once

// Where the daemon puts folders that others planted in the shared folder (a tree renamed in
// under a request's or answer's name), so that no pass has to wait for their removal.
//
// The quarantine is a folder of its own in the shared folder, made by the daemon (owned by its
// user, mode 0700) under a fresh unpredictable name, so nobody else can reach into it, move
// anything out or add anything. take() moves a planted entry in with one rename, at once;
// removeSome() then removes what it holds in bounded steps (a budget of removals per call, a
// bounded listing, a bounded depth: a folder nested deeper is moved up to the quarantine's top
// first), so a tree of any size and depth costs each call at most its budget.
//
// Runs on the command thread only (not thread-safe). Owns the opened quarantine folder.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/HelperDirectory.hpp"

namespace quillaro::helper {

class PlantedTreeQuarantine {
  public:
    static constexpr std::size_t maximumDepth = 16;

    // Makes the quarantine in `sharedFolder`, which it keeps (throws std::system_error when it
    // cannot).
    explicit PlantedTreeQuarantine(std::unique_ptr<HelperDirectory> sharedFolder);

    // Moves the entry `name` of `folder` into the quarantine. Throws (EXDEV when the folders
    // lie on different file systems; ENOENT when the entry is gone).
    void take(HelperDirectory& folder, const std::string& name);

    // Removes at most `budget` entries (files, links, emptied folders, moves up); returns how
    // many it removed. Throws what the file system throws.
    std::size_t removeSome(std::size_t budget);

    // True when nothing waits for removal (as far as the last call saw).
    bool empty() const { return pending_ == 0 && stack_.size() <= 1; }

    // Removes the quarantine folder itself when it holds nothing; true when it is gone (the
    // object is then spent).
    bool removeIfEmpty();

    const std::string& name() const { return name_; }

  private:
    struct Level {
        std::unique_ptr<HelperDirectory> folder;
        std::string name;  // its name in the level above
        std::unique_ptr<DirectoryCursor> cursor = std::make_unique<DirectoryCursor>();
        bool sawEntries = false;  // since the cursor last started over
    };

    std::unique_ptr<HelperDirectory> sharedFolder_;
    std::string name_;
    std::vector<Level> stack_;  // [0]: the quarantine itself
    std::size_t pending_ = 0;   // entries taken and not known to be gone
    std::size_t counter_ = 0;
};

}  // namespace quillaro::helper
