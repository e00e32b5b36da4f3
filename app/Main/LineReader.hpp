#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quillaro::app {

// Reads lines from a file descriptor on a thread of its own and hands each to `onLine` (without
// the line feed; nothing for a line longer than `maximumLineBytes`, which is skipped). `onEnd` runs
// once at end of input or on a read error. `stop` (also run by the destructor) ends the thread
// promptly even while it waits for input.
class LineReader {
  public:
    LineReader(int fd, std::size_t maximumLineBytes,
               std::function<void(std::optional<std::string> line)> onLine,
               std::function<void()> onEnd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    void start();
    void stop();

  private:
    void run();

    int fd_;
    std::size_t maximumLineBytes_;
    std::function<void(std::optional<std::string>)> onLine_;
    std::function<void()> onEnd_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
};

}  // namespace quillaro::app
