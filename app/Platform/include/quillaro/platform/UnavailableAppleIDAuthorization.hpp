#pragma once

#include "quillaro/platform/AppleIDAuthorization.hpp"
#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::platform {

// Sign in with Apple on a system that has none: every performed request completes, from a later
// turn of the main queue, with an authorisation error (domain `kAuthorizationErrorDomain`, code
// `kAuthorizationErrorNotHandled`) described as `kUnavailableDescription`. A controller that has
// gone by then completes nothing.
class UnavailableAppleIDAuthorization final : public AppleIDAuthorizationServices {
  public:
    explicit UnavailableAppleIDAuthorization(SerialQueue& mainQueue) : mainQueue_(mainQueue) {}

    std::shared_ptr<AuthorizationController> makeController(
        AppleIDAuthorizationRequest request) override;

    static constexpr const char* kUnavailableDescription =
        "Sign in with Apple is not available on this system.";

  private:
    SerialQueue& mainQueue_;
};

}  // namespace quillaro::platform
