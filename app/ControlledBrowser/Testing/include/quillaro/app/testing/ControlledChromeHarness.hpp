#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/platform/LinuxProcessLauncher.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"

namespace quillaro::app::browsertest {

// A real process launcher that keeps every process it made, for tests to inspect.
class RecordingProcessLauncher final : public platform::ProcessLauncher {
  public:
    explicit RecordingProcessLauncher(platform::LinuxProcessLauncher::Options options)
        : launcher_(std::move(options)) {}
    std::shared_ptr<platform::LaunchedProcess> makeProcess(
        std::string launchPath, std::vector<std::string> arguments) override;
    std::vector<std::shared_ptr<platform::LaunchedProcess>> processes() const;
    // Calls `before` once, as the next process is made, before it starts (on the thread that
    // makes it).
    void beforeNextProcess(std::function<void()> before);

  private:
    platform::LinuxProcessLauncher launcher_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<platform::LaunchedProcess>> processes_;
    std::function<void()> beforeNext_;
};

// Everything a controller needs to run the real headless Chromium ($QUILLARO_CHROMIUM, else
// "/usr/bin/chromium") in a temporary folder of its own: home, configuration, cache and temporary
// folders point there, the output goes to "chromium.log" there, and host names are mapped by
// `hostResolverRules`. The controlled browsers answer their controller's DevTools pipe and, with
// `observerPort` (the default), also a loopback port of Chromium's choosing for an observer
// connection of the test's own (`devToolsURL`); the program never opens that port. The destructor
// kills every process whose command line names that folder (the browsers the controllers
// launched and their helper processes, nothing else). Not thread-safe; use from one thread.
class ControlledChromeHarness {
  public:
    explicit ControlledChromeHarness(std::string hostResolverRules, bool observerPort = true);
    ~ControlledChromeHarness();
    ControlledChromeHarness(const ControlledChromeHarness&) = delete;
    ControlledChromeHarness& operator=(const ControlledChromeHarness&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The default profile folder of the environment.
    std::string profile() const { return environment_.defaultProfilePath; }
    const ControlledChromeEnvironment& environment() const { return environment_; }
    RecordingProcessLauncher& launcher() { return *launcher_; }

    std::shared_ptr<QuillaroControlledChromeController> makeController(
        boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient);

    // The browser endpoint that `profileFolder` publishes now (throws when there is none).
    static std::string devToolsURL(const std::string& profileFolder);
    // Kills the processes that name the harness's folder and waits until they are gone.
    void killAll();
    // The last part of Chromium's output.
    std::string logTail() const;

  private:
    std::filesystem::path root_;
    std::shared_ptr<RecordingProcessLauncher> launcher_;
    ControlledChromeEnvironment environment_;
};

}  // namespace quillaro::app::browsertest
