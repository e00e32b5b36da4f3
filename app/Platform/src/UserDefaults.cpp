/*
 * Keeps user defaults as one JSON object in a file, with a mutex guarding every public call. Each
 * call first loads under the lock. The file is read again only when its stat signature has changed
 * and no write is pending. Each change writes the whole document atomically with mode 0600.
 * Existing content that cannot be used is renamed with a .corrupt suffix before the first write
 * replaces it. A failed write leaves the document dirty, so later calls retry it.
 */
#include "quillaro/platform/UserDefaults.hpp"

#include <sys/stat.h>

#include <iostream>
#include <system_error>

#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::platform {

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path path) : path_(std::move(path)) {}

// Device, inode, size and modification time together identify one version of the file. The time is
// folded into nanoseconds, so tv_sec 2 with tv_nsec 5 gives 2000000005.
std::optional<JsonFileUserDefaults::FileSignature> JsonFileUserDefaults::signatureOf(
    const struct stat& info) {
    FileSignature signature;
    signature.device = info.st_dev;
    signature.inode = info.st_ino;
    signature.size = info.st_size;
    signature.modifiedNanoseconds =
        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return signature;
}

std::optional<JsonFileUserDefaults::FileSignature> JsonFileUserDefaults::currentSignature() const {
    struct stat info {};
    // lstat describes a link at the path itself, not the link's target.
    if (::lstat(path_.c_str(), &info) != 0) return std::nullopt;
    return signatureOf(info);
}

void JsonFileUserDefaults::loadLocked() {
    if (loaded_) {
        // A change waiting to be written wins over whatever lies on disk.
        if (dirty_ || currentSignature() == signature_) return;
    }
    loaded_ = true;
    document_ = nlohmann::json::object();
    // Whatever stood there before was replaced: only what is read now may need setting aside.
    setAsideNeeded_ = false;
    auto read = support::readFileWithoutFollowing(path_, kMaximumDocumentBytes);
    // An absent file gets no signature, so a file created later compares unequal and is loaded.
    signature_ =
        read.status == support::SafeReadStatus::notFound ? std::nullopt : currentSignature();
    if (read.status == support::SafeReadStatus::notFound) return;
    if (read.status == support::SafeReadStatus::ok) {
        // Parsing with exceptions turned off yields a discarded value for malformed JSON. Valid
        // JSON that is not an object is rejected as well.
        auto parsed = nlohmann::json::parse(read.bytes, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            document_ = std::move(parsed);
            return;
        }
    }
    // Unreadable, a link, not a file, too large or not a JSON object: start empty, but keep the
    // old content aside before anything replaces it.
    std::cerr << "User defaults at " << path_ << " could not be read; starting empty.\n";
    // Only content read successfully or refused as too large is set aside. Other failed reads
    // start empty and nothing is renamed.
    setAsideNeeded_ = read.status == support::SafeReadStatus::ok ||
                      read.status == support::SafeReadStatus::tooLarge;
}

bool JsonFileUserDefaults::writeLocked() {
    try {
        auto folder = path_.parent_path();
        // A newly created folder is limited to its owner, while an existing folder keeps its mode.
        if (!folder.empty() && !std::filesystem::exists(folder)) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 0700);
        }
        if (setAsideNeeded_) {
            auto aside = path_;
            aside += ".corrupt";
            std::error_code error;
            std::filesystem::rename(path_, aside, error);
            // Gone meanwhile: nothing is left to keep, and the write goes ahead.
            if (error && error != std::errc::no_such_file_or_directory) {
                throw std::filesystem::filesystem_error("Could not set aside", path_, aside, error);
            }
            setAsideNeeded_ = false;
        }
        // Invalid UTF-8 in strings is replaced during dump instead of throwing.
        support::writeFileAtomically(
            path_, document_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
        dirty_ = false;
        // The fresh signature lets the next load skip re-reading the file that was just written.
        signature_ = currentSignature();
        return true;
    } catch (const std::exception& error) {
        std::cerr << "User defaults could not be written: " << error.what() << '\n';
        // While dirty, loadLocked keeps the in-memory document over the file, and the next setter
        // or synchronize retries the write.
        dirty_ = true;
        return false;
    }
}

std::optional<nlohmann::json> JsonFileUserDefaults::objectForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto found = document_.find(key);
    if (found == document_.end()) return std::nullopt;
    return *found;
}

void JsonFileUserDefaults::setObject(std::string_view key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    loadLocked();
    document_[std::string(key)] = std::move(value);
    writeLocked();
}

void JsonFileUserDefaults::removeObjectForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    loadLocked();
    // When nothing was erased and nothing is pending, no write happens. A pending failed write is
    // retried even if the key was absent.
    if (document_.erase(std::string(key)) == 0 && !dirty_) return;
    writeLocked();
}

bool JsonFileUserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    loadLocked();
    if (!dirty_) return true;
    return writeLocked();
}

}  // namespace quillaro::platform
