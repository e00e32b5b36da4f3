#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "JsonLineWriter.hpp"
#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/platform/Application.hpp"
#include "quillaro/platform/ModuleBridge.hpp"
#include "quillaro/platform/NotificationCenter.hpp"
#include "quillaro/platform/ScriptHost.hpp"
#include "quillaro/platform/SerialQueue.hpp"
#include "quillaro/platform/Updater.hpp"

namespace quillaro::app {

// Routes the calls that arrive as JSON lines ({"id":…,"method":…,"args":[…]}) and writes one line
// per settled call. A method "QuillaroNative.<name>" or a plain "<name>" goes to the native module
// through the bridge (on the module's method queue); a method "host.<action>" plays a user's or the
// system's gesture on the application's models, on the main queue:
//
//   host.terminate        a termination request (quit)         -> {"terminated": bool}
//   host.reopen           the user reopens the application     -> {"windowVisible": bool}
//   host.activate         the application comes to the front   -> {}
//   host.deactivate       another application is in front      -> {}
//   host.closeWindow      the main window's close button       -> {"windowVisible": bool}
//   host.resizeWindow     [{"width":…,"height":…}] a resize    -> the frame
//   host.zoomWindow       the zoom button                      -> the frame
//   host.openURL          ["url"] a URL opened with the app    -> {"handled": bool}
//   host.performMenuItem  ["title"] an application-menu item   -> {"performed": bool}
//   host.offerUpdate      [{"version":…}] an update is ready   -> {"postponed": bool}
//   host.postNotification ["name"] an in-process notification  -> {}
//   host.state            what the user would see              -> window, menu, beeps, methods
//
// Every call settles exactly once: a line that is not a JSON object, a missing method, an unknown
// host action and wrong arguments are rejected too. A line that cannot be read as a call is
// rejected with "invalid_call" and a message that names its line number (counted from 1 over
// every input line, blank ones included) and what is wrong; an argument of the wrong type with
// "invalid_arguments". Thread-safe.
class CallRouter {
  public:
    struct Collaborators {
        JsonLineWriter& writer;
        platform::SerialQueue& mainQueue;
        platform::Application& application;
        platform::ScriptHost& scriptHost;
        AppDelegate& delegate;
        platform::NotificationCenter& notificationCenter;
        platform::HostUpdaterController& updater;
        platform::ModuleBridge& bridge;
        // Ends the program (called on the main queue once input has ended and every call settled).
        std::function<void()> stopProgram;
    };

    explicit CallRouter(Collaborators collaborators);

    // One host action: its name (after "host."), its arguments and what it plays.
    struct HostAction {
        std::string name;
        std::string arguments;
        std::string description;
    };
    // Every host action, in the order of the list above.
    static const std::vector<HostAction>& hostActions();

    // One input line, or nothing for a line that was too long.
    void handleLine(std::optional<std::string> line);
    // Input has ended: the program stops once every call has settled.
    void inputEnded();
    // The application is ending (its run loop has returned): host calls still waiting on the main
    // queue are rejected with "application_terminated" instead of being played, and no settlement
    // asks for the program to stop any more.
    void beginShutdown();

  private:
    // Writes settlements and counts the calls under way. Shared with every promise handed to the
    // bridge, so that a promise that settles late (one a native module still holds when the
    // program's objects are torn down) writes its line instead of reaching a router that is gone.
    struct Settlements {
        JsonLineWriter& writer;
        platform::SerialQueue& mainQueue;
        std::function<void()> stopProgram;
        std::atomic<long> outstanding{0};
        std::atomic<bool> inputClosed{false};
        std::atomic<bool> stopRequested{false};

        void resolve(const nlohmann::json& id, nlohmann::json value);
        void reject(const nlohmann::json& id, const std::string& code, const std::string& message,
                    const std::optional<NativeError>& error = std::nullopt);
        void settled();
    };

    void resolve(const nlohmann::json& id, nlohmann::json value) {
        settlements_->resolve(id, std::move(value));
    }
    void reject(const nlohmann::json& id, const std::string& code, const std::string& message,
                const std::optional<NativeError>& error = std::nullopt) {
        settlements_->reject(id, code, message, error);
    }
    void runHostCall(const nlohmann::json& id, const std::string& action,
                     const nlohmann::json& arguments);
    nlohmann::json windowState() const;

    Collaborators collaborators_;
    std::shared_ptr<Settlements> settlements_;
    std::atomic<bool> shuttingDown_{false};
    std::atomic<long> lineNumber_{0};
};

}  // namespace quillaro::app
