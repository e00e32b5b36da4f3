/*
 * Reads a file once, whole, through a descriptor opened when the object is built. The result is
 * read, gone (ENOENT or ESRCH, taken as its process having ended) or failed with a message. An
 * open failure is kept for read() to report, and a completed read closes the descriptor, so any
 * later read reports EBADF. textUnlessGone turns a failure into a thrown system_error.
 */
#include "quillaro/support/ProcessFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace quillaro::support {
namespace {

// The errors that say the process whose file it is has ended.
bool meansGone(int errorNumber) { return errorNumber == ENOENT || errorNumber == ESRCH; }

}  // namespace

std::optional<std::string> ProcessFile::Contents::textUnlessGone() const {
    switch (status) {
        case Status::read:
            return text;
        case Status::gone:
            return std::nullopt;
        case Status::failed:
            break;
    }
    throw std::system_error(errorNumber, std::generic_category(), error);
}

ProcessFile::ProcessFile(std::filesystem::path path) : path_(std::move(path)) {
    do {
        descriptor_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (descriptor_ < 0 && errno == EINTR);
    // A failed open does not throw; its error is kept for read().
    if (descriptor_ < 0) openError_ = errno;
}

ProcessFile::~ProcessFile() { close(); }

// The moved-from object is left with -1, so only one of the two ever closes the descriptor.
ProcessFile::ProcessFile(ProcessFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      openError_(other.openError_) {}

ProcessFile& ProcessFile::operator=(ProcessFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        openError_ = other.openError_;
    }
    return *this;
}

void ProcessFile::close() noexcept {
    // Not retried on EINTR: on Linux the descriptor is released whatever close reports.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

ProcessFile::Contents ProcessFile::outcome(int errorNumber, const char* what) const {
    Contents contents;
    contents.errorNumber = errorNumber;
    if (meansGone(errorNumber)) {
        contents.status = Status::gone;
        return contents;
    }
    contents.status = Status::failed;
    // Only failures get a message, e.g. "Could not open <path>: Permission denied"; a gone file
    // carries just its error number.
    contents.error =
        std::string("Could not ") + what + " " + path_.string() + ": " + std::strerror(errorNumber);
    return contents;
}

ProcessFile::Contents ProcessFile::read() {
    if (openError_ != 0) return outcome(openError_, "open");
    if (descriptor_ < 0) return outcome(EBADF, "read");  // already read
    Contents contents;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
        if (count > 0) {
            contents.text.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0) break;
        if (errno == EINTR) continue;
        const int error = errno;
        // The descriptor is closed on a read error as well, so neither path leaves it open.
        close();
        return outcome(error, "read");
    }
    close();
    contents.status = Status::read;
    return contents;
}

ProcessFile::Contents readProcessFile(const std::filesystem::path& path) {
    return ProcessFile(path).read();
}

}  // namespace quillaro::support
