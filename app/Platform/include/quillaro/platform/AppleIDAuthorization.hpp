#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillaro::platform {

class Window;

// Sign in with Apple as the system's authorisation services offer it: an Apple ID authorisation
// request, a controller that performs it, the controller's delegate that hears how it ended, and
// the presentation context provider that names the window the system's sheet belongs to.
//
// Everything here lives on the main queue: requests are made and performed there, and the
// controller calls its delegate and its provider there, never from inside `performRequests`.

// The authorisation error domain and its codes.
inline constexpr const char* kAuthorizationErrorDomain =
    "com.apple.AuthenticationServices.AuthorizationError";
inline constexpr long kAuthorizationErrorUnknown = 1000;
inline constexpr long kAuthorizationErrorCanceled = 1001;
inline constexpr long kAuthorizationErrorInvalidResponse = 1002;
inline constexpr long kAuthorizationErrorNotHandled = 1003;
inline constexpr long kAuthorizationErrorFailed = 1004;

enum class AuthorizationScope { email, fullName };

// An Apple ID authorisation request: the scopes asked for, in order, and the nonce that the
// identity token will carry (sent as given).
struct AppleIDAuthorizationRequest {
    std::vector<AuthorizationScope> requestedScopes;
    std::string nonce;
};

// The credential an authorisation carries. Only an Apple ID credential has an identity token:
// the token's bytes (a JSON web token in UTF-8), absent when the system gave none.
struct AuthorizationCredential {
    enum class Kind { appleID, password, other };
    Kind kind = Kind::appleID;
    std::optional<std::string> identityToken;
};

struct Authorization {
    AuthorizationCredential credential;
};

// An error the controller completes with.
struct AuthorizationError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
};

class AuthorizationController;

// Hears how a controller's request ended: exactly one of the two, once, on the main queue.
class AuthorizationControllerDelegate {
  public:
    virtual ~AuthorizationControllerDelegate() = default;
    virtual void authorizationControllerDidCompleteWithAuthorization(
        AuthorizationController& controller, const Authorization& authorization) = 0;
    virtual void authorizationControllerDidCompleteWithError(AuthorizationController& controller,
                                                             const AuthorizationError& error) = 0;
};

// Names the window that the system's sign-in sheet is presented over (possibly none).
class AuthorizationPresentationContextProviding {
  public:
    virtual ~AuthorizationPresentationContextProviding() = default;
    virtual Window* presentationAnchorForAuthorizationController(
        AuthorizationController& controller) = 0;
};

// Performs one request. The delegate and provider are not owned; whoever sets them detaches
// them (sets nullptr) before they go away. A controller whose delegate is detached when it
// completes tells nobody. Main queue only.
class AuthorizationController {
  public:
    explicit AuthorizationController(AppleIDAuthorizationRequest request)
        : request_(std::move(request)) {}
    virtual ~AuthorizationController() = default;
    AuthorizationController(const AuthorizationController&) = delete;
    AuthorizationController& operator=(const AuthorizationController&) = delete;

    const AppleIDAuthorizationRequest& request() const { return request_; }

    void setDelegate(AuthorizationControllerDelegate* delegate) { delegate_ = delegate; }
    AuthorizationControllerDelegate* delegate() const { return delegate_; }
    void setPresentationContextProvider(AuthorizationPresentationContextProviding* provider) {
        provider_ = provider;
    }
    AuthorizationPresentationContextProviding* presentationContextProvider() const {
        return provider_;
    }

    // Starts the request; the outcome reaches the delegate later.
    virtual void performRequests() = 0;

  private:
    AppleIDAuthorizationRequest request_;
    AuthorizationControllerDelegate* delegate_ = nullptr;
    AuthorizationPresentationContextProviding* provider_ = nullptr;
};

// Makes controllers: the system's authorisation services.
class AppleIDAuthorizationServices {
  public:
    virtual ~AppleIDAuthorizationServices() = default;
    virtual std::shared_ptr<AuthorizationController> makeController(
        AppleIDAuthorizationRequest request) = 0;
};

}  // namespace quillaro::platform
