#include "quillaro/app/HelperInstallScript.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace quillaro::app {
namespace {

constexpr int kMaximumTriesPerStartFolder = 12;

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

bool isTrustedInstallScript(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::string findInstallScriptPath(const std::vector<std::filesystem::path>& startFolders) {
    for (const auto& start : startFolders) {
        std::string folder = withoutTrailingSlashes(start.string());
        for (int tries = 0; tries < kMaximumTriesPerStartFolder && folder.size() >= 2; ++tries) {
            std::filesystem::path candidate =
                std::filesystem::path(folder) / kHelperInstallScriptRelativePath;
            if (isTrustedInstallScript(candidate)) return candidate.string();
            folder = parentFolder(folder);
        }
    }
    return "";
}

}  // namespace quillaro::app
