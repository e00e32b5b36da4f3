#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestFiles.hpp"
#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/HelperInstallation.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/LocalAdministratorPrompt.hpp"
#include "quillaro/platform/LocalLaunchDaemonQuery.hpp"
#include "quillaro/platform/ProcessCommandLineFinder.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

// The real helper, its real installation by the install script run as root into a temporary
// root, and the daemon it starts (its own `watch` process, recognised by its command line).
// Every daemon this fixture started is stopped at the end; no other process is signalled.
class RealHelperInstallationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installing the helper needs root";
        paths_ = platform::AppPaths::rootedAt(root_.path());
        // The application's resources: the real helper, a property list whose environment
        // points the daemon's system files into the root (and dry run), the install script.
        std::filesystem::create_directories(paths_.bundledHelperPath().parent_path());
        std::filesystem::copy_file(QUILLARO_HELPER_EXECUTABLE, paths_.bundledHelperPath());
        const auto system = root_ / "system";
        root_.write(paths_.bundledLaunchDaemonPath().lexically_relative(root_.path()),
                    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>at.vorn.quillaro.helper</string>
<key>StandardErrorPath</key><string>)" +
                        (system / "daemon.log").string() + R"(</string>
<key>ProgramArguments</key><array><string>/Library/PrivilegedHelperTools/at.vorn.quillaro.helper</string><string>watch</string></array>
<key>EnvironmentVariables</key><dict>
<key>QUILLARO_DRY_RUN</key><string>1</string>
<key>QUILLARO_STATE_DIR</key><string>)" +
                        (system / "state").string() + R"(</string>
<key>QUILLARO_HOSTS_PATH</key><string>)" +
                        (system / "hosts").string() + R"(</string>
<key>QUILLARO_PF_CONF_PATH</key><string>)" +
                        (system / "pf.conf").string() + R"(</string>
<key>QUILLARO_PF_ANCHOR_PATH</key><string>)" +
                        (system / "pf.anchor").string() + R"(</string>
<key>QUILLARO_PF_TOKEN_PATH</key><string>)" +
                        (system / "pf.token").string() + R"(</string>
<key>QUILLARO_RESOLVER_DIR</key><string>)" +
                        (system / "resolver").string() + R"(</string>
