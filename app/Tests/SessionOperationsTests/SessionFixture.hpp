/*
 * Runs the native module's methods through a real module bridge over a temporary root directory
 * and settles each call into a Settlement. The constructor writes an executable at the Chrome path
 * and, unless told not to, an installed helper script and a launch daemon property list. The
 * helper script exports the root-relative locations from helperEnvironment and execs the built
 * helper with all its arguments. call registers a fresh module for each call, wires in the
 * fixture's recording objects and the helper channel passed in, then pumps the main run loop until
 * the promise settles. storedRunningSession and stored write and read the active session in the
 * in-memory defaults, so tests can seed and check state around a call.
 */
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/RecordingApplicationMonitor.hpp"
#include "quillaro/app/RecordingControlledBrowserControl.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/ModuleBridge.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app::testing {

using namespace std::chrono_literals;

#ifdef QUILLARO_HELPER_EXECUTABLE
// Path of the built helper that the installed helper script execs; it is empty when the build does
// not define it.
inline constexpr const char* kHelperExecutable = QUILLARO_HELPER_EXECUTABLE;
#else
inline constexpr const char* kHelperExecutable = "";
#endif

// Creates the parent directories, overwrites the file with the text and sets mode 0755 so the
// script can be run directly. The stream is a temporary, so it is flushed and closed before chmod
// runs.
inline void writeExecutable(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// What a call settled with.
struct Settlement {
    // True only when the resolve callback ran; on a rejection code and message hold the reason. A
    // call that never settles within the wait leaves this false with an empty code.
    bool resolved = false;
    LooseValue value;
    std::string code;
    std::string message;
};

// The native module over a temporary root: an installed helper (a script that passes every
// argument to the built helper with the root's helper locations), its property list, a Chrome
// stand-in, the recording controlled browser and monitor, and a helper channel of the test's
// choice. Calls go through the real bridge and module method queue.
struct SessionFixture {
    // Every path the fixture writes or hands to the module lies below this directory.
    quillaro::testing::TemporaryDirectory root{"quillaro-session-operations"};
    platform::AppPaths paths = platform::AppPaths::rootedAt(root.path());
    platform::MainRunLoop loop;
    platform::GlobalQueue global{2};
    platform::InMemoryUserDefaults defaults;
    support::SystemToolRunner runner;
    platform::NotificationCenter center;
    RecordingApplicationMonitor monitor;
    platform::FakeLaunchDaemonQuery launchDaemons;
    platform::RecordingAdministratorPrompt administrator;
    RecordingControlledBrowserControl browser;
    // When set, the session operations use this controlled browser instead of `browser`.
    ControlledBrowserControl* realBrowser = nullptr;
    // When set, the module asks it whether the helper trusts this program (none: trusted).
    platform::ControllerProgramTrust* controllerTrust = nullptr;

    // With installHelper false neither the helper script nor the property list is written, which
    // is how tests reach the paths taken when no helper is installed.
    explicit SessionFixture(bool installHelper = true) {
        // The Chrome path is set before anything is written, so the shell script that exits 0
        // lands below the root.
        paths.chromeExecutablePath = root.path() / "Chrome" / "chrome";
        writeExecutable(paths.chromeExecutablePath, "#!/bin/sh\nexit 0\n");
        if (installHelper) {
            // For example, the script reads "#!/bin/sh", then one "export
            // QUILLARO_STATE_DIR='<root>/state'" line per location, then "exec '<helper>' "$@"",
            // so every argument reaches the built helper unchanged.
            writeExecutable(paths.installedHelperPath,
                            "#!/bin/sh\n" + helperEnvironmentExports() + "exec '" +
                                std::string(kHelperExecutable) + "' \"$@\"\n");
            // A minimal property list at the installed launch daemon location; only its presence
            // is set up here.
            std::filesystem::create_directories(paths.installedLaunchDaemonPath.parent_path());
            std::ofstream(paths.installedLaunchDaemonPath) << "<plist/>\n";
        }
    }

    // The helper's locations below the root, as shell exports.
    std::string helperEnvironmentExports() const {
        // Each pair becomes one line of the form export NAME='value', in the order
        // helperEnvironment lists them.
        std::string exports;
        for (const auto& [name, value] : helperEnvironment()) {
            exports += "export " + name + "='" + value + "'\n";
        }
        return exports;
    }
    // All locations except the command directory are derived from the root; the command directory
    // comes from paths, so the module and the helper agree on it. QUILLARO_DRY_RUN is always "1".
    std::vector<std::pair<std::string, std::string>> helperEnvironment() const {
        auto base = root.path();
        return {{"QUILLARO_STATE_DIR", (base / "state").string()},
                {"QUILLARO_COMMAND_DIR", paths.commandDirectory.string()},
                {"QUILLARO_HOSTS_PATH", (base / "hosts").string()},
                {"QUILLARO_PF_CONF_PATH", (base / "pf.conf").string()},
                {"QUILLARO_PF_ANCHOR_PATH", (base / "pf.anchor").string()},
                {"QUILLARO_PF_TOKEN_PATH", (base / "pf.token").string()},
                {"QUILLARO_RESOLVER_DIR", (base / "resolver").string()},
                {"QUILLARO_DRY_RUN", "1"}};
    }

    // Each call builds a new registry, module and bridge, so nothing survives between calls except
    // what lives in the fixture itself: the defaults, the monitor, the browser records and the
    // files below the root.
    Settlement call(HelperCommandClient& helper, const std::string& method,
                    const LooseValue& argument = nullptr) {
        platform::ModuleRegistry registry;
        // The factory captures the fixture and the helper by reference; the bridge calls it when
        // it starts.
        registry.registerModule(QuillaroNative::kModuleName, [&] {
            QuillaroNativeServices services{
                paths,  defaults, runner,        center,        loop.mainQueue(),
                helper, monitor,  launchDaemons, administrator, HelperInstallationEnvironment{}};
            // A set realBrowser wins; otherwise the recording browser is used, so its calls can be
            // checked.
            services.controlledBrowser = realBrowser ? realBrowser : &browser;
            services.controllerProgramTrust = controllerTrust;
            return std::make_unique<QuillaroNative>(std::move(services));
        });
        platform::ModuleBridge bridge(registry, global);
        bridge.start();
        // Atomic so the run loop's predicate can read it whatever thread settles the promise.
        std::atomic<bool> done{false};
        Settlement settlement;
        platform::Promise promise(
            [&](nlohmann::json value) {
                settlement.resolved = true;
                settlement.value = std::move(value);
                done = true;
            },
            [&](std::string code, std::string message, std::optional<NativeError>) {
                settlement.code = std::move(code);
                settlement.message = std::move(message);
                done = true;
            });
        // A null argument sends no arguments at all; any other value is sent as the only element,
        // e.g. a start request becomes [request].
        LooseValue arguments =
            argument.is_null() ? LooseValue::array() : LooseValue::array({argument});
        bridge.call(QuillaroNative::kModuleName, method, arguments, promise);
        // Waits at most 120 seconds; on a timeout the Settlement comes back unresolved.
        loop.runUntil([&] { return done.load(); }, 120s);
        return settlement;
    }

    // Empty when nothing is stored under the active session key.
    std::optional<LooseValue> stored() { return defaults.objectForKey(kActiveSessionDefaultsKey); }

    // The id, bundle identifier and name are all the bundle string, e.g. "com.x.Y" gives the path
    // "/Applications/com.x.Y.app".
    static LooseValue app(const std::string& bundle) {
        return {{"id", bundle},
                {"bundleIdentifier", bundle},
                {"name", bundle},
                {"path", "/Applications/" + bundle + ".app"},
                {"isRunning", false}};
    }
    static LooseValue website(const std::string& domain) {
        return {{"id", domain}, {"domain", domain}, {"includeSubdomains", true}};
    }
    // startedAt is now and endsAt is now plus left, so a negative left such as -1s seeds a session
    // that has already ended. With targets the session gets one website, the default controlled
    // Chrome profile, a process marker carrying the same id and browser enforcement on. The
    // session is stored and also returned, so tests can compare the stored value afterwards.
    LooseValue storedRunningSession(bool withTargets, std::chrono::seconds left = 1h) {
        LooseValue session = {{"id", "c1f0a3c2-0000-4000-8000-0000000000aa"},
                              {"profileName", "Deep Work"},
                              {"startedAt", formatISO8601Date(currentDate())},
                              {"endsAt", formatISO8601Date(currentDate() + left)},
                              {"apps", LooseValue::array()},
                              {"websites", LooseValue::array()},
                              {"websiteMode", "blocklist"},
                              {"browserEnforcementEnabled", withTargets}};
        if (withTargets) {
            session["websites"].push_back(website("news.example"));
            session["controlledChromeUserDataDir"] = paths.defaultControlledChromeProfilePath();
            session["controlledChromeProcessMarker"] =
                "--quillaro-controlled-session=c1f0a3c2-0000-4000-8000-0000000000aa";
            session["browserBlockingApps"] = LooseValue::array();
        }
        defaults.setObject(kActiveSessionDefaultsKey, session);
        return session;
    }
};

}  // namespace quillaro::app::testing
