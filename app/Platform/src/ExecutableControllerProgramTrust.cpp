#include "quillaro/platform/ExecutableControllerProgramTrust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::platform {
namespace {

// A record holds one path; anything longer is not a record the installer wrote.
constexpr std::size_t kMaximumRecordBytes = 4096;

// A regular file of root's that neither group nor others may write.
bool isTrustedFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sameFile(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// The status of the file the link at `link` names, taken from one opening of it (O_PATH: the
// file need not be readable, as a program need only be executable).
std::optional<struct stat> statusThroughOpening(const std::filesystem::path& link) {
    const int descriptor = ::open(link.c_str(), O_PATH | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    struct stat info {};
    const bool ok = ::fstat(descriptor, &info) == 0;
    ::close(descriptor);
    if (!ok) return std::nullopt;
    return info;
}

// The controller program the installer recorded, or none.
std::optional<std::filesystem::path> recordedControllerProgram(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    support::SafeReadResult record = support::readFileWithoutFollowing(path, kMaximumRecordBytes);
    if (record.status != support::SafeReadStatus::ok || !isTrustedFile(record.info)) {
        return std::nullopt;
    }
    std::string line = record.bytes.substr(0, record.bytes.find('\n'));
    if (line.empty() || line.front() != '/' || line.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return std::filesystem::path(line);
}

}  // namespace

ExecutableControllerProgramTrust::ExecutableControllerProgramTrust(
    std::filesystem::path controllerRecordPath, std::filesystem::path executableLink)
    : controllerRecordPath_(std::move(controllerRecordPath)),
      executableLink_(std::move(executableLink)) {}

std::optional<std::filesystem::path> ExecutableControllerProgramTrust::trustedControllerProgram()
    const {
    const auto own = statusThroughOpening(executableLink_);
    if (!own || !isTrustedFile(*own)) return std::nullopt;
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink(executableLink_, error);
    if (error || executable.empty()) return std::nullopt;

    if (const auto recorded = recordedControllerProgram(controllerRecordPath_)) {
        struct stat info {};
        if (::stat(recorded->c_str(), &info) != 0 || !isTrustedFile(info) ||
            !sameFile(info, *own)) {
            return std::nullopt;
        }
        return executable;
    }
    // The daemon reads the name from the same link (a replaced program reads "... (deleted)").
    if (executable.filename() != kControllerFileName) return std::nullopt;
    return executable;
}

}  // namespace quillaro::platform
