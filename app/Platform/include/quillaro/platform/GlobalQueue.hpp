#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::platform {

// The global (concurrent) queues: one Boost.Asio thread pool. The qualities of service that the
// application names (user-initiated, utility) share it. Serial queues of components that do not
// live on the main thread (the native module's method queue, the controlled browser's queue) are
// strands on this pool: `makeSerialQueue`.
//
// Thread-safe. `join` (also run by the destructor) waits for queued work to finish.
class GlobalQueue {
  public:
    explicit GlobalQueue(std::size_t threads = 4);
    ~GlobalQueue();
    GlobalQueue(const GlobalQueue&) = delete;
    GlobalQueue& operator=(const GlobalQueue&) = delete;

    Executor executor() { return pool_.get_executor(); }
    // Runs `task` on some thread of the pool; returns at once.
    void async(Task task);
    // A new serial queue on this pool, owned by the caller.
    std::unique_ptr<SerialQueue> makeSerialQueue(std::string label);
    // Waits until every queued task has run, then stops the pool.
    void join();

  private:
    boost::asio::thread_pool pool_;
};

}  // namespace quillaro::platform
