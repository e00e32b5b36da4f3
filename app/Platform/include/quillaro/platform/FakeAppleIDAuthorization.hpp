#pragma once

#include <memory>
#include <vector>

#include "quillaro/platform/AppleIDAuthorization.hpp"

namespace quillaro::platform {

// Test double of Sign in with Apple: keeps every controller it made; the test completes them as
// the system would (`completeWithAuthorization`, `completeWithError`) and asks for the
// presentation anchor. Main queue only, like the real services.
class FakeAppleIDAuthorization final : public AppleIDAuthorizationServices {
  public:
    class Controller final : public AuthorizationController {
      public:
        using AuthorizationController::AuthorizationController;
        void performRequests() override { ++performCount_; }
        int performCount() const { return performCount_; }

        // The system's completions; the delegate hears them when one is attached.
        void completeWithAuthorization(const Authorization& authorization) {
            if (delegate() != nullptr) {
                delegate()->authorizationControllerDidCompleteWithAuthorization(*this,
                                                                                authorization);
            }
        }
        void completeWithError(const AuthorizationError& error) {
            if (delegate() != nullptr) {
                delegate()->authorizationControllerDidCompleteWithError(*this, error);
            }
        }
        // What the system would present over; nullptr with no provider attached.
        Window* presentationAnchor() {
            auto* provider = presentationContextProvider();
            return provider != nullptr
                       ? provider->presentationAnchorForAuthorizationController(*this)
                       : nullptr;
        }

      private:
        int performCount_ = 0;
    };

    std::shared_ptr<AuthorizationController> makeController(
        AppleIDAuthorizationRequest request) override {
        auto controller = std::make_shared<Controller>(std::move(request));
        controllers_.push_back(controller);
        return controller;
    }

    const std::vector<std::shared_ptr<Controller>>& controllers() const { return controllers_; }
    std::shared_ptr<Controller> lastController() const {
        return controllers_.empty() ? nullptr : controllers_.back();
    }

  private:
    std::vector<std::shared_ptr<Controller>> controllers_;
};

}  // namespace quillaro::platform
