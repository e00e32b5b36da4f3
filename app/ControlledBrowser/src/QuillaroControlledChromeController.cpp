#include "quillaro/app/QuillaroControlledChromeController.hpp"

#include <stdexcept>

namespace quillaro::app {

std::shared_ptr<QuillaroControlledChromeController> QuillaroControlledChromeController::create(
    boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient) {
    return std::shared_ptr<QuillaroControlledChromeController>(
        new QuillaroControlledChromeController(std::move(executor), std::move(webSocketClient)));
}

QuillaroControlledChromeController::QuillaroControlledChromeController(
    boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient)
    : queue_("at.vorn.quillaro.controlled-chrome", std::move(executor)),
      webSocketClient_(std::move(webSocketClient)) {
    if (!webSocketClient_) throw std::invalid_argument("a WebSocket client is required");
}

QuillaroControlledChromeController::~QuillaroControlledChromeController() {
    // Nothing else refers to the controller any more, so no queued work of it can run.
    if (webSocketTask_) webSocketTask_->close(1000);
}

}  // namespace quillaro::app
