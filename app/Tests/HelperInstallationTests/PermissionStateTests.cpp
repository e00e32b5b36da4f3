/*
 * Drives HelperInstallation's permission-state payload, locked-session readiness, install action
 * and install command. It works over versioned helper scripts written into a temporary root. Each
 * test arranges installed and bundled helpers, property lists and an install script on disk, and
 * sets the launch-daemon query and channel doubles. It then builds a fresh HelperInstallation from
 * the same settings and reads its answer. The administrator prompt records every command it is
 * handed, so the install tests can compare it with helperInstallCommand.
 */
#include <gtest/gtest.h>

#include "TestFiles.hpp"
#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/HelperInstallScript.hpp"
#include "quillaro/app/HelperInstallation.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

// The permission state over helper stand-ins (scripts printing a version) in a temporary root,
// with the launch-daemon query, the channel and the administrator prompt as doubles.
class PermissionStateTest : public ::testing::Test {
  protected:
    // AppPaths::rootedAt places the installed, bundled and launch-daemon locations under the
    // temporary root. work is the working folder that the install-script search starts from.
    PermissionStateTest() : paths_(platform::AppPaths::rootedAt(root_.path())) {
        std::filesystem::create_directories(root_ / "work");
    }

    // Builds a new HelperInstallation on each call over the shared doubles, so anything arranged
    // on disk or in the doubles between calls is seen by the next one.
    HelperInstallation installation(
        HelperInstallCommandForm form = HelperInstallCommandForm::macOS) {
        HelperInstallationSettings settings;
        settings.paths = paths_;
        settings.workingDirectory = root_ / "work";
        settings.commandForm = form;
        return HelperInstallation(settings, runner_, channel_, launchDaemons_, administrator_);
    }
    void installHelper(const std::string& version, const std::string& protocol = "3") {
        // Writes an installed helper that answers with the given version and protocol, plus its
        // property list. The default protocol 3 is the one the passing cases use.
        test::writeVersionedHelper(paths_.installedHelperPath, version, protocol);
        // root_.write takes a path relative to the root, hence lexically_relative.
        root_.write(paths_.installedLaunchDaemonPath.lexically_relative(root_.path()), "plist");
    }
    void bundleHelper(const std::string& version, const std::string& protocol = "3") {
        test::writeVersionedHelper(paths_.bundledHelperPath(), version, protocol);
        root_.write(paths_.bundledLaunchDaemonPath().lexically_relative(root_.path()), "plist");
    }
    // Placed under work/scripts so that the search starting from the working folder finds it.
    void addScript() { test::writeScript(root_ / "work/scripts/install-helper.sh", "exit 0"); }

    // Must stay declared before paths_, because paths_ is initialized from root_.path() and
    // members are built in declaration order.
    testing::TemporaryDirectory root_{"permission-state"};
    platform::AppPaths paths_;
    support::SystemToolRunner runner_;
    FakeHelperCommandClient channel_;
    platform::FakeLaunchDaemonQuery launchDaemons_;
    platform::RecordingAdministratorPrompt administrator_;
};

TEST_F(PermissionStateTest, InstalledCurrentAndReachable) {
    installHelper("11");
    bundleHelper("11");
    // Equal versions and protocols, a present property list, status 0 from the query and a ready
    // channel give the fully installed state with all nine keys.
    LooseValue state = installation().permissionStatePayloadWithMessage("Helper status loaded.");
    EXPECT_EQ(state, (LooseValue{{"helperState", "installed"},
                                 {"helperInstalled", true},
                                 {"helperPath", paths_.installedHelperPath.string()},
                                 {"launchDaemonLoaded", true},
                                 {"canInstall", true},
                                 {"message", "Helper status loaded."},
                                 {"installedHelperVersion", "11"},
                                 {"bundledHelperVersion", "11"},
                                 {"helperProtocolVersion", "3"}}));
    // The daemon query was asked about exactly one label.
    EXPECT_EQ(launchDaemons_.labels(), std::vector<std::string>{"at.vorn.quillaro.helper"});
    std::string message = "untouched";
    // A ready helper leaves the message argument as it was; only a refusal writes to it.
    EXPECT_TRUE(installation().helperReadyForLockedSessionWithMessage(&message));
    EXPECT_EQ(message, "untouched");
}

