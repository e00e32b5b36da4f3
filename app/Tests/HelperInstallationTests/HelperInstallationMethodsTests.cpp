/*
 * Tests the two native methods for the privileged helper, getPermissionState and installHelper,
 * through the registry of native methods. It covers their registered order, what each resolves or
 * rejects with, and the readiness check for locked sessions. The fixture builds one QuillaroNative
 * from in-memory or fake services rooted in a temporary directory, and Settlement captures how a
 * method's promise was settled. A fake launch-daemon query and a recording administrator prompt
 * stand in for the system, except in the last test, which wires this machine's real ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "TestFiles.hpp"
#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/HelperInstallationMethods.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/StoredSessionMonitor.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/FixedControllerProgramTrust.hpp"
#include "quillaro/platform/LocalAdministratorPrompt.hpp"
#include "quillaro/platform/LocalLaunchDaemonQuery.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/platform/ServiceManager.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

// Collects each registered method's order by its exported name. A method missing from the registry
// would read as 0 through the map's operator[], so the checks fail instead of throwing.
TEST(HelperInstallationMethodsTest, BothMethodsAreRegisteredInTheirPlaces) {
    std::map<std::string, int> orders;
    for (const auto& definition : registeredQuillaroNativeMethods()) {
        orders[definition.record.exportedName()] = definition.order;
    }
    EXPECT_EQ(orders["getPermissionState"], 18);
    EXPECT_EQ(orders["installHelper"], 19);
}

// What a promise was settled with.
struct Settlement {
    // Set only by the resolve callback; the other three fields are set only on rejection, so a
    // rejected call leaves this empty.
    std::optional<LooseValue> resolved;
    std::string code;
    std::string message;
    bool hadError = false;

    // Both callbacks capture this, so the results land in this object once the promise is settled;
    // call() and the trust test read them after the method body returns.
    platform::Promise promise() {
        return platform::Promise(
            [this](nlohmann::json value) { resolved = std::move(value); },
            [this](std::string c, std::string m, std::optional<NativeError> error) {
                code = std::move(c);
                message = std::move(m);
                // Only whether a NativeError came along is kept, not its contents.
                hadError = error.has_value();
            });
    }
};

// The registered method exported as `name`.
QuillaroNativeMethodDefinition registeredMethod(const std::string& name) {
    // Returns a copy of the first definition with that name; an unknown name throws, which fails
    // the test rather than silently running nothing.
    for (auto& definition : registeredQuillaroNativeMethods()) {
        if (definition.record.exportedName() == name) return definition;
    }
    throw std::logic_error("no registered method " + name);
}

class HelperInstallationMethodsModuleTest : public ::testing::Test {
  protected:
    // native_ is declared last, so every member that services() hands to it is already
    // constructed; root_ comes first for the same reason, since paths_ is rooted at it. The work
    // directory is created afterwards, before any test body runs.
    HelperInstallationMethodsModuleTest()
        : paths_(platform::AppPaths::rootedAt(root_.path())),
          native_(services(launchDaemons_, administrator_, environment()), {}) {
        std::filesystem::create_directories(root_ / "work");
    }

    // This fixture's services, with the given installation collaborators.
    QuillaroNativeServices services(platform::LaunchDaemonQuery& launchDaemons,
                                    platform::AdministratorPrompt& administrator,
                                    HelperInstallationEnvironment environment) {
        return QuillaroNativeServices{
            paths_,   defaults_, runner_,       center_,       loop_.mainQueue(),
            channel_, monitor_,  launchDaemons, administrator, std::move(environment)};
    }

    HelperInstallationEnvironment environment() const {
        HelperInstallationEnvironment environment;
        // The installer is looked for below this directory, as the tests that write
        // work/scripts/install-helper.sh show.
        environment.workingDirectory = root_ / "work";
        environment.commandForm = HelperInstallCommandForm::local;
        return environment;
    }

    // Calls the registered method `name` on this fixture's module.
    Settlement call(const std::string& name) {
        Settlement settlement;
        registeredMethod(name).body(native_, LooseValue(), settlement.promise());
        return settlement;
    }

    testing::TemporaryDirectory root_{"installation-methods"};
    platform::AppPaths paths_;
    platform::MainRunLoop loop_;
    platform::InMemoryUserDefaults defaults_;
    support::SystemToolRunner runner_;
    platform::NotificationCenter center_;
    FakeHelperCommandClient channel_;
    StoredSessionMonitor monitor_{defaults_};
    platform::FakeLaunchDaemonQuery launchDaemons_;
    platform::RecordingAdministratorPrompt administrator_;
    QuillaroNative native_;
};

TEST_F(HelperInstallationMethodsModuleTest, GetPermissionStateResolvesTheState) {
    auto settlement = call("getPermissionState");
    ASSERT_TRUE(settlement.resolved);
    // With nothing below the root, the payload has nine entries and reports the helper as missing.
    // Writing a versioned helper and a launch-daemon file at the installed paths turns it to
    // installed.
    EXPECT_EQ(settlement.resolved->size(), 9u);
    EXPECT_EQ((*settlement.resolved)["helperState"], "missing");

    test::writeVersionedHelper(paths_.installedHelperPath, "11");
    // root_.write takes a path relative to the root, hence lexically_relative.
    root_.write(paths_.installedLaunchDaemonPath.lexically_relative(root_.path()), "plist");
    auto installed = call("getPermissionState");
    ASSERT_TRUE(installed.resolved);
    EXPECT_EQ((*installed.resolved)["helperState"], "installed");
    EXPECT_EQ((*installed.resolved)["message"], "Helper status loaded.");
}

TEST_F(HelperInstallationMethodsModuleTest, InstallHelperResolvesOrRejects) {
    // No installer: resolved with the missing state.
    auto missing = call("installHelper");
    ASSERT_TRUE(missing.resolved);
    EXPECT_EQ((*missing.resolved)["message"], HelperInstallation::kInstallerMissingMessage);

    // A failing administrator command: "helper_install_failed" with its output, no error.
    test::writeScript(root_ / "work/scripts/install-helper.sh", "exit 0");
    // The recording prompt answers every command with exit status 126 and that output, which the
    // method passes on unchanged as the rejection message.
    administrator_.setAnswer([](const std::string&) {
        return platform::AdministratorCommandResult{126, "Not authorized.\n"};
    });
    auto failed = call("installHelper");
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(failed.code, "helper_install_failed");
    EXPECT_EQ(failed.message, "Not authorized.\n");
    EXPECT_FALSE(failed.hadError);
}

TEST_F(HelperInstallationMethodsModuleTest, TheGateAsksTheModulesLaunchDaemonQuery) {
    test::writeVersionedHelper(paths_.installedHelperPath, "11");
    root_.write(paths_.installedLaunchDaemonPath.lexically_relative(root_.path()), "plist");
    std::string message;
    EXPECT_TRUE(helperReadyForLockedSessionWithMessage(native_, &message));
    // The recorded labels show that the check went through this module's fake query rather than
    // another one.
    EXPECT_FALSE(launchDaemons_.labels().empty());

    // With status 3 set on the fake, the check fails and reports the daemon-not-loaded message.
    launchDaemons_.setStatus(3);
    EXPECT_FALSE(helperReadyForLockedSessionWithMessage(native_, &message));
    EXPECT_EQ(message, HelperInstallation::kDaemonNotLoadedMessage);
}

TEST_F(HelperInstallationMethodsModuleTest, ATrustedProgramIsNamedToTheDaemonAsItsController) {
    test::writeScript(root_ / "work/scripts/install-helper.sh", "exit 0");
    // Each pass builds its own prompt and module, so commands() holds only that pass's single
    // install command. The path contains a space and a quote to show that it survives the
    // command's shell quoting as one word after shellWords splits it.
    for (bool trusted : {true, false}) {
        platform::FixedControllerProgramTrust trust(
            trusted ? std::optional<std::filesystem::path>("/opt/qu o'te/Quillaro") : std::nullopt);
        platform::RecordingAdministratorPrompt administrator;
        QuillaroNativeServices withTrust = services(launchDaemons_, administrator, environment());
        withTrust.controllerProgramTrust = &trust;
        QuillaroNative native(std::move(withTrust), {});
        Settlement settlement;
        registeredMethod("installHelper").body(native, LooseValue(), settlement.promise());
        ASSERT_EQ(administrator.commands().size(), 1u) << trusted;
        const auto words = test::shellWords(administrator.commands()[0]);
        const auto option = std::find(words.begin(), words.end(), "--controller-program");
        if (trusted) {
            ASSERT_NE(option, words.end()) << administrator.commands()[0];
            ASSERT_NE(option + 1, words.end());
            EXPECT_EQ(*(option + 1), "/opt/qu o'te/Quillaro");
        } else {
            // The daemon keeps its own rule (and the installer removes an earlier record).
            EXPECT_EQ(option, words.end()) << administrator.commands()[0];
        }
    }
}

TEST_F(HelperInstallationMethodsModuleTest, LocalWiringAnswersWithTheStateOfItsPaths) {
    // The real stand-ins of this machine, wired as the program wires them; nothing is installed
    // below the root.
    const auto serviceManager = platform::detectServiceManager();
    platform::LocalLaunchDaemonQuery launchDaemons(runner_, serviceManager,
                                                   paths_.installedHelperPath.string());
    platform::LocalAdministratorPrompt administrator(runner_);
    HelperInstallationEnvironment local;
    std::error_code error;
    // The error overload of current_path returns an empty path on failure instead of throwing; the
    // test goes on either way.
    local.workingDirectory = std::filesystem::current_path(error);
    local.serviceManager = serviceManager;
    QuillaroNative native(services(launchDaemons, administrator, local), {});

    auto installation = helperInstallationFor(native);
    LooseValue state = installation.permissionStatePayloadWithMessage("x");
    EXPECT_EQ(state["helperInstalled"], false);
    EXPECT_EQ(state["helperPath"], paths_.installedHelperPath.string());
    EXPECT_EQ(state["launchDaemonLoaded"], false);
    std::string message;
    // The check for locked sessions must report the same message as the payload built from the
    // same paths.
    EXPECT_FALSE(helperReadyForLockedSessionWithMessage(native, &message));
    EXPECT_EQ(message, state["message"]);
}

}  // namespace
}  // namespace quillaro::app
