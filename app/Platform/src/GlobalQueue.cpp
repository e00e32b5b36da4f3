/*
 * Wraps a fixed-size thread pool. async posts each task through runGuarded under the label
 * "global", makeSerialQueue hands out serial queues that share the pool's executor, and the
 * destructor joins the pool.
 */
#include "quillaro/platform/GlobalQueue.hpp"

#include <boost/asio/post.hpp>

namespace quillaro::platform {

GlobalQueue::GlobalQueue(std::size_t threads) : pool_(threads) {}

GlobalQueue::~GlobalQueue() { join(); }

void GlobalQueue::async(Task task) {
    boost::asio::post(pool_, [task = std::move(task)] { runGuarded("global", task); });
}

std::unique_ptr<SerialQueue> GlobalQueue::makeSerialQueue(std::string label) {
    return std::make_unique<SerialQueue>(std::move(label), pool_.get_executor());
}

void GlobalQueue::join() { pool_.join(); }

}  // namespace quillaro::platform
