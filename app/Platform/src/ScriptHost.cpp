/*
 * Connects the script runtime to the application. finishLaunching takes the bundle URL and
 * concurrent-root setting from an optional delegate and starts the module bridge, once only.
 * createRootWindow makes the main window. A registered URL handler turns openURL into a
 * "urlOpened" event and can bring the last window to the front.
 */
#include "quillaro/platform/ScriptHost.hpp"

namespace quillaro::platform {

ScriptHost::ScriptHost(Application& application, ModuleBridge& bridge)
    : application_(application), bridge_(bridge) {}

void ScriptHost::finishLaunching() {
    // Repeat calls return early, so the bridge is not started twice.
    if (launched_) return;
    // Without a delegate, bundleURL_ and concurrentRoot_ keep their earlier values.
    if (delegate_ != nullptr) {
        bundleURL_ = delegate_->bundleURL();
        concurrentRoot_ = delegate_->concurrentRootEnabled();
    }
    bridge_.start();
    launched_ = true;
}

// The JSON argument is ignored, and the window always gets kDefaultRootWindowFrame.
Window& ScriptHost::createRootWindow(const nlohmann::json&) {
    Window& window = application_.makeWindow(kDefaultRootWindowFrame);
    window.hasContentViewController = true;
    return window;
}

void ScriptHost::registerURLHandler(bool bringLastWindowToFront) {
    urlHandlerRegistered_ = true;
    urlHandlerBringsWindowToFront_ = bringLastWindowToFront;
}

bool ScriptHost::openURL(const std::string& url) {
    // Until registerURLHandler is called, URLs are refused and no event is reported.
    if (!urlHandlerRegistered_) return false;
    application_.events().report("urlOpened", {{"url", url}});
    if (urlHandlerBringsWindowToFront_) {
        if (Window* window = application_.lastWindow()) window->makeKeyAndOrderFront();
    }
    return true;
}

}  // namespace quillaro::platform
