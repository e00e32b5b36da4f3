#pragma once

// A folder of this machine held open by its descriptor; every operation is one of the *at calls
// relative to that descriptor (see HelperDirectory for the contract). Owns the descriptor and
// closes it when destroyed. Not for use by two threads at once.

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/HelperDirectory.hpp"

namespace quillaro::helper {

// The names in an opened folder listing, "." and ".." left out, in the order the folder gives
// them. Closes `directory` in every case; a read error throws naming `shownPath`.
std::vector<std::string> readEntryNamesAndClose(DIR* directory,
                                                const std::filesystem::path& shownPath);

class LocalHelperDirectory final : public HelperDirectory {
  public:
    // Opens the folder at `path` without following a link standing there.
    static std::unique_ptr<LocalHelperDirectory> open(const std::filesystem::path& path);

    ~LocalHelperDirectory() override;
    LocalHelperDirectory(const LocalHelperDirectory&) = delete;
    LocalHelperDirectory& operator=(const LocalHelperDirectory&) = delete;

    const std::filesystem::path& path() const override { return path_; }
    void createDirectory(const std::string& name) override;
    std::unique_ptr<HelperDirectory> openDirectory(const std::string& name) override;
    void setPermissions(mode_t mode) override;
    mode_t permissions() const override;
    uid_t owner() const override;
    std::vector<std::string> list() const override;
    HelperFileType entryType(const std::string& name) const override;
    support::SafeReadResult readFileWithoutFollowing(const std::string& name,
                                                     std::size_t maxBytes) const override;
    void writeFileAtomically(const std::string& name, std::string_view bytes, mode_t mode) override;
    void removeFile(const std::string& name) override;
    void removeEmptyDirectory(const std::string& name) override;
    void writeFileAtomically(const std::string& name, std::string_view bytes,
                             const support::AtomicWriteOptions& options) override;
    std::optional<HelperEntryInfo> entryInfo(const std::string& name) const override;
    void renameEntry(const std::string& from, const std::string& to) override;
    void removeTree(const std::string& name, int maximumDepth) override;
    std::vector<std::string> listSome(DirectoryCursor& cursor, std::size_t maximum) const override;
    void moveEntryInto(const std::string& name, HelperDirectory& target,
                       const std::string& newName) override;

  private:
    LocalHelperDirectory(int descriptor, std::filesystem::path path);
    // Opens the folder `name` relative to `directoryFd` (AT_FDCWD: `name` is a path).
    static std::unique_ptr<LocalHelperDirectory> openAt(int directoryFd, const std::string& name,
                                                        std::filesystem::path path);
    // `name` inside this folder, for messages; refuses a name that is not one component.
    std::filesystem::path entryPath(const std::string& name) const;

    int descriptor_;
    std::filesystem::path path_;
};

}  // namespace quillaro::helper