</dict></dict></plist>
)");
        root_.write("system/hosts", "127.0.0.1 localhost\n");
        std::filesystem::create_directories(paths_.resourceDirectory / "scripts");
        std::filesystem::copy_file(QUILLARO_INSTALL_SCRIPT,
                                   paths_.resourceDirectory / "scripts/install-helper.sh");
        // Only a script nobody else may change is run (whatever the checkout's umask was).
        ::chmod((paths_.resourceDirectory / "scripts/install-helper.sh").c_str(), 0755);
        ::chmod(paths_.bundledHelperPath().c_str(), 0755);
        std::filesystem::create_directories(root_ / "work");
    }

    void TearDown() override {
        for (int round = 0; round < 50; ++round) {
            auto daemons = daemonProcesses();
            if (daemons.empty()) return;
            for (pid_t pid : daemons) ::kill(pid, round < 30 ? SIGTERM : SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<pid_t> daemonProcesses() const {
        return platform::findProcessesWithCommandLine(
            {paths_.installedHelperPath.string(), "watch"});
    }

    HelperInstallationSettings settings() const {
        HelperInstallationSettings settings;
        settings.paths = paths_;
        settings.workingDirectory = root_ / "work";
        settings.commandForm = HelperInstallCommandForm::local;
        settings.localService.serviceManager = platform::ServiceManagerKind::process;
        // The property list above says the same; given here too, the daemon never runs on the
        // real system files even where the installer cannot read property lists.
        const auto system = root_ / "system";
        settings.localService.daemonEnvironment = {
            "QUILLARO_DRY_RUN=1",
            "QUILLARO_STATE_DIR=" + (system / "state").string(),
            "QUILLARO_HOSTS_PATH=" + (system / "hosts").string(),
            "QUILLARO_PF_CONF_PATH=" + (system / "pf.conf").string(),
            "QUILLARO_PF_ANCHOR_PATH=" + (system / "pf.anchor").string(),
            "QUILLARO_PF_TOKEN_PATH=" + (system / "pf.token").string(),
            "QUILLARO_RESOLVER_DIR=" + (system / "resolver").string()};
        return settings;
    }

    LooseValue stateWithLocalStandIns(const char* message = "Helper status loaded.") {
        platform::LocalLaunchDaemonQuery query(runner_, platform::ServiceManagerKind::process,
                                               paths_.installedHelperPath.string());
        platform::LocalAdministratorPrompt prompt(runner_);
        HelperInstallation installation(settings(), runner_, channel(), query, prompt);
        return installation.permissionStatePayloadWithMessage(message);
    }

    HelperCommandChannel& channel() {
        if (!channel_) channel_.emplace(paths_);
        return *channel_;
    }

    testing::TemporaryDirectory root_{"real-helper"};
    platform::AppPaths paths_;
    support::SystemToolRunner runner_;
    std::optional<HelperCommandChannel> channel_;
};

TEST_F(RealHelperInstallationTest, InstallHelperAsRootThenTheDaemonAnswers) {
    LooseValue before = stateWithLocalStandIns();
    EXPECT_EQ(before["helperState"], "needsInstall");
    EXPECT_EQ(before["canInstall"], true);
    EXPECT_EQ(before["bundledHelperVersion"], "11");
    EXPECT_EQ(before["message"], HelperInstallation::kReadyToInstallMessage);

    platform::LocalLaunchDaemonQuery query(runner_, platform::ServiceManagerKind::process,
                                           paths_.installedHelperPath.string());
    platform::LocalAdministratorPrompt prompt(runner_);
    HelperInstallation installation(settings(), runner_, channel(), query, prompt);
    auto outcome = installation.installHelper();
    ASSERT_TRUE(outcome.payload) << outcome.rejectMessage;
    EXPECT_EQ(*outcome.payload, (LooseValue{{"helperState", "installed"},
                                            {"helperInstalled", true},
                                            {"helperPath", paths_.installedHelperPath.string()},
                                            {"launchDaemonLoaded", true},
                                            {"canInstall", true},
                                            {"message", "Helper installed."},
                                            {"installedHelperVersion", "11"},
                                            {"bundledHelperVersion", "11"},
                                            {"helperProtocolVersion", "3"}}));
    EXPECT_EQ(daemonProcesses().size(), 1u);
    EXPECT_EQ(test::modeOf(paths_.installedHelperPath), 0755);
    EXPECT_EQ(test::modeOf(paths_.installedLaunchDaemonPath), 0644);
    EXPECT_EQ(test::modeOf(paths_.sharedDirectory), 01777);
    EXPECT_EQ(test::modeOf(paths_.commandDirectory), 01777);
    EXPECT_EQ(testing::readFile(paths_.helperProtocolPath), "3\n");
    // The daemon's output goes where the property list says.
    EXPECT_TRUE(std::filesystem::exists(root_ / "system/daemon.log"));

    // The daemon answers the command channel.
    auto restored = channel().submitHelperCommand("restore", nullptr, true);
    ASSERT_TRUE(restored.succeeded()) << restored.error->description;
    EXPECT_EQ((*restored.status)["message"], "Blocker restored.");

    // A repair replaces the running daemon with exactly one new one.
    auto first = daemonProcesses();
    auto repaired = installation.installHelper();
    ASSERT_TRUE(repaired.payload) << repaired.rejectMessage;
    auto second = daemonProcesses();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);

    // An outdated helper in place of the installed one (the daemon still runs).
    test::writeVersionedHelper(paths_.installedHelperPath, "10");
    LooseValue outdated = stateWithLocalStandIns();
    EXPECT_EQ(outdated["helperState"], "needsInstall");
    EXPECT_EQ(outdated["installedHelperVersion"], "10");
    EXPECT_EQ(outdated["message"], HelperInstallation::kOutdatedMessage);
}

TEST_F(RealHelperInstallationTest, PlantedLinksAtTheSharedFoldersAreNotFollowed) {
    std::filesystem::create_directories(root_ / "victim/Commands");
    ::chmod((root_ / "victim").c_str(), 0755);
    ::chmod((root_ / "victim/Commands").c_str(), 0755);
    std::filesystem::create_directories(paths_.sharedDirectory.parent_path());
    std::filesystem::create_directory_symlink(root_ / "victim", paths_.sharedDirectory);

    platform::FakeLaunchDaemonQuery query;
    platform::LocalAdministratorPrompt prompt(runner_);
    HelperInstallation installation(settings(), runner_, channel(), query, prompt);
    auto outcome = installation.installHelper();
    ASSERT_TRUE(outcome.payload) << outcome.rejectMessage;
    EXPECT_FALSE(std::filesystem::is_symlink(paths_.sharedDirectory));
    EXPECT_EQ(test::modeOf(paths_.sharedDirectory), 01777);
    EXPECT_EQ(test::modeOf(root_ / "victim"), 0755);
    EXPECT_EQ(test::modeOf(root_ / "victim/Commands"), 0755);
    EXPECT_FALSE(std::filesystem::exists(root_ / "victim/helper-protocol-v1"));

    // The same for a link at the command folder inside a real shared folder.
    TearDown();
    std::filesystem::remove_all(paths_.commandDirectory);
    std::filesystem::create_directory_symlink(root_ / "victim/Commands", paths_.commandDirectory);
    auto again = installation.installHelper();
    ASSERT_TRUE(again.payload) << again.rejectMessage;
    EXPECT_FALSE(std::filesystem::is_symlink(paths_.commandDirectory));
    EXPECT_EQ(test::modeOf(paths_.commandDirectory), 01777);
    EXPECT_EQ(test::modeOf(root_ / "victim/Commands"), 0755);
}

// Where the folder above the shared folder is writable by everyone (sticky, as /Users/Shared),
// another user may make the shared folder first, with a command folder, a readiness file and a
// request of their own inside. The installer moves all of it aside: the folders it leaves are
// root's and nothing planted is kept.
TEST_F(RealHelperInstallationTest, AnotherUsersSharedFolderIsReplacedByRoots) {
    constexpr uid_t otherUser = 65534;
    const auto parent = paths_.sharedDirectory.parent_path();
    std::filesystem::create_directories(parent);
    ::chmod(parent.c_str(), 01777);
    for (const auto& folder : {paths_.sharedDirectory, paths_.commandDirectory}) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
    }
    const auto planted = root_.write(
        (paths_.commandDirectory / "planted.request.json").lexically_relative(root_.path()), "{}");
    root_.write(paths_.helperProtocolPath.lexically_relative(root_.path()), "3\n");
    for (const auto& entry :
         {paths_.sharedDirectory, paths_.commandDirectory, paths_.helperProtocolPath, planted}) {
        ASSERT_EQ(::lchown(entry.c_str(), otherUser, otherUser), 0);
    }

    // The installer alone (systemctl replaced by a recorder, no daemon is started): the daemon
    // would replace such folders too, and must not be what makes this pass.
    const auto bin = root_ / "bin";
    test::writeScript(bin / "systemctl", "exit 0");
    auto result = support::runTool(
        "/bin/bash",
        {QUILLARO_INSTALL_SCRIPT, "--helper-source", paths_.bundledHelperPath().string(),
         "--plist-source", paths_.bundledLaunchDaemonPath().string(), "--helper-path",
         paths_.installedHelperPath.string(), "--plist-path",
         paths_.installedLaunchDaemonPath.string(), "--shared-dir", paths_.sharedDirectory.string(),
         "--service-manager", "systemd", "--systemd-unit-dir", (root_ / "units").string()},
        support::ToolOptions{{}, {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}}, {}});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_TRUE(daemonProcesses().empty());
    for (const auto& entry :
         {paths_.sharedDirectory, paths_.commandDirectory, paths_.helperProtocolPath}) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.c_str(), &info), 0) << entry;
        EXPECT_EQ(info.st_uid, 0u) << entry;
    }
    EXPECT_EQ(test::modeOf(paths_.sharedDirectory), 01777);
    EXPECT_EQ(test::modeOf(paths_.commandDirectory), 01777);
    EXPECT_EQ(testing::readFile(paths_.helperProtocolPath), "3\n");
    EXPECT_FALSE(std::filesystem::exists(planted));
    for (const auto& entry : std::filesystem::directory_iterator(parent)) {
        EXPECT_EQ(entry.path(), paths_.sharedDirectory) << "left behind: " << entry.path();
    }
}

