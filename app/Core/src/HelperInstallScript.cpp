/*
 * Finds and loads the helper install script only when the file and every folder above it pass
 * ownership and permission checks, then builds a bash command that runs the bytes it read.
 * findTrustedInstallScript walks up from each absolute start folder and tries
 * kHelperInstallScriptRelativePath at each level. openTrustedInstallScript opens one candidate,
 * checks the open descriptor, resolves and checks its folders, and reads the content from that
 * same descriptor. installScriptInvocation hands that content to bash, not the path, so the file
 * is not opened again between the check and the run.
 */
#include "quillaro/app/HelperInstallScript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quillaro/platform/ShellQuoting.hpp"

namespace quillaro::app {
namespace {

// Levels tried per start folder. The walk also stops before "/": from "/a/b/c" it tries "/a/b/c",
// "/a/b" and "/a", and the next parent "/" is too short.
constexpr int kMaximumTriesPerStartFolder = 12;
// One MiB cap, checked against st_size and again while reading, because the file can grow after
// fstat.
constexpr off_t kMaximumScriptBytes = 1024 * 1024;

// Accepts an owner of root or the effective user, and allows neither group nor others to write;
// the owner's own write bit is allowed.
bool ownedByRootOrUsAndNotWritableByOthers(const struct stat& info) {
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A real folder (not a link) that nobody but root and this user may change.
bool isSafeFolder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat reports a symbolic link as a link, so a link to a folder fails S_ISDIR here.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return ownedByRootOrUsAndNotWritableByOthers(info);
}

// The folder text without trailing slashes ("/" stays "/").
std::string withoutTrailingSlashes(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// The folder with its last path component removed: "/a/b" gives "/a", "/a" gives "/", "a" gives
// "".
std::string parentFolder(const std::string& folder) {
    auto slash = folder.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return withoutTrailingSlashes(folder.substr(0, slash));
}

}  // namespace

// A relative path is refused outright, and any failed system call or check gives nullopt.
std::optional<TrustedInstallScript> openTrustedInstallScript(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    int descriptor;
    // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps the open from waiting on a
    // FIFO, which the S_ISREG check then rejects. An interrupted open is retried.
    do {
        descriptor =
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return std::nullopt;
    // Closes the descriptor on every return below.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};

    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (!ownedByRootOrUsAndNotWritableByOthers(info)) return std::nullopt;
    // The owner's execute bit must be set.
    if ((info.st_mode & S_IXUSR) == 0 || info.st_size > kMaximumScriptBytes) return std::nullopt;

    // The folders above the file that was opened: the resolved folder must still hold that very
    // file, and every folder from "/" down to it must be safe.
    char* resolved = ::realpath(path.parent_path().c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    const std::filesystem::path folder(resolved);
    std::free(resolved);
    struct stat there {};
    // A matching device and inode prove that the entry in the resolved folder is the very file the
    // descriptor holds.
    if (::lstat((folder / path.filename()).c_str(), &there) != 0 || there.st_dev != info.st_dev ||
        there.st_ino != info.st_ino) {
        return std::nullopt;
    }
    // For "/opt/q/scripts" this checks "/", "/opt", "/opt/q" and "/opt/q/scripts" in turn.
    std::filesystem::path walked = "/";
    if (!isSafeFolder(walked)) return std::nullopt;
    for (const auto& component : folder.relative_path()) {
        walked /= component;
        if (!isSafeFolder(walked)) return std::nullopt;
    }

    // The path kept is the one given, not the resolved one.
    TrustedInstallScript script{path.string(), {}};
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        script.content.append(buffer, static_cast<std::size_t>(count));
        if (script.content.size() > static_cast<std::size_t>(kMaximumScriptBytes)) {
            return std::nullopt;
        }
    }
    // A shell word cannot carry a NUL byte.
    if (script.content.find('\0') != std::string::npos) return std::nullopt;
    return script;
}

bool isTrustedInstallScript(const std::filesystem::path& path) {
    return openTrustedInstallScript(path).has_value();
}

std::optional<TrustedInstallScript> findTrustedInstallScript(
    const std::vector<std::filesystem::path>& startFolders) {
    for (const auto& start : startFolders) {
        if (!start.is_absolute()) continue;  // never relative to the working folder
        std::string folder = withoutTrailingSlashes(start.string());
        for (int tries = 0; tries < kMaximumTriesPerStartFolder && folder.size() >= 2; ++tries) {
            std::filesystem::path candidate =
                std::filesystem::path(folder) / kHelperInstallScriptRelativePath;
            if (auto script = openTrustedInstallScript(candidate)) return script;
            folder = parentFolder(folder);
        }
    }
    return std::nullopt;
}

std::string findInstallScriptPath(const std::vector<std::filesystem::path>& startFolders) {
    auto script = findTrustedInstallScript(startFolders);
    return script ? script->path : "";
}

// bash -c takes the quoted content as its program and the quoted path as $0.
std::string installScriptInvocation(const TrustedInstallScript& script) {
    return "/bin/bash -c " + platform::shellQuotedString(script.content) + " " +
           platform::shellQuotedString(script.path);
}

}  // namespace quillaro::app
