#pragma once

#include <filesystem>
#include <memory>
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
#include "quillaro/platform/AppleIDAuthorization.hpp"
#include "quillaro/platform/Application.hpp"
#include "quillaro/platform/ControllerProgramTrust.hpp"
#include "quillaro/platform/DesktopApplicationCatalog.hpp"
#include "quillaro/platform/InformationList.hpp"
#include "quillaro/platform/Keychain.hpp"
#include "quillaro/platform/LaunchDaemonQuery.hpp"
#include "quillaro/platform/MachineIdentity.hpp"
#include "quillaro/platform/NativeModule.hpp"
#include "quillaro/platform/NotificationCenter.hpp"
#include "quillaro/platform/SecureRandom.hpp"
#include "quillaro/platform/SerialQueue.hpp"
#include "quillaro/platform/UrlOpener.hpp"
#include "quillaro/platform/UrlSession.hpp"
#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/platform/UserNotificationCenter.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::app {

class ApplicationScanner;
class AppleSignInCoordinator;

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
    // The application's information list as read at start-up (a dictionary; empty when the
    // application has none).
    platform::InformationDictionary informationList = platform::InformationDictionary::object();
    // Account sign-in: the user's keychain, the machine's identity, the secure random generator,
    // Sign in with Apple and the application (for the sign-in sheet's window). Not owned. Absent
    // ones stand for a system without them: no keychain and no identity reject, no generator
    // means OpenSSL's, no Sign in with Apple reports it unavailable, no application names no
    // window. The application and Sign in with Apple are used on the main queue only.
    platform::Keychain* keychain = nullptr;
    platform::MachineIdentity* machineIdentity = nullptr;
    platform::SecureRandom* secureRandom = nullptr;
    platform::AppleIDAuthorizationServices* appleIDAuthorization = nullptr;
    platform::Application* application = nullptr;
    // The scan of the installed applications (it runs on the global queue); with none,
    // `scanApplications` resolves an empty list.
    ApplicationScanner* applicationScanner = nullptr;
    // The notification permission, the settings panes and the update feed. Without them the
    // permission reads "denied" and is never requested, no pane opens, and the update feed is
    // "unavailable".
    platform::UserNotificationCenter* userNotifications = nullptr;
    // Opens addresses (System Settings panes); used on the main queue only.
    platform::UrlOpener* urlOpener = nullptr;
    // Fetches the update feed; its completions run on its own queue.
    platform::UrlSession* urlSession = nullptr;
    // The controlled browser (Chrome on its dedicated profile); with none, every call that needs
    // it fails with "Controlled Chrome is not available." and its status reads "unavailable".
    ControlledBrowserControl* controlledBrowser = nullptr;
    // The folder below which the built-in browsers' bundles are looked up ("/" here).
    std::filesystem::path browserRoot = "/";
    // The installed desktop applications (the catalog the scan uses), whose web browsers a
    // session that uses the controlled browser also stops; none: only the built-in table.
    platform::DesktopApplicationCatalog* desktopApplications = nullptr;
    // Whether the helper spares the controlled browser this program starts; sessions that need
    // that browser are refused up front when it does not, and the helper's installation names
    // a trusted program to the daemon as its controller. With none, the program is taken as
    // trusted and the helper alone decides.
    platform::ControllerProgramTrust* controllerProgramTrust = nullptr;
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
    ApplicationScanner* applicationScanner() { return services_.applicationScanner; }
    const platform::InformationDictionary& informationList() const {
        return services_.informationList;
    }
    platform::Keychain* keychain() { return services_.keychain; }
    platform::MachineIdentity* machineIdentity() { return services_.machineIdentity; }
    platform::SecureRandom* secureRandom() { return services_.secureRandom; }
    // This module's Sign in with Apple and its pending request (used on the main queue only).
    std::shared_ptr<AppleSignInCoordinator> appleSignIn() const { return appleSignIn_; }
    platform::UserNotificationCenter* userNotifications() { return services_.userNotifications; }
    platform::UrlOpener* urlOpener() { return services_.urlOpener; }
    platform::UrlSession* urlSession() { return services_.urlSession; }
    // The controlled browser, or a stand-in that reports it unavailable when none was wired.
    ControlledBrowserControl& controlledBrowser();
    const std::filesystem::path& browserRoot() const { return services_.browserRoot; }
    platform::DesktopApplicationCatalog* desktopApplications() {
        return services_.desktopApplications;
    }
    platform::ControllerProgramTrust* controllerProgramTrust() {
        return services_.controllerProgramTrust;
    }

  private:
    QuillaroNativeServices services_;
    std::vector<QuillaroNativeMethodDefinition> definitions_;
    std::shared_ptr<AppleSignInCoordinator> appleSignIn_;
};

}  // namespace quillaro::app
