/*
 * Wraps another HelperFileSystem, by default the local one, and routes every call through two
 * steps before delegating. First, check looks the operation and full path up in the set of
 * injected failures and throws std::system_error on a match. Second, mutating calls append an
 * "operation path" text to the mutation log. Folders returned by opens are wrapped in the nested
 * Directory type, which composes the folder's path with entry names and reports to the same owner.
 * So failures, recording and hooks reach entries at any depth. One mutex guards the failure set,
 * the log and both hooks; the hooks themselves run outside the lock.
 */
#pragma once

// Test double: passes every operation to a real file system, except those that a test has told
// it to fail, and records the mutating operations it passed on. Folders it opens are wrapped
// alike: an operation on an entry of an opened folder counts as that operation on the folder's
// path followed by the entry's name. A hook run right after each folder is opened lets a test
// change what stands at its path between the opening and the operations on it; another, run
// right before an entry of an opened folder is read, lets it replace what stands at that name
// between a listing and the reading. Thread-safe; it must outlive the folders it opened.

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "QuillaroBlockerCore/HelperFileSystem.hpp"
#include "QuillaroBlockerCore/LocalHelperFileSystem.hpp"

namespace quillaro::helper {

class FaultInjectingHelperFileSystem final : public HelperFileSystem {
  public:
    // One value can guard several calls. entryType also covers entryInfo, permissions also covers
    // owner, removeEmptyDirectory also covers removeTree, and readRegularFileWithoutFollowing also
    // covers reads of entries in an opened folder.
    enum class Operation {
        entryType,
        readFile,
        readRegularFileWithoutFollowing,
        writeFileAtomically,
        createDirectories,
        permissions,
        setPermissions,
        removeFile,
        removeEmptyDirectory,
        replaceByRename,
        listDirectory,
        openDirectory,
        createDirectory,
    };

    // The inner file system is shared, so a test may keep its own handle to it and inspect or
    // change the real state directly.
    explicit FaultInjectingHelperFileSystem(
        std::shared_ptr<HelperFileSystem> inner = std::make_shared<LocalHelperFileSystem>())
        : inner_(std::move(inner)) {}

    // From now on `operation` on `path` (for a rename: its source) fails with `errorNumber`.
    void failOn(Operation operation, const std::filesystem::path& path, int errorNumber = EACCES) {
        std::lock_guard lock(mutex_);
        // The set is ordered on operation and path only, so a second failOn for the same pair
        // keeps the first error number. Injected failures are never removed.
        failures_.insert({operation, path.string(), errorNumber});
    }

    // From now on `hook` runs with the path of every folder just opened (before it is returned).
    void onDirectoryOpened(std::function<void(const std::filesystem::path&)> hook) {
        std::lock_guard lock(mutex_);
        // Replaces any earlier hook; passing an empty function turns the hook off.
        directoryOpenedHook_ = std::move(hook);
    }

    // From now on `hook` runs with the path of every entry of an opened folder about to be read
    // (readFileWithoutFollowing), before the read.
    void onEntryRead(std::function<void(const std::filesystem::path&)> hook) {
        std::lock_guard lock(mutex_);
        entryReadHook_ = std::move(hook);
    }

    // The mutating operations passed on, as "operation path" texts, in order.
    std::vector<std::string> mutations() const {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so a test can read the log while other threads keep
        // recording.
        return mutations_;
    }

