/*
 * Calls a task on a serial queue at a fixed interval, using a Boost.Asio steady_timer bound to the
 * queue's strand. Its State is shared and reschedules itself after each run. The timer's callback
 * holds only a weak pointer, so once the owner is gone a pending wait does nothing. invalidate,
 * which the destructor also calls, stops any further runs.
 */
#include "quillaro/platform/RepeatingTimer.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>

namespace quillaro::platform {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    State(SerialQueue& queue, Duration interval, Task task)
        : label(queue.label()), timer(queue.strand()), interval(interval), task(std::move(task)) {}

    void schedule() {
        // The next firing on the timer's own grid. Firings the queue was too busy to make (a long
        // task ran on it) are skipped, not made up in a burst.
        auto next = timer.expiry() + interval;
        auto now = std::chrono::steady_clock::now();
        // A zero or negative interval fires again as soon as the queue allows.
        if (interval <= Duration::zero()) {
            next = now;
        } else if (next <= now) {
            // Example: interval 100 ms, previous expiry 0 and now 350 ms give next = 100 + (250 /
            // 100 + 1) * 100 = 400 ms, so the missed 200 and 300 ms firings are skipped.
            next += ((now - next) / interval + 1) * interval;
        }
        timer.expires_at(next);
        std::weak_ptr<State> weak = shared_from_this();
        timer.async_wait([weak](const boost::system::error_code& error) {
            auto self = weak.lock();
            // A cancelled wait, a destroyed State or an invalidated timer ends the chain.
            if (!self || error || !self->valid) return;
            // runGuarded gets the queue's label along with the task.
            runGuarded(self->label, self->task);
            // Checked again because the task itself may have invalidated the timer.
            if (self->valid) self->schedule();
        });
    }

    std::string label;
    boost::asio::steady_timer timer;
    Duration interval;
    Task task;
    std::atomic<bool> valid{true};
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, Duration interval, Task task)
    : state_(std::make_shared<State>(queue, interval, std::move(task))) {
    // The first expiry is now, so the first run comes one interval later.
    state_->timer.expires_at(std::chrono::steady_clock::now());
    state_->schedule();
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() {
    // Only the first call cancels the timer. Later calls and the destructor do nothing.
    if (!state_->valid.exchange(false)) return;
    state_->timer.cancel();
}

bool RepeatingTimer::isValid() const { return state_->valid; }

}  // namespace quillaro::platform