TEST_F(PermissionStateTest, StatesAndMessages) {
    const std::string outdated = HelperInstallation::kOutdatedMessage;
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string state;
        bool loaded;
        std::string message;
    };
    // Each case gives the expected helperState, launchDaemonLoaded and message. The loop below
    // clears the disk and resets the doubles before running prepare.
    const Case cases[] = {
        {"older than the bundled helper",
         [&] {
             installHelper("11");
             bundleHelper("12");
         },
         "needsInstall", false, outdated},
        {"newer than the bundled helper",
         [&] {
             // Any version difference counts, so a newer installed helper also needs an install.
             installHelper("12");
             bundleHelper("11");
         },
         "needsInstall", false, outdated},
        {"old protocol, no bundled helper", [&] { installHelper("11", "2"); }, "needsInstall",
         false, outdated},
        {"bundled helper on another protocol",
         [&] {
             installHelper("11");
             // The same version with a different protocol in the bundle still asks for an install.
             bundleHelper("11", "4");
         },
         "needsInstall", false, outdated},
        {"no usable version answer",
         [&] {
             // The helper prints nothing that reads as a version, so it cannot be compared and
             // must be installed again.
             test::writeScript(paths_.installedHelperPath, "echo '[1]'");
             bundleHelper("11");
         },
         "needsInstall", false, outdated},
        {"no bundled helper: only the installed protocol counts", [&] { installHelper("7"); },
         "installed", true, "ok"},
        {"property list removed",
         [&] {
             installHelper("11");
             std::filesystem::remove(paths_.installedLaunchDaemonPath);
         },
         "installed", false, HelperInstallation::kDaemonNotLoadedMessage},
        {"daemon not loaded",
         [&] {
             installHelper("11");
             // A nonzero status from the query means not loaded, even while the property list is
             // present.
             launchDaemons_.setStatus(113);
         },
         "installed", false, HelperInstallation::kDaemonNotLoadedMessage},
        {"channel not ready",
         [&] {
             installHelper("11");
             // With the daemon loaded but the channel not answering, launchDaemonLoaded is still
             // reported as false and the message asks for a repair.
             channel_.setReady(false);
         },
         "installed", false, HelperInstallation::kNeedsRepairMessage},
        {"not installed, bundled installer", [&] { bundleHelper("11"); }, "needsInstall", false,
         HelperInstallation::kReadyToInstallMessage},
        {"not installed, script only", [&] { addScript(); }, "needsInstall", false,
         HelperInstallation::kReadyToInstallMessage},
        {"nothing at all", [] {}, "missing", false, HelperInstallation::kInstallerMissingMessage},
    };
    for (const auto& c : cases) {
        // Clears the Library, Resources and work/scripts folders under the root, and resets the
        // doubles, so no case sees files or a status left by an earlier one.
        std::filesystem::remove_all(root_ / "Library");
        std::filesystem::remove_all(root_ / "Resources");
        std::filesystem::remove_all(root_ / "work/scripts");
        launchDaemons_.setStatus(0);
        channel_.setReady(true);
        c.prepare();
        LooseValue state = installation().permissionStatePayloadWithMessage("ok");
        EXPECT_EQ(state["helperState"], c.state) << c.what;
        EXPECT_EQ(state["launchDaemonLoaded"], c.loaded) << c.what;
        EXPECT_EQ(state["message"], c.message) << c.what;
        // Every state carries the same nine keys, whatever is missing.
        EXPECT_EQ(state.size(), 9u);
        std::string message;
        // The helper is ready for a locked session exactly when the state is installed and loaded.
        // Otherwise the message written matches the payload's message.
        EXPECT_EQ(installation().helperReadyForLockedSessionWithMessage(&message),
                  c.state == "installed" && c.loaded)
            << c.what;
        if (!(c.state == "installed" && c.loaded)) {
            EXPECT_EQ(message, c.message) << c.what;
        }
    }
}

// A channel that is never ready and counts how it was asked.
class CountingChannel final : public HelperCommandClient {
  public:
    HelperCommandResult submitHelperCommand(std::string_view, const LooseValue*, bool) override {
        return {};
    }
    bool helperCommandChannelReady() override {
        ++looks;
        return false;
    }
    bool waitForHelperCommandChannelReadyWithTimeout(double seconds) override {
        waits.push_back(seconds);
        return false;
    }
    int looks = 0;
    std::vector<double> waits;
};

