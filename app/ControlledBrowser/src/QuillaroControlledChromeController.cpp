#include "quillaro/app/QuillaroControlledChromeController.hpp"

#include <stdexcept>

namespace quillaro::app {

std::shared_ptr<QuillaroControlledChromeController> QuillaroControlledChromeController::create(
    boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient) {
    return create(std::move(executor), std::move(webSocketClient), ControlledChromeEnvironment{});
}

std::shared_ptr<QuillaroControlledChromeController> QuillaroControlledChromeController::create(
    boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient,
    ControlledChromeEnvironment environment) {
    return std::shared_ptr<QuillaroControlledChromeController>(
        new QuillaroControlledChromeController(std::move(executor), std::move(webSocketClient),
                                               std::move(environment)));
}

QuillaroControlledChromeController::QuillaroControlledChromeController(
    boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient,
    ControlledChromeEnvironment environment)
    : queue_("at.vorn.quillaro.controlled-chrome", std::move(executor)),
      webSocketClient_(std::move(webSocketClient)),
      environment_(std::move(environment)),
      processControl_(environment_) {
    if (!webSocketClient_) throw std::invalid_argument("a WebSocket client is required");
}

QuillaroControlledChromeController::~QuillaroControlledChromeController() {
    // Nothing else refers to the controller any more, so no queued work of it can run. A
    // launched Chrome keeps running (its termination handler finds the controller gone).
    if (webSocketTask_) webSocketTask_->close(1000);
}

}  // namespace quillaro::app
