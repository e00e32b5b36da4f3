/*
 * Wraps the app's services and a list of method definitions into the methods exported to the
 * platform bridge. The one-argument constructor takes the process-wide registered definitions,
 * already sorted by their order field. methods() wraps each definition's body in a callback that
 * captures this object, so the exported methods must not be called after it is destroyed.
 * controlledBrowser() falls back to one shared stub when no browser service was supplied; the stub
 * does nothing and fails every waiting call.
 */
#include "quillaro/app/QuillaroNative.hpp"

#include "quillaro/app/AccountCredentialsMethods.hpp"
#include "quillaro/app/AppleSignInCoordinator.hpp"

namespace quillaro::app {

QuillaroNative::QuillaroNative(QuillaroNativeServices services)
    : QuillaroNative(std::move(services), registeredQuillaroNativeMethods()) {}

// appleSignIn_ is built from the member services_, because the parameter has already been moved
// from. services_ must be declared before appleSignIn_ so that it is already filled at this point.
QuillaroNative::QuillaroNative(QuillaroNativeServices services,
                               std::vector<QuillaroNativeMethodDefinition> methods)
    : services_(std::move(services)),
      definitions_(std::move(methods)),
      appleSignIn_(makeAppleSignInCoordinator(services_)) {}

namespace {

// Stands in when no controlled browser is wired: nothing runs, every waiting call fails.
class UnavailableControlledBrowser final : public ControlledBrowserControl {
  public:
    static constexpr const char* kMessage = "Controlled Chrome is not available.";
    void startWithSession(const LooseValue&) override {}
    void ensureRunningForSession(const LooseValue&) override {}
    void releaseControlKeepingBrowser() override {}
    void stop() override {}
    void cancelPreparationForSession(const LooseValue&) override {}
    bool startWithSessionAndWait(const LooseValue&, std::string* errorMessage) override {
        return fail(errorMessage);
    }
    bool prepareWithSessionAndWait(const LooseValue&, std::string* errorMessage) override {
        return fail(errorMessage);
    }
    bool openInternalProfileChromeAndWait(std::string* errorMessage) override {
        return fail(errorMessage);
    }
    LooseValue statusPayload() override {
        return {{"phase", "unavailable"},
                {"chromeInstalled", false},
                {"profilePath", ""},
                {"currentUrl", ""},
                {"message", kMessage}};
    }

  private:
    // A null errorMessage is allowed; the call still returns false.
    static bool fail(std::string* errorMessage) {
        if (errorMessage) *errorMessage = kMessage;
        return false;
    }
};

}  // namespace

ControlledBrowserControl& QuillaroNative::controlledBrowser() {
    // One stub serves the whole process and is built on first use. It holds no state, so every
    // instance may share it.
    static UnavailableControlledBrowser unavailable;
    return services_.controlledBrowser ? *services_.controlledBrowser : unavailable;
}

std::vector<platform::NativeMethod> QuillaroNative::methods() {
    std::vector<platform::NativeMethod> exported;
    exported.reserve(definitions_.size());
    for (const auto& definition : definitions_) {
        exported.push_back(platform::NativeMethod{
            definition.record, [this, body = definition.body](const nlohmann::json& arguments,
                                                              platform::Promise promise) {
                static const LooseValue kNoArgument;
                const LooseValue& argument =
                    arguments.is_array() && !arguments.empty() ? arguments.front() : kNoArgument;
                body(*this, argument, std::move(promise));
            }});
    }
    return exported;
}

}  // namespace quillaro::app