TEST_F(RealHelperInstallationTest, LinkPlantedAtTheTemporaryReadinessFileIsNotFollowed) {
    // Another user replaces the installer's temporary file with a link to a file of root's the
    // moment its name is known (here: as mktemp returns it). The installation stops; the file
    // keeps its mode and content and no daemon is started.
    const auto victim = root_ / "victim";
    root_.write("victim", "secret\n");
    ::chmod(victim.c_str(), 0600);
    const auto bin = root_ / "bin";
    test::writeScript(bin / "mktemp",
                      "name=$(/usr/bin/mktemp \"$@\") || exit 1\n"
                      "/bin/rm -f -- \"$name\" && /bin/ln -s -- '" +
                          victim.string() + "' \"$name\" && printf '%s\\n' \"$name\"");
    auto result = support::runTool(
        "/bin/bash",
        {QUILLARO_INSTALL_SCRIPT, "--helper-source", paths_.bundledHelperPath().string(),
         "--plist-source", paths_.bundledLaunchDaemonPath().string(), "--helper-path",
         paths_.installedHelperPath.string(), "--plist-path",
         paths_.installedLaunchDaemonPath.string(), "--shared-dir", paths_.sharedDirectory.string(),
         "--service-manager", "process"},
        support::ToolOptions{{}, {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}}, {}});
    EXPECT_NE(result.exitStatus, 0) << result.output;
    EXPECT_EQ(testing::readFile(victim), "secret\n");
    EXPECT_EQ(test::modeOf(victim), 0600);
    EXPECT_FALSE(std::filesystem::exists(paths_.helperProtocolPath));
    EXPECT_TRUE(daemonProcesses().empty());
}

