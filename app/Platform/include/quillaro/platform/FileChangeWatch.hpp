#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quillaro::platform {

// Wakes a waiter as soon as one named file in a folder is created, written, or moved or renamed
// into place, so that a file another program publishes is read when it appears rather than at
// the next turn of a polling loop. Callers still read and check the file themselves: a wake-up
// only says that it may have changed, and a wait without a watch is a plain sleep.
//
// Not thread-safe: one object belongs to the one thread (or serial queue) that waits on it.
class FileChangeWatch {
  public:
    // Watches `folder` for changes of the entry `fileName`. When the folder cannot be watched
    // (it does not exist, or the system refuses), `isWatching` is false.
    FileChangeWatch(const std::filesystem::path& folder, std::string fileName);
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    bool isWatching() const { return descriptor_ >= 0; }

    // Blocks until the file changed or `timeout` passed; true when it changed. Changes that
    // happened since the last wait count (they are queued by the system).
    bool waitForChange(std::chrono::milliseconds timeout);

  private:
    int descriptor_ = -1;
    std::string fileName_;
};

}  // namespace quillaro::platform
