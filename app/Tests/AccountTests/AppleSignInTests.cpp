/*
 * Tests the Sign in with Apple coordinator against a fake authorization service and a scripted
 * random source. Starting a sign-in draws a nonce, builds a request with email and full-name
 * scopes, and performs it on a controller; that controller's completion settles the caller's
 * promise. The tests check the resolved token and nonce, refusal of an overlapping call, the code
 * and message for each failed completion, that the coordinator is idle before the promise settles,
 * and the choice of presentation window. The last test goes through the native module on a system
 * without the service.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ModuleCalls.hpp"
#include "quillaro/app/AppleSignInCoordinator.hpp"
#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/NativeModuleDoubles.hpp"
#include "quillaro/app/StoredSessionMonitor.hpp"
#include "quillaro/platform/FakeAppleIDAuthorization.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/HostEvents.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/ModuleBridge.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/platform/UnavailableAppleIDAuthorization.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"

namespace quillaro::app {
namespace {

using accounttest::Settlement;
using Json = nlohmann::json;
using Kind = platform::AuthorizationCredential::Kind;

// A promise whose settlement the test reads; `onSettle` runs inside the callback. The callbacks
// hold only shared state, so a promise settled late (abandoned when the coordinator goes) finds
// it still there.
struct WatchedPromise {
    std::shared_ptr<Settlement> outcome = std::make_shared<Settlement>();
    // `onSettle` is shared and read at settlement time, so a test can install its hook after the
    // promise has been built.
    std::shared_ptr<std::function<void()>> onSettle = std::make_shared<std::function<void()>>();
    platform::Promise promise{
        [outcome = outcome, onSettle = onSettle](Json value) {
            outcome->settled = true;
            outcome->resolved = true;
            outcome->value = std::move(value);
            // An unset hook is skipped, so tests that need no hook leave it empty.
            if (*onSettle) (*onSettle)();
        },
        [outcome = outcome, onSettle = onSettle](std::string code, std::string message,
                                                 std::optional<NativeError> error) {
            // Rejection never sets `resolved`, which is how the tests tell a rejection from a
            // resolution.
            outcome->settled = true;
            outcome->code = std::move(code);
            outcome->message = std::move(message);
            outcome->error = std::move(error);
            if (*onSettle) (*onSettle)();
        }};
};

// Members initialise in declaration order, so `authorization` and `random` exist before
// `coordinator` receives them, and `events` exists before `application` is built on it.
struct SignInFixture {
    platform::NullHostEventSink events;
    platform::Application application{events};
    platform::FakeAppleIDAuthorization authorization;
    platform::ScriptedSecureRandom random;
    AppleSignInCoordinator coordinator{authorization, random, &application};

    // Starts a sign-in whose nonce is 32 bytes of 'n'.
    std::shared_ptr<platform::FakeAppleIDAuthorization::Controller> start(WatchedPromise& watched) {
        // Queues the draw the coordinator takes for its nonce; without it the draw would not be
        // scripted.
        random.addDraw("n");
        coordinator.startAppleSignIn(watched.promise);
        // Gives the controller created by this start, which tests then drive to completion.
        return authorization.lastController();
    }
};

const std::string kNonce = "bm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm4";

TEST(AppleSignInTest, ResolvesTheIdentityTokenAndTheNonceSent) {
    SignInFixture fixture;
    WatchedPromise watched;
    auto controller = fixture.start(watched);
    ASSERT_TRUE(controller);
    // The request is performed exactly once per start.
    EXPECT_EQ(controller->performCount(), 1);
    EXPECT_EQ(controller->request().requestedScopes,
              (std::vector<platform::AuthorizationScope>{platform::AuthorizationScope::email,
                                                         platform::AuthorizationScope::fullName}));
    EXPECT_EQ(controller->request().nonce, kNonce) << "sent as drawn, not hashed";
    // The coordinator stays running and the promise stays unsettled until the controller
    // completes.
    EXPECT_TRUE(fixture.coordinator.isRunning());
    EXPECT_FALSE(watched.outcome->settled);

    // The state is idle before the promise settles.
    bool idleWhenSettled = false;
    *watched.onSettle = [&] { idleWhenSettled = !fixture.coordinator.isRunning(); };
    // An Apple ID credential carrying a non-empty token is the only completion that resolves.
    controller->completeWithAuthorization({{Kind::appleID, std::string("eyJ.token.sig")}});
    ASSERT_TRUE(watched.outcome->resolved);
    // The resolved value pairs the token with the same nonce that went into the request.
    EXPECT_EQ(watched.outcome->value,
              (Json{{"identityToken", "eyJ.token.sig"}, {"nonce", kNonce}}));
    EXPECT_TRUE(idleWhenSettled);
    // Delegate and presentation provider are cleared on completion, so the controller can no
    // longer call back into the coordinator.
    EXPECT_EQ(controller->delegate(), nullptr);
    EXPECT_EQ(controller->presentationContextProvider(), nullptr);
}

TEST(AppleSignInTest, ASecondCallWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    SignInFixture fixture;
    WatchedPromise first;
    auto controller = fixture.start(first);
    WatchedPromise second;
    fixture.coordinator.startAppleSignIn(second.promise);
    // The second call is rejected at once and does not disturb the first.
    EXPECT_EQ(second.outcome->code, "apple_sign_in_in_progress");
    EXPECT_EQ(second.outcome->message, "Sign in with Apple is already in progress.");
    // No second controller is created for the refused call.
    EXPECT_EQ(fixture.authorization.controllers().size(), 1u);
    EXPECT_FALSE(first.outcome->settled);
    // The pending nonce is still the first sign-in's.
    EXPECT_EQ(fixture.coordinator.pendingNonce(), kNonce);

    controller->completeWithAuthorization({{Kind::appleID, std::string("token")}});
    EXPECT_TRUE(first.outcome->resolved);

    // Once it ended, a new sign-in starts normally.
    WatchedPromise third;
    auto next = fixture.start(third);
    // A new start makes a new controller rather than reusing the finished one.
    EXPECT_NE(next, controller);
    EXPECT_TRUE(fixture.coordinator.isRunning());
    EXPECT_FALSE(third.outcome->settled);
}

TEST(AppleSignInTest, EveryCompletionSettlesWithItsCodeAndLeavesTheStateIdle) {
    struct Case {
        const char* name;
        std::function<void(platform::FakeAppleIDAuthorization::Controller&)> complete;
        std::string code;
        std::string message;
        bool carriesError;
    };
    // Copied so the case lambdas can capture it by reference.
    const std::string domain = platform::kAuthorizationErrorDomain;
    // Another credential kind gives invalid_credential. An Apple ID credential with a missing,
    // empty or non-UTF-8 token gives token_missing, with no error object. Only error completions
    // carry the error. Code 1001 counts as cancelled only in the authorization domain: the same
    // code in another domain is a plain failure. An empty description falls back to a fixed
    // message.
    const Case cases[] = {
        {"another credential type",
         [](auto& c) {
             c.completeWithAuthorization({{Kind::password, std::string("token")}});
         },
         "apple_sign_in_invalid_credential",
         "Sign in with Apple returned an unsupported credential.", false},
        {"token missing",
         [](auto& c) {
             c.completeWithAuthorization({{Kind::appleID, std::nullopt}});
         },
         "apple_sign_in_token_missing", "Sign in with Apple identity token is missing.", false},
        {"token empty",
         [](auto& c) {
             c.completeWithAuthorization({{Kind::appleID, std::string()}});
         },
         "apple_sign_in_token_missing", "Sign in with Apple identity token is missing.", false},
        {"token not UTF-8",
         [](auto& c) {
             c.completeWithAuthorization({{Kind::appleID, std::string("\xC3\x28")}});
         },
         "apple_sign_in_token_missing", "Sign in with Apple identity token is missing.", false},
        {"cancelled",
         [&](auto& c) {
             c.completeWithError({domain, 1001, "The user canceled."});
         },
         "apple_sign_in_cancelled", "Sign in with Apple was cancelled.", true},
        {"another error",
         [&](auto& c) {
             c.completeWithError({domain, 1004, "The authorization failed."});
         },
         "apple_sign_in_failed", "The authorization failed.", true},
        {"code 1001 of another domain",
         [](auto& c) {
             c.completeWithError({"NSURLErrorDomain", 1001, "Timed out."});
         },
         "apple_sign_in_failed", "Timed out.", true},
        {"an error without description",
         [&](auto& c) {
             c.completeWithError({domain, 1000, ""});
         },
         "apple_sign_in_failed", "Sign in with Apple failed.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fixture, so earlier completions cannot leave state behind.
        SignInFixture fixture;
        WatchedPromise watched;
        bool idleWhenSettled = false;
        *watched.onSettle = [&] { idleWhenSettled = !fixture.coordinator.isRunning(); };
        // The hook is installed before starting, so it sees the coordinator's state at the moment
        // of settlement.
        auto controller = fixture.start(watched);
        c.complete(*controller);
        EXPECT_FALSE(watched.outcome->resolved);
        EXPECT_EQ(watched.outcome->code, c.code);
        EXPECT_EQ(watched.outcome->message, c.message);
        EXPECT_EQ(watched.outcome->error.has_value(), c.carriesError);
        EXPECT_TRUE(idleWhenSettled);
        EXPECT_EQ(controller->delegate(), nullptr);
        // A late second completion reaches nobody.
        controller->completeWithError({domain, 1000, "late"});
        // The code is unchanged after the late completion, so the promise settled only once.
        EXPECT_EQ(watched.outcome->code, c.code);
    }
}

TEST(AppleSignInTest, NoNonceNoRequest) {
    SignInFixture fixture;
    // Makes the next random draw fail, which must stop the sign-in before any controller is made.
    fixture.random.addFailure();
    WatchedPromise watched;
    fixture.coordinator.startAppleSignIn(watched.promise);
    EXPECT_EQ(watched.outcome->code, "apple_sign_in_nonce_failed");
    EXPECT_EQ(watched.outcome->message, "Sign in with Apple nonce could not be generated.");
    EXPECT_TRUE(fixture.authorization.controllers().empty());
    EXPECT_FALSE(fixture.coordinator.isRunning());
}

TEST(AppleSignInTest, PresentationAnchorPrefersTheKeyThenAVisibleThenTheFirstWindow) {
    SignInFixture fixture;
    WatchedPromise watched;
    auto controller = fixture.start(watched);
    // With no windows at all, there is no anchor.
    EXPECT_EQ(controller->presentationAnchor(), nullptr) << "no windows";

    auto& hidden = fixture.application.makeWindow({0, 0, 10, 10});
    auto& visible = fixture.application.makeWindow({0, 0, 10, 10});
    auto& key = fixture.application.makeWindow({0, 0, 10, 10});
    // No window is key or on screen yet, so the first window made is chosen.
    EXPECT_EQ(controller->presentationAnchor(), &hidden);
    visible.makeKeyAndOrderFront();
    visible.miniaturize();  // still on screen, no longer key
    // The miniaturised window is no longer key but counts as visible, so it wins over the earlier
    // hidden window.
    EXPECT_EQ(controller->presentationAnchor(), &visible);
    key.makeKeyAndOrderFront();
    // A key window takes priority over a merely visible one.
    EXPECT_EQ(controller->presentationAnchor(), &key);
    key.performClose();  // released
    // After the key window closes, the choice falls back to the visible window.
    EXPECT_EQ(controller->presentationAnchor(), &visible);
}

TEST(AppleSignInTest, ThroughTheModuleOnThisSystemItReportsItselfUnavailable) {
    NativeModuleDoubles doubles;
    platform::MainRunLoop& loop = doubles.loop;
    platform::UnavailableAppleIDAuthorization unavailable(loop.mainQueue());
    QuillaroNativeServices services = doubles.services();
    // Replaces the service with one that reports itself unavailable, keeping every other double.
    services.appleIDAuthorization = &unavailable;
    QuillaroNative native(services);

    // Called from another thread, as the bridge does; the sign-in runs on the main queue.
    auto outcome = std::make_shared<Settlement>();
    platform::Promise promise(
        [outcome](Json) { outcome->resolved = outcome->settled = true; },
        [outcome](std::string code, std::string message, std::optional<NativeError> error) {
            outcome->code = std::move(code);
            outcome->message = std::move(message);
            outcome->error = std::move(error);
            outcome->settled = true;
        });
    // A one-thread queue stands in for the bridge's calling thread.
    platform::GlobalQueue global(1);
    global.async([&] {
        for (auto& method : native.methods()) {
            // The method is found by its exported name, as the bridge looks it up.
            if (method.record.exportedName() == "signInWithApple") {
                method.invoke(Json::array(), promise);
            }
        }
    });
    // Joining only waits for the call to return; settlement comes once the main loop runs, so the
    // loop is driven until then, failing after 20 seconds.
    global.join();
    ASSERT_TRUE(loop.runUntil([&] { return outcome->settled; }, std::chrono::seconds(20)));
    EXPECT_EQ(outcome->code, "apple_sign_in_failed");
    EXPECT_EQ(outcome->message, "Sign in with Apple is not available on this system.");
    ASSERT_TRUE(outcome->error);
    // The rejection carries an error in the authorization domain, not just a code.
    EXPECT_EQ(outcome->error->domain, platform::kAuthorizationErrorDomain);
    // A failed start leaves the coordinator not running.
    EXPECT_FALSE(native.appleSignIn()->isRunning());
}

}  // namespace
}  // namespace quillaro::app
