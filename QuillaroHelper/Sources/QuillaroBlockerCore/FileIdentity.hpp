#pragma once

// The identity of a file on this machine: its device and inode. Two paths name the same file
// exactly when their identities are equal, whatever links, hard links or bind mounts lead to
// it; a copy is another file. A plain value, usable from any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quillaro::helper {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    static FileIdentity of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names, links followed; none when it cannot be read.
inline std::optional<FileIdentity> fileIdentityAt(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity::of(info);
}

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& identity) const {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(identity.device) *
                                                   1000003ULL ^
                                               static_cast<unsigned long long>(identity.inode));
    }
};

}  // namespace quillaro::helper
