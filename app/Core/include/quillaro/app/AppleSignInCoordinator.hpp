#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quillaro/app/NativeError.hpp"
#include "quillaro/platform/AppleIDAuthorization.hpp"
#include "quillaro/platform/Application.hpp"
#include "quillaro/platform/Promise.hpp"
#include "quillaro/platform/SecureRandom.hpp"
#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::app {

// The native module's Sign in with Apple: at most one request at a time, its promise settled by
// the system's completion. It is the authorisation controller's delegate and presentation
// context provider.
//
// Pending state: the promise's resolve and reject sides, the nonce sent, and the controller
// (held strongly). Either all four are set (a sign-in runs) or none is. Each completion leaves the
// state idle before it settles the promise; no time-out ends a running sign-in.
//
// Lives on the main queue: `start` and every callback run there; the collaborators are not owned
// and must outlive it (the application may be absent: no window is then named for the sheet).
class AppleSignInCoordinator final : public platform::AuthorizationControllerDelegate,
                                     public platform::AuthorizationPresentationContextProviding {
  public:
    AppleSignInCoordinator(platform::AppleIDAuthorizationServices& services,
                           platform::SecureRandom& random, platform::Application* application);
    ~AppleSignInCoordinator() override;
    AppleSignInCoordinator(const AppleSignInCoordinator&) = delete;
    AppleSignInCoordinator& operator=(const AppleSignInCoordinator&) = delete;

    // `startAppleSignInWithResolver:rejecter:`: refuses with "apple_sign_in_in_progress" while
    // one runs (leaving it untouched), with "apple_sign_in_nonce_failed" when no nonce can be
    // drawn; otherwise asks for an Apple ID with the scopes e-mail and full name and the nonce,
    // and keeps `promise` pending.
    void startAppleSignIn(platform::Promise promise);

    // True while a sign-in runs.
    bool isRunning() const { return pendingController_ != nullptr; }
    // The nonce of the running sign-in (empty when idle).
    std::string pendingNonce() const { return pendingNonce_.value_or(""); }

    void authorizationControllerDidCompleteWithAuthorization(
        platform::AuthorizationController& controller,
        const platform::Authorization& authorization) override;
    void authorizationControllerDidCompleteWithError(
        platform::AuthorizationController& controller,
        const platform::AuthorizationError& error) override;
    // The key window; else the first visible window; else the first window; else none.
    platform::Window* presentationAnchorForAuthorizationController(
        platform::AuthorizationController& controller) override;

  private:
    void rejectPendingAppleSignIn(const std::string& code, const std::string& message,
                                  std::optional<NativeError> error);
    void clearPendingAppleSignIn();

    platform::AppleIDAuthorizationServices& services_;
    platform::SecureRandom& random_;
    platform::Application* application_;

    std::optional<platform::Promise> pendingResolve_;
    std::optional<platform::Promise> pendingReject_;
    std::optional<std::string> pendingNonce_;
    std::shared_ptr<platform::AuthorizationController> pendingController_;
};

}  // namespace quillaro::app
