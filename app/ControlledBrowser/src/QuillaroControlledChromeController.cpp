#include "quillaro/app/QuillaroControlledChromeController.hpp"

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
      processControl_(environment_) {}

QuillaroControlledChromeController::~QuillaroControlledChromeController() {
    // Nothing else refers to the controller any more, so no queued work of it can run. Closing
    // the pipes ends the Chrome it launched (its termination handler finds the controller gone).
    if (webSocketTask_) webSocketTask_->close(1000);
    for (const auto& kept : keptConnections_) kept->close(1000);
    // The connections go before the pipe factory that made them (declared after them).
    webSocketTask_.reset();
    pendingReleases_.clear();
    keptConnections_.clear();
}

}  // namespace quillaro::app
