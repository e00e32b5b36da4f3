#pragma once

#include <memory>

#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::platform {

// A repeating timer that calls `task` on `queue` every `interval` (a steady timer; a late tick
// does not shift later ones, and ticks missed while the queue was busy are skipped, not made up).
// Starts on construction; `invalidate` (or destruction) stops it, and no call starts after that
// returns when it is called on `queue` itself. Make, invalidate and destroy it on `queue` (the
// monitor's one-second tick lives on the main queue).
class RepeatingTimer {
  public:
    RepeatingTimer(SerialQueue& queue, Duration interval, Task task);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void invalidate();
    bool isValid() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillaro::platform
