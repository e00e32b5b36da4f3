#include "quillaro/platform/RepeatingTimer.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>

namespace quillaro::platform {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    State(SerialQueue& queue, Duration interval, Task task)
        : label(queue.label()), timer(queue.strand()), interval(interval), task(std::move(task)) {}

    void schedule() {
        timer.expires_at(timer.expiry() + interval);
        std::weak_ptr<State> weak = shared_from_this();
        timer.async_wait([weak](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self || error || !self->valid) return;
            runGuarded(self->label, self->task);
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
    state_->timer.expires_at(std::chrono::steady_clock::now());
    state_->schedule();
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() {
    if (!state_->valid.exchange(false)) return;
    state_->timer.cancel();
}

bool RepeatingTimer::isValid() const { return state_->valid; }

}  // namespace quillaro::platform
