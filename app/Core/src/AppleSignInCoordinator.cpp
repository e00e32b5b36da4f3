/*
 * Runs one Sign in with Apple request at a time and settles a script promise with the identity
 * token and the nonce that went into the request. `startAppleSignIn` stores the promise, nonce and
 * controller as pending state, then registers this object as the controller's delegate and
 * presentation provider. Each completion callback takes the pending promise out with
 * `std::exchange`, clears the pending state through `clearPendingAppleSignIn`, and only then
 * resolves or rejects. The promise is therefore settled at most once, and a new sign-in can start
 * straight away.
 */
#include "quillaro/app/AppleSignInCoordinator.hpp"

#include <utility>

#include "quillaro/app/OAuthParameters.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::app {
namespace {

// The error codes passed to `reject`, so script callers can tell the failure cases apart.
constexpr const char* kInProgressCode = "apple_sign_in_in_progress";
constexpr const char* kNonceFailedCode = "apple_sign_in_nonce_failed";
constexpr const char* kInvalidCredentialCode = "apple_sign_in_invalid_credential";
constexpr const char* kTokenMissingCode = "apple_sign_in_token_missing";
constexpr const char* kCancelledCode = "apple_sign_in_cancelled";
constexpr const char* kFailedCode = "apple_sign_in_failed";

}  // namespace

AppleSignInCoordinator::AppleSignInCoordinator(platform::AppleIDAuthorizationServices& services,
                                               platform::SecureRandom& random,
                                               platform::Application* application)
    : services_(services), random_(random), application_(application) {}

// Clearing here also detaches the controller's delegate and presentation provider.
AppleSignInCoordinator::~AppleSignInCoordinator() {
    // A sign-in still running when the module goes: its promise is abandoned (and so rejected)
    // with the pending state; the controller no longer reaches this object.
    clearPendingAppleSignIn();
}

// A pending resolve or reject means a request is still running, so a second call is rejected with
// the in-progress code.
void AppleSignInCoordinator::startAppleSignIn(platform::Promise promise) {
    if (pendingResolve_ || pendingReject_) {
        promise.reject(kInProgressCode, "Sign in with Apple is already in progress.");
        return;
    }
    std::string nonce = randomBase64URLString(random_);
    // An empty nonce from `randomBase64URLString` rejects the call before any controller is made.
    if (nonce.empty()) {
        promise.reject(kNonceFailedCode, "Sign in with Apple nonce could not be generated.");
        return;
    }
    platform::AppleIDAuthorizationRequest request{
        {platform::AuthorizationScope::email, platform::AuthorizationScope::fullName}, nonce};
    auto controller = services_.makeController(std::move(request));
    controller->setDelegate(this);
    controller->setPresentationContextProvider(this);
    // The same promise serves as both resolver and rejecter. All pending state is stored before
    // `performRequests`, so a callback arriving during that call finds it.
    pendingResolve_ = promise;
    pendingReject_ = promise;
    pendingNonce_ = std::move(nonce);
    pendingController_ = controller;
    controller->performRequests();
}

void AppleSignInCoordinator::authorizationControllerDidCompleteWithAuthorization(
    platform::AuthorizationController&, const platform::Authorization& authorization) {
    // Only Apple ID credentials carry the identity token; any other kind rejects the promise.
    if (authorization.credential.kind != platform::AuthorizationCredential::Kind::appleID) {
        rejectPendingAppleSignIn(kInvalidCredentialCode,
                                 "Sign in with Apple returned an unsupported credential.",
                                 std::nullopt);
        return;
    }
    const std::string token =
        support::decodeUtf8OrEmpty(authorization.credential.identityToken.value_or(""));
    const std::string nonce = pendingNonce_.value_or("");
    // The token is treated as missing if it is absent or does not decode, and likewise if the
    // nonce was somehow lost.
    if (token.empty() || nonce.empty()) {
        rejectPendingAppleSignIn(kTokenMissingCode, "Sign in with Apple identity token is missing.",
                                 std::nullopt);
        return;
    }
    // The resolver is taken before clearing so the clear cannot drop it. Resolving after the clear
    // lets a new sign-in start from within the resolution.
    auto resolve = std::exchange(pendingResolve_, std::nullopt);
    clearPendingAppleSignIn();
    if (resolve) resolve->resolve(nlohmann::json{{"identityToken", token}, {"nonce", nonce}});
}

void AppleSignInCoordinator::authorizationControllerDidCompleteWithError(
    platform::AuthorizationController&, const platform::AuthorizationError& error) {
    std::string message = error.localizedDescription.empty() ? "Sign in with Apple failed."
                                                             : error.localizedDescription;
    std::string code = kFailedCode;
    // A cancellation in the authorization domain gets its own code and a fixed message. Every
    // other error keeps its localized description, or a generic message when that is empty.
    if (error.domain == platform::kAuthorizationErrorDomain &&
        error.code == platform::kAuthorizationErrorCanceled) {
        code = kCancelledCode;
        message = "Sign in with Apple was cancelled.";
    }
    // The underlying domain, numeric code and description go with the rejection as a
    // `NativeError`.
    NativeError underlying{error.domain, static_cast<int>(error.code), error.localizedDescription,
                           ""};
    rejectPendingAppleSignIn(code, message, std::move(underlying));
}

platform::Window* AppleSignInCoordinator::presentationAnchorForAuthorizationController(
    platform::AuthorizationController&) {
    // Anchor preference: the key window, then any visible window, then any unreleased window. The
    // result is null when there is no application or every window is released.
    if (application_ == nullptr) return nullptr;
    const auto& windows = application_->windows();
    for (const auto& window : windows) {
        if (!window->isReleased() && window->isKey()) return window.get();
    }
    for (const auto& window : windows) {
        if (!window->isReleased() && window->isVisible()) return window.get();
    }
    for (const auto& window : windows) {
        if (!window->isReleased()) return window.get();
    }
    return nullptr;
}

void AppleSignInCoordinator::rejectPendingAppleSignIn(const std::string& code,
                                                      const std::string& message,
                                                      std::optional<NativeError> error) {
    // Same order as the success path: take the rejecter, clear the state, then reject.
    auto reject = std::exchange(pendingReject_, std::nullopt);
    clearPendingAppleSignIn();
    if (reject) reject->reject(code, message, std::move(error));
}

void AppleSignInCoordinator::clearPendingAppleSignIn() {
    // Detaching first means any later callback from the controller can no longer reach this
    // object.
    if (pendingController_) {
        pendingController_->setDelegate(nullptr);
        pendingController_->setPresentationContextProvider(nullptr);
    }
    pendingController_.reset();
    pendingResolve_.reset();
    pendingReject_.reset();
    pendingNonce_.reset();
}

}  // namespace quillaro::app