TEST_F(PermissionStateTest, OnlyALoadedInstalledDaemonGetsTheReadinessWait) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool waits;
    };
    const Case cases[] = {
        {"installed, property list present, loaded", [&] { installHelper("11"); }, true},
        {"property list removed",
         [&] {
             installHelper("11");
             std::filesystem::remove(paths_.installedLaunchDaemonPath);
         },
         false},
        {"not loaded",
         [&] {
             installHelper("11");
             launchDaemons_.setStatus(113);
         },
         false},
        {"not installed", [] {}, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root_ / "Library");
        launchDaemons_.setStatus(0);
        c.prepare();
        // A fresh channel for each case, so looks and waits hold only that case's calls.
        CountingChannel channel;
        HelperInstallationSettings settings;
        settings.paths = paths_;
        settings.workingDirectory = root_ / "work";
        settings.commandForm = HelperInstallCommandForm::macOS;
        HelperInstallation(settings, runner_, channel, launchDaemons_, administrator_)
            .permissionStatePayloadWithMessage("ok");
        // Only an installed, loaded daemon whose property list is present gets one one-second wait
        // and no plain check. Every other case checks readiness once without waiting.
        EXPECT_EQ(channel.waits, c.waits ? std::vector<double>{1.0} : std::vector<double>{})
            << c.what;
        EXPECT_EQ(channel.looks, c.waits ? 0 : 1) << c.what;
    }
}

TEST_F(PermissionStateTest, InstallHelperResolvesOrRejects) {
    // No installer at all: resolves (does not reject) with the missing state.
    auto missing = installation().installHelper();
    ASSERT_TRUE(missing.payload);
    EXPECT_EQ((*missing.payload)["helperState"], "missing");
    EXPECT_EQ((*missing.payload)["message"], HelperInstallation::kInstallerMissingMessage);
    // Without an installer nothing is handed to the administrator prompt.
    EXPECT_TRUE(administrator_.commands().empty());

    // A failing administrator command rejects with its whole output.
    bundleHelper("11");
    // Every command handed to the prompt now ends with exit 1, and output whose leading spaces and
    // line feed must reach rejectMessage unchanged.
    administrator_.setAnswer([](const std::string&) {
        return platform::AdministratorCommandResult{1, "  step failed\n"};
    });
    auto failed = installation().installHelper();
    EXPECT_FALSE(failed.payload);
    EXPECT_EQ(failed.rejectMessage, "  step failed\n");
    ASSERT_EQ(administrator_.commands().size(), 1u);
    // The prompt received exactly the command that helperInstallCommand builds for the same setup.
    EXPECT_EQ(administrator_.commands()[0], installation().helperInstallCommand());

    // Success: the fresh state with "Helper installed.".
    administrator_.setAnswer([this](const std::string&) {
        // Writing the installed helper inside the answer makes the state read after the command
        // show installed, matching the bundle at version 11.
        installHelper("11");
        return platform::AdministratorCommandResult{0, ""};
    });
    auto installed = installation().installHelper();
    ASSERT_TRUE(installed.payload);
    EXPECT_EQ((*installed.payload)["helperState"], "installed");
    EXPECT_EQ((*installed.payload)["message"], "Helper installed.");
}

TEST_F(PermissionStateTest, InstallCommandFormsFollowWhatIsAvailable) {
    // With neither a bundle nor a script, both forms have nothing to run and give an empty
    // command.
    EXPECT_EQ(installation().helperInstallCommand(), "");
    EXPECT_EQ(installation(HelperInstallCommandForm::local).helperInstallCommand(), "");
    addScript();
    const std::string script = (root_ / "work/scripts/install-helper.sh").string();
    // The script runs from the bytes that were checked, under its own path.
    EXPECT_EQ(installation().helperInstallCommand(),
              installScriptInvocation({script, testing::readFile(script)}));
    bundleHelper("11");
    // Once a bundle exists, the macOS form copies it with install instead of calling the script.
    EXPECT_EQ(
        installation().helperInstallCommand().rfind("/usr/bin/install -d -o root -g wheel '", 0),
        0u);
    std::string local = installation(HelperInstallCommandForm::local).helperInstallCommand();
    // The local form still calls the checked script, and now adds the bundled helper as
    // --helper-source.
    EXPECT_EQ(local.rfind(installScriptInvocation({script, testing::readFile(script)}) +
                              " --helper-source '" + paths_.bundledHelperPath().string() + "'",
                          0),
              0u);
}

}  // namespace
}  // namespace quillaro::app
