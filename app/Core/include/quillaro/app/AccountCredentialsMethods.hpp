#pragma once

#include <memory>

#include "quillaro/app/AppleSignInCoordinator.hpp"

namespace quillaro::app {

struct QuillaroNativeServices;

// The account methods of the native module register themselves from this component's source
// file: `getMachineIdentity` (6), `loadAuthCredentials` (7), `saveAuthCredentials` (8),
// `clearAuthCredentials` (9), `loadPendingOAuthLogin` (10), `savePendingOAuthLogin` (11),
// `clearPendingOAuthLogin` (12), `loadPendingAccountLink` (13), `savePendingAccountLink` (14),
// `clearPendingAccountLink` (15), `createOAuthParameters` (16) and `signInWithApple` (17).
// All but the last run on the module's method queue and block there for the keychain;
// `signInWithApple` hands its promise to the main queue, where the module's coordinator runs it.
//
// Keychain items: service "at.vorn.quillaro.auth", accounts "refreshToken", "pendingOAuthLogin"
// and "pendingAccountLink". A missing item is never an error (loads resolve null, clears
// resolve); stored state that no longer validates loads as null and stays in place; a save
// replaces the item in one step, so a failed save keeps the earlier value. Without a keychain
// every load, save and clear rejects with its code: nothing is ever written elsewhere.

// The Sign in with Apple coordinator for a module with `services`: their authorisation
// services, generator and application, with the stand-ins for absent ones (Sign in with Apple
// unavailable on `services.mainQueue`, OpenSSL's generator). The result keeps the stand-ins alive.
std::shared_ptr<AppleSignInCoordinator> makeAppleSignInCoordinator(
    QuillaroNativeServices& services);

}  // namespace quillaro::app
