/*
 * Declares the concrete, final HelperFileSystem whose overrides carry out the interface's reads,
 * atomic writes, renames, permission changes and directory operations on the real disk. Components
 * such as PacketFilterBlocker receive it as a shared_ptr<HelperFileSystem>.
 */
#pragma once

// The real file system of this machine, through POSIX calls. Stateless; safe from any thread.

#include "QuillaroBlockerCore/HelperFileSystem.hpp"

namespace quillaro::helper {

class LocalHelperFileSystem final : public HelperFileSystem {
  public:
    HelperFileType entryType(const std::filesystem::path& path) const override;
    std::string readFile(const std::filesystem::path& path) const override;
    std::optional<std::string> readRegularFileWithoutFollowing(
        const std::filesystem::path& path) const override;
    // The mode is passed in, not kept from the old file; PacketFilterBlocker passes the file's
    // current permissions() to keep the mode across a rewrite.
    void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode) override;
    void createDirectories(const std::filesystem::path& path) override;
    mode_t permissions(const std::filesystem::path& path) const override;
    void setPermissionsWithoutFollowing(const std::filesystem::path& path, mode_t mode) override;
    void removeFile(const std::filesystem::path& path) override;
    void removeEmptyDirectory(const std::filesystem::path& path) override;
    void replaceByRename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
    std::vector<std::string> listDirectory(const std::filesystem::path& path) const override;
    // The opened directory is returned as a unique_ptr, so the caller alone owns it.
    std::unique_ptr<HelperDirectory> openDirectoryWithoutFollowing(
        const std::filesystem::path& path) override;
};

}  // namespace quillaro::helper