    HelperFileType entryType(const std::filesystem::path& path) const override {
        // The check comes before delegation, so an injected failure throws without touching the
        // inner file system, and for mutating calls without recording anything.
        check(Operation::entryType, path);
        return inner_->entryType(path);
    }
    std::string readFile(const std::filesystem::path& path) const override {
        check(Operation::readFile, path);
        return inner_->readFile(path);
    }
    std::optional<std::string> readRegularFileWithoutFollowing(
        const std::filesystem::path& path) const override {
        check(Operation::readRegularFileWithoutFollowing, path);
        return inner_->readRegularFileWithoutFollowing(path);
    }
    void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode) override {
        check(Operation::writeFileAtomically, path);
        // Recorded before the inner call, so an operation that then fails in the real file system
        // still appears in mutations().
        record("write " + path.string());
        inner_->writeFileAtomically(path, bytes, mode);
    }
    void createDirectories(const std::filesystem::path& path) override {
        check(Operation::createDirectories, path);
        record("createDirectories " + path.string());
        inner_->createDirectories(path);
    }
    mode_t permissions(const std::filesystem::path& path) const override {
        check(Operation::permissions, path);
        return inner_->permissions(path);
    }
    void setPermissionsWithoutFollowing(const std::filesystem::path& path, mode_t mode) override {
        check(Operation::setPermissions, path);
        record("setPermissions " + path.string());
        inner_->setPermissionsWithoutFollowing(path, mode);
    }
    void removeFile(const std::filesystem::path& path) override {
        check(Operation::removeFile, path);
        record("remove " + path.string());
        inner_->removeFile(path);
    }
    void removeEmptyDirectory(const std::filesystem::path& path) override {
        check(Operation::removeEmptyDirectory, path);
        record("removeDirectory " + path.string());
        inner_->removeEmptyDirectory(path);
    }
    void replaceByRename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
        // Rename failures are keyed on the source path only, while the record shows both source
        // and destination.
        check(Operation::replaceByRename, from);
        record("rename " + from.string() + " " + to.string());
        inner_->replaceByRename(from, to);
    }
    std::vector<std::string> listDirectory(const std::filesystem::path& path) const override {
        check(Operation::listDirectory, path);
        return inner_->listDirectory(path);
    }

    std::unique_ptr<HelperDirectory> openDirectoryWithoutFollowing(
        const std::filesystem::path& path) override {
        check(Operation::openDirectory, path);
        // The inner folder is opened first and only then handed to the hook and wrapped; if the
        // inner open throws, no hook runs.
        return opened(inner_->openDirectoryWithoutFollowing(path));
    }

  private:
    // Holds a reference to its owner, which is why the file system must outlive every folder it
    // opened.
    class Directory final : public HelperDirectory {
      public:
        Directory(FaultInjectingHelperFileSystem& owner, std::unique_ptr<HelperDirectory> inner)
            : owner_(owner), inner_(std::move(inner)) {}

        const std::filesystem::path& path() const override { return inner_->path(); }
        void createDirectory(const std::string& name) override {
            // Entry operations are checked against the composed path. For example, entry "a" of
            // folder "/var/q" matches a failOn on "/var/q/a".
            owner_.check(Operation::createDirectory, path() / name);
            owner_.record("createDirectory " + (path() / name).string());
            inner_->createDirectory(name);
        }
        std::unique_ptr<HelperDirectory> openDirectory(const std::string& name) override {
            owner_.check(Operation::openDirectory, path() / name);
            // Folders opened from a folder are wrapped too, so failures, records and hooks apply
            // at every depth.
            return owner_.opened(inner_->openDirectory(name));
        }
        void setPermissions(mode_t mode) override {
            owner_.check(Operation::setPermissions, path());
            owner_.record("setPermissions " + path().string());
            inner_->setPermissions(mode);
        }
        mode_t permissions() const override {
            owner_.check(Operation::permissions, path());
            return inner_->permissions();
        }
        uid_t owner() const override {
            // Reading the owner is guarded by the permissions operation, so one failOn blocks both
            // the mode and the owner queries.
            owner_.check(Operation::permissions, path());
            return inner_->owner();
        }
        std::vector<std::string> list() const override {
            owner_.check(Operation::listDirectory, path());
            return inner_->list();
        }
        HelperFileType entryType(const std::string& name) const override {
            owner_.check(Operation::entryType, path() / name);
            return inner_->entryType(name);
        }
        support::SafeReadResult readFileWithoutFollowing(const std::string& name,
                                                         std::size_t maxBytes) const override {
            owner_.check(Operation::readRegularFileWithoutFollowing, path() / name);
            // The hook runs after the fault check and just before the inner read. A test can
            // therefore swap what stands at the name between a listing and the read.
            owner_.beforeEntryRead(path() / name);
            return inner_->readFileWithoutFollowing(name, maxBytes);
        }
        void writeFileAtomically(const std::string& name, std::string_view bytes,
                                 mode_t mode) override {
            owner_.check(Operation::writeFileAtomically, path() / name);
            owner_.record("write " + (path() / name).string());
            inner_->writeFileAtomically(name, bytes, mode);
        }
        void writeFileAtomically(const std::string& name, std::string_view bytes,
                                 const support::AtomicWriteOptions& options) override {
            owner_.check(Operation::writeFileAtomically, path() / name);
            owner_.record("write " + (path() / name).string());
            inner_->writeFileAtomically(name, bytes, options);
        }
        std::optional<HelperEntryInfo> entryInfo(const std::string& name) const override {
            owner_.check(Operation::entryType, path() / name);
            return inner_->entryInfo(name);
        }
        void renameEntry(const std::string& from, const std::string& to) override {
            owner_.check(Operation::replaceByRename, path() / from);
            owner_.record("rename " + (path() / from).string() + " " + (path() / to).string());
            inner_->renameEntry(from, to);
        }
        std::vector<std::string> listSome(DirectoryCursor& cursor,
                                          std::size_t maximum) const override {
            return inner_->listSome(cursor, maximum);
        }
        void moveEntryInto(const std::string& name, HelperDirectory& target,
                           const std::string& newName) override {
            owner_.record("move " + (path() / name).string());
            inner_->moveEntryInto(name, target, newName);
        }
        // Hands out the innermost directory, not this wrapper, so calls made through it are
        // neither checked nor recorded.
        HelperDirectory& underlying() override { return inner_->underlying(); }
        void removeTree(const std::string& name, int maximumDepth) override {
            // Guarded by the removeEmptyDirectory failure on the tree's root path, and logged as a
            // single removeTree entry.
            owner_.check(Operation::removeEmptyDirectory, path() / name);
            owner_.record("removeTree " + (path() / name).string());
            inner_->removeTree(name, maximumDepth);
        }
        void removeFile(const std::string& name) override {
            owner_.check(Operation::removeFile, path() / name);
            owner_.record("remove " + (path() / name).string());
            inner_->removeFile(name);
        }
        void removeEmptyDirectory(const std::string& name) override {
            owner_.check(Operation::removeEmptyDirectory, path() / name);
            owner_.record("removeDirectory " + (path() / name).string());
            inner_->removeEmptyDirectory(name);
        }

      private:
        FaultInjectingHelperFileSystem& owner_;
        std::unique_ptr<HelperDirectory> inner_;
    };

    // The hook is copied under the lock and called after releasing it. std::mutex is not
    // recursive, so a hook may still call failOn, onEntryRead or other locked members.
    std::unique_ptr<HelperDirectory> opened(std::unique_ptr<HelperDirectory> directory) {
        std::function<void(const std::filesystem::path&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = directoryOpenedHook_;
        }
        // The hook gets the inner folder's path, the same one that later entry operations compose
        // names onto.
        if (hook) hook(directory->path());
        return std::make_unique<Directory>(*this, std::move(directory));
    }

    // Const so the const entry reads of Directory can call it; it copies the hook under the lock
    // and runs it outside, as opened() does.
    void beforeEntryRead(const std::filesystem::path& path) const {
        std::function<void(const std::filesystem::path&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = entryReadHook_;
        }
        if (hook) hook(path);
    }

    struct Failure {
        Operation operation;
        std::string path;
        int errorNumber;
        bool operator<(const Failure& other) const {
            // The order ignores errorNumber, which lets check find an entry with a probe whose
            // number is 0.
            return std::tie(operation, path) < std::tie(other.operation, other.path);
        }
    };

    void check(Operation operation, const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        const auto found = failures_.find({operation, path.string(), 0});
        if (found != failures_.end()) {
            // generic_category means the code compares equal to the matching std::errc value, e.g.
            // EACCES to std::errc::permission_denied.
            throw std::system_error(found->errorNumber, std::generic_category(),
                                    "Injected failure at \"" + path.string() + "\"");
        }
    }
    void record(std::string text) {
        std::lock_guard lock(mutex_);
        mutations_.push_back(std::move(text));
    }

    std::shared_ptr<HelperFileSystem> inner_;
    // Mutable so that the const overrides, which still call check, can take the lock.
    mutable std::mutex mutex_;
    std::set<Failure> failures_;
    std::vector<std::string> mutations_;
    std::function<void(const std::filesystem::path&)> directoryOpenedHook_;
    std::function<void(const std::filesystem::path&)> entryReadHook_;
};

}  // namespace quillaro::helper
