#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/app/ApplicationMonitor.hpp"
#include "quillaro/app/ControlledBrowserControl.hpp"
#include "quillaro/app/HelperCommandClient.hpp"
#include "quillaro/app/HelperInstallationEnvironment.hpp"
#include "quillaro/app/QuillaroNativeMethods.hpp"
#include "quillaro/platform/AdministratorPrompt.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/LaunchDaemonQuery.hpp"
#include "quillaro/platform/NativeModule.hpp"
#include "quillaro/platform/NotificationCenter.hpp"
#include "quillaro/platform/SerialQueue.hpp"
#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::app {

// The collaborators of the native module. The program's wiring code builds them once and owns
// every referenced one; they outlive the module. The values (`paths`, `helperInstallation`) are
// copies the module keeps. Each is safe to use from the module's method queue.
struct QuillaroNativeServices {
    platform::AppPaths paths;
    platform::UserDefaults& userDefaults;
    support::ToolRunner& toolRunner;
    platform::NotificationCenter& notificationCenter;
    // The main queue, for work that must run on the main thread.
    platform::SerialQueue& mainQueue;
    HelperCommandClient& helperCommands;
    ApplicationMonitor& monitor;
    // Asks whether the helper's launch daemon is loaded (launchd's stand-in); blocking.
    platform::LaunchDaemonQuery& launchDaemons;
    // Runs the helper's install command as root after an administrator approved it; blocking.
    platform::AdministratorPrompt& administrator;
    // The machine-specific installation settings: service manager, working folder of the
    // install script search, form of the install command.
    HelperInstallationEnvironment helperInstallation;
    // The controlled browser (Chrome on its dedicated profile); with none, every call that needs
    // it fails with "Controlled Chrome is not available." and its status reads "unavailable".
    ControlledBrowserControl* controlledBrowser = nullptr;
    // The folder below which the built-in browsers' bundles are looked up ("/" here).
    std::filesystem::path browserRoot = "/";
};

// The native module "QuillaroNative" that the user interface calls. It is made on the main thread
// (it asks for main-queue set-up); the bridge runs its exported methods on the module's own serial
// method queue, one at a time, where they may block. It exports exactly the methods registered
// with `QuillaroNativeMethodRegistrar` (or the list given to the constructor, for tests).
class QuillaroNative final : public platform::NativeModule {
  public:
    explicit QuillaroNative(QuillaroNativeServices services);
    QuillaroNative(QuillaroNativeServices services,
                   std::vector<QuillaroNativeMethodDefinition> methods);

    static constexpr const char* kModuleName = "QuillaroNative";

    std::string moduleName() const override { return kModuleName; }
    bool requiresMainQueueSetup() const override { return true; }
    std::vector<platform::NativeMethod> methods() override;

    const platform::AppPaths& paths() const { return services_.paths; }
    platform::UserDefaults& userDefaults() { return services_.userDefaults; }
    support::ToolRunner& toolRunner() { return services_.toolRunner; }
    platform::NotificationCenter& notificationCenter() { return services_.notificationCenter; }
    platform::SerialQueue& mainQueue() { return services_.mainQueue; }
    HelperCommandClient& helperCommands() { return services_.helperCommands; }
    ApplicationMonitor& monitor() { return services_.monitor; }
    platform::LaunchDaemonQuery& launchDaemons() { return services_.launchDaemons; }
    platform::AdministratorPrompt& administrator() { return services_.administrator; }
    const HelperInstallationEnvironment& helperInstallationEnvironment() const {
        return services_.helperInstallation;
    }
    // The controlled browser, or a stand-in that reports it unavailable when none was wired.
    ControlledBrowserControl& controlledBrowser();
    const std::filesystem::path& browserRoot() const { return services_.browserRoot; }

  private:
    QuillaroNativeServices services_;
    std::vector<QuillaroNativeMethodDefinition> definitions_;
};

}  // namespace quillaro::app