TEST_F(RealHelperInstallationTest, SystemdUnitRunsTheDaemonWithItsEnvironment) {
    // systemctl replaced by a recorder: the unit is written into the root, nothing is started.
    const auto bin = root_ / "bin";
    test::writeScript(bin / "systemctl",
                      "printf '%s\\n' \"$*\" >> '" + (root_ / "systemctl.log").string() + "'");
    const auto units = root_ / "units";
    const std::string helper = (root_ / "odd $dir %n \"q\"/helper").string();
    auto result = support::runTool(
        "/bin/bash",
        {QUILLARO_INSTALL_SCRIPT, "--helper-source", paths_.bundledHelperPath().string(),
         "--plist-source", paths_.bundledLaunchDaemonPath().string(), "--helper-path", helper,
         "--plist-path", paths_.installedLaunchDaemonPath.string(), "--shared-dir",
         paths_.sharedDirectory.string(), "--service-manager", "systemd", "--systemd-unit-dir",
         units.string(), "--daemon-env", "EXTRA=a \"b\" 100%"},
        support::ToolOptions{{}, {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}}, {}});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    std::string unit = testing::readFile(units / "at.vorn.quillaro.helper.service");
    EXPECT_NE(unit.find("ExecStart=\"" + (root_ / "odd $$dir %%n \\\"q\\\"/helper").string() +
                        "\" watch\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Environment=\"QUILLARO_COMMAND_DIR=" + paths_.commandDirectory.string() +
                        "\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Environment=\"QUILLARO_DRY_RUN=1\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=\"EXTRA=a \\\"b\\\" 100%%\"\n"), std::string::npos) << unit;
    EXPECT_EQ(testing::readFile(root_ / "systemctl.log"),
              "disable --now at.vorn.quillaro.helper.service\n"
              "disable --now at.vorn.quilvane.helper.service\n"
              "disable --now com.quilvane.helper.service\n"
              "daemon-reload\n"
              "enable at.vorn.quillaro.helper.service\n"
              "restart at.vorn.quillaro.helper.service\n");
    EXPECT_TRUE(daemonProcesses().empty());
}

TEST_F(RealHelperInstallationTest, MissingHelperAndChannelNotReady) {
    // Nothing installed, no resources, no script: missing.
    std::filesystem::remove_all(paths_.resourceDirectory);
    LooseValue missing = stateWithLocalStandIns();
    EXPECT_EQ(missing["helperState"], "missing");
    EXPECT_EQ(missing["canInstall"], false);
    EXPECT_EQ(missing["message"], HelperInstallation::kInstallerMissingMessage);

    // The real helper installed by hand, the service manager saying loaded, but no daemon to
    // open the channel: after the readiness wait, "needs repair".
    std::filesystem::create_directories(paths_.installedHelperPath.parent_path());
    std::filesystem::copy_file(QUILLARO_HELPER_EXECUTABLE, paths_.installedHelperPath);
    root_.write(paths_.installedLaunchDaemonPath.lexically_relative(root_.path()), "plist");
    platform::FakeLaunchDaemonQuery loaded;
    platform::LocalAdministratorPrompt prompt(runner_);
    HelperInstallation installation(settings(), runner_, channel(), loaded, prompt);
    auto started = std::chrono::steady_clock::now();
    LooseValue notReady = installation.permissionStatePayloadWithMessage("ok");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(notReady["helperState"], "installed");
    EXPECT_EQ(notReady["installedHelperVersion"], "11");
    EXPECT_EQ(notReady["launchDaemonLoaded"], false);
    EXPECT_EQ(notReady["message"], HelperInstallation::kNeedsRepairMessage);

    // And with the real query: no daemon process, so not loaded.
    LooseValue notLoaded = stateWithLocalStandIns();
    EXPECT_EQ(notLoaded["message"], HelperInstallation::kDaemonNotLoadedMessage);
}

}  // namespace
}  // namespace quillaro::app
