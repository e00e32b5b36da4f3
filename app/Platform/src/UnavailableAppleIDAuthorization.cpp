/*
 * Supplies authorization controllers that never authorize. Performing their requests later reports
 * a not-handled error, with a fixed description, to the delegate on the main queue.
 */
#include "quillaro/platform/UnavailableAppleIDAuthorization.hpp"

namespace quillaro::platform {
namespace {

class UnavailableController final : public AuthorizationController,
                                    public std::enable_shared_from_this<UnavailableController> {
  public:
    UnavailableController(AppleIDAuthorizationRequest request, SerialQueue& mainQueue)
        : AuthorizationController(std::move(request)), mainQueue_(mainQueue) {}

    void performRequests() override {
        // The weak pointer lets the controller be destroyed before the queued task runs, in which
        // case nothing is reported. Because the report is queued, the delegate hears of it only
        // after performRequests has returned. weak_from_this works here because makeController
        // creates the controller with make_shared.
        mainQueue_.async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->delegate() == nullptr) return;
            self->delegate()->authorizationControllerDidCompleteWithError(
                *self,
                AuthorizationError{kAuthorizationErrorDomain, kAuthorizationErrorNotHandled,
                                   UnavailableAppleIDAuthorization::kUnavailableDescription});
        });
    }

  private:
    SerialQueue& mainQueue_;
};

}  // namespace

std::shared_ptr<AuthorizationController> UnavailableAppleIDAuthorization::makeController(
    AppleIDAuthorizationRequest request) {
    return std::make_shared<UnavailableController>(std::move(request), mainQueue_);
}

}  // namespace quillaro::platform
