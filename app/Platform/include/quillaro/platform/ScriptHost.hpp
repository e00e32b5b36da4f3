#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "quillaro/platform/Application.hpp"
#include "quillaro/platform/ModuleBridge.hpp"

namespace quillaro::platform {

// What the script host asks the application delegate.
class ScriptHostDelegate {
  public:
    virtual ~ScriptHostDelegate() = default;
    // The address of the script bundle (asked when the bundle is loaded).
    virtual std::string bundleURL() = 0;
    virtual bool concurrentRootEnabled() = 0;
};

// The JavaScript application framework's host, in place of its application-delegate base class:
// the root component's name and initial properties, the dependency provider, the root window, the
// URL-open handler, and the launch that loads the script bundle and starts the module bridge.
// Here no script engine runs: the program's standard input plays the script bundle's part and
// calls the bridge directly. Main thread only.
class ScriptHost {
  public:
    ScriptHost(Application& application, ModuleBridge& bridge);

    void setDelegate(ScriptHostDelegate* delegate) { delegate_ = delegate; }
    void setModuleName(std::string name) { moduleName_ = std::move(name); }
    void setInitialProperties(nlohmann::json properties) {
        initialProperties_ = std::move(properties);
    }
    void installDependencyProvider() { dependencyProviderInstalled_ = true; }

    // The base class's own launch handling: asks the delegate for the bundle's address and the
    // concurrent-root option, then starts the bridge (which makes the native modules).
    void finishLaunching();
    // Makes the root window (the framework's default frame, with a content view controller).
    Window& createRootWindow(const nlohmann::json& launchOptions);

    // The URL-open handler for the get-URL Apple event: `open` passes a URL to the script side
    // (reported as "urlOpened") and, when `bringLastWindowToFront`, shows the last window.
    void registerURLHandler(bool bringLastWindowToFront);
    bool openURL(const std::string& url);

    const std::string& moduleName() const { return moduleName_; }
    const nlohmann::json& initialProperties() const { return initialProperties_; }
    bool dependencyProviderInstalled() const { return dependencyProviderInstalled_; }
    bool launched() const { return launched_; }
    const std::string& loadedBundleURL() const { return bundleURL_; }
    bool concurrentRoot() const { return concurrentRoot_; }
    bool urlHandlerRegistered() const { return urlHandlerRegistered_; }

    // The framework's default frame for a new root window.
    static constexpr Rect kDefaultRootWindowFrame{200, 200, 800, 600};

  private:
    Application& application_;
    ModuleBridge& bridge_;
    ScriptHostDelegate* delegate_ = nullptr;
    std::string moduleName_;
    nlohmann::json initialProperties_;
    bool dependencyProviderInstalled_ = false;
    bool launched_ = false;
    std::string bundleURL_;
    bool concurrentRoot_ = false;
    bool urlHandlerRegistered_ = false;
    bool urlHandlerBringsWindowToFront_ = false;
};

}  // namespace quillaro::platform
