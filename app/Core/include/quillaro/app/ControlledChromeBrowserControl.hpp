#pragma once

#include <memory>

#include "quillaro/app/ControlledBrowserControl.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"

namespace quillaro::app {

// The controlled browser as the monitor and the session operations use it, served by the real
// controller. Every call passes straight to the controller, which does the work on its own queue
// (so the waiting calls must not be made from that queue). Holds the controller for its lifetime.
class ControlledChromeBrowserControl final : public ControlledBrowserControl {
  public:
    explicit ControlledChromeBrowserControl(
        std::shared_ptr<QuillaroControlledChromeController> controller)
        : controller_(std::move(controller)) {}

    void startWithSession(const LooseValue& session) override {
        controller_->startWithSession(session);
    }
    void ensureRunningForSession(const LooseValue& session) override {
        controller_->ensureRunningForSession(session);
    }
    void releaseControlKeepingBrowser() override { controller_->releaseControlKeepingBrowser(); }
    void stop() override { controller_->stop(); }
    void cancelPreparationForSession(const LooseValue& session) override {
        controller_->cancelPreparationForSession(session);
    }
    bool startWithSessionAndWait(const LooseValue& session, std::string* errorMessage) override {
        return controller_->startWithSessionAndWait(session, errorMessage);
    }
    bool prepareWithSessionAndWait(const LooseValue& session, std::string* errorMessage) override {
        return controller_->prepareWithSessionAndWait(session, errorMessage);
    }
    bool openInternalProfileChromeAndWait(std::string* errorMessage) override {
        return controller_->openInternalProfileChromeAndWait(errorMessage);
    }
    LooseValue statusPayload() override { return controller_->statusPayload(); }

  private:
    std::shared_ptr<QuillaroControlledChromeController> controller_;
};

}  // namespace quillaro::app
