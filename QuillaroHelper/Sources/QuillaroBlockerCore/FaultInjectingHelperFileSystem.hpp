#pragma once

// Test double: passes every operation to a real file system, except those that a test has told
// it to fail, and records the mutating operations it passed on. Thread-safe.

#include <cerrno>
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
    };

    explicit FaultInjectingHelperFileSystem(
        std::shared_ptr<HelperFileSystem> inner = std::make_shared<LocalHelperFileSystem>())
        : inner_(std::move(inner)) {}

    // From now on `operation` on `path` (for a rename: its source) fails with `errorNumber`.
    void failOn(Operation operation, const std::filesystem::path& path, int errorNumber = EACCES) {
        std::lock_guard lock(mutex_);
        failures_.insert({operation, path.string(), errorNumber});
    }

    // The mutating operations passed on, as "operation path" texts, in order.
    std::vector<std::string> mutations() const {
        std::lock_guard lock(mutex_);
        return mutations_;
    }

    HelperFileType entryType(const std::filesystem::path& path) const override {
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
        check(Operation::replaceByRename, from);
        record("rename " + from.string() + " " + to.string());
        inner_->replaceByRename(from, to);
    }
    std::vector<std::string> listDirectory(const std::filesystem::path& path) const override {
        check(Operation::listDirectory, path);
        return inner_->listDirectory(path);
    }

  private:
    struct Failure {
        Operation operation;
        std::string path;
        int errorNumber;
        bool operator<(const Failure& other) const {
            return std::tie(operation, path) < std::tie(other.operation, other.path);
        }
    };

    void check(Operation operation, const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        const auto found = failures_.find({operation, path.string(), 0});
        if (found != failures_.end()) {
            throw std::system_error(found->errorNumber, std::generic_category(),
                                    "Injected failure at \"" + path.string() + "\"");
        }
    }
    void record(std::string text) {
        std::lock_guard lock(mutex_);
        mutations_.push_back(std::move(text));
    }

    std::shared_ptr<HelperFileSystem> inner_;
    mutable std::mutex mutex_;
    std::set<Failure> failures_;
    std::vector<std::string> mutations_;
};

}  // namespace quillaro::helper
