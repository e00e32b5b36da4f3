/*
 * Turns each JSON input line into one settled call: handleLine parses and checks the line, then
 * either queues a host action on the main queue for runHostCall or hands the method to the native
 * module through the bridge with a promise. Every result goes through the shared Settlements,
 * which writes the resolve or reject line and counts calls still under way. handleLine adds one to
 * that count for each line and each settlement takes one away. Once inputEnded has been called and
 * the count reaches zero, stopProgram is queued on the main queue, unless beginShutdown has
 * already ruled that out.
 */
#include "CallRouter.hpp"

#include "quillaro/app/LooseValue.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/support/JsonNesting.hpp"

namespace quillaro::app {
namespace {

constexpr std::string_view kHostPrefix = "host.";
constexpr std::string_view kNativePrefix = "QuillaroNative.";

// Serializes a window frame as {"x","y","width","height"}; it is the result of resizeWindow and
// zoomWindow and the "frame" in the state.
nlohmann::json frameJson(const platform::Rect& frame) {
    return {{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}};
}

}  // namespace

// Relies on collaborators_ being declared before settlements_, so the writer, queue and
// stopProgram are read from the moved-in collaborators and not from the moved-from argument.
CallRouter::CallRouter(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      settlements_(std::make_shared<Settlements>(collaborators_.writer, collaborators_.mainQueue,
                                                 collaborators_.stopProgram)) {}

void CallRouter::Settlements::resolve(const nlohmann::json& id, nlohmann::json value) {
    writer.writeLine({{"id", id}, {"resolve", std::move(value)}});
    settled();
}

void CallRouter::Settlements::reject(const nlohmann::json& id, const std::string& code,
                                     const std::string& message,
                                     const std::optional<NativeError>& error) {
    // The "error" object is added only when the native side supplied a NativeError; rejections
    // raised by the router itself carry just code and message.
    nlohmann::json rejection = {{"code", code}, {"message", message}};
    if (error) {
        rejection["error"] = {
            {"domain", error->domain}, {"code", error->code}, {"description", error->description}};
    }
    writer.writeLine({{"id", id}, {"reject", std::move(rejection)}});
    settled();
}

const std::vector<CallRouter::HostAction>& CallRouter::hostActions() {
    // A function-local static, so the list is built once on first use, and C++ makes that first
    // initialization safe across threads.
    static const std::vector<HostAction> actions = {
        {"terminate", "", "a quit request (refused while a session runs)"},
        {"reopen", "", "the user opens the application again"},
        {"activate", "", "the application comes to the front"},
        {"deactivate", "", "another application comes to the front"},
        {"closeWindow", "", "the main window's close button"},
        {"resizeWindow", "[{\"width\":W,\"height\":H}]", "the user resizes the main window"},
        {"zoomWindow", "", "the main window's zoom button"},
        {"openURL", "[\"url\"]", "a URL opened with the application"},
        {"performMenuItem", "[\"title\"]", "an application-menu item is chosen"},
        {"offerUpdate", "[{\"version\":\"V\"}]", "the updater has an update ready"},
        {"postNotification", "[\"name\"]", "an in-process notification is posted"},
        {"state", "", "what the user would see: window, menu, beeps, methods"},
    };
    return actions;
}

void CallRouter::Settlements::settled() {
    // Both this and inputEnded use exchange on stopRequested, so whichever of them sees the count
    // at zero with input closed queues stopProgram, and it is queued at most once.
    if (--outstanding == 0 && inputClosed) {
        if (!stopRequested.exchange(true)) mainQueue.async(stopProgram);
    }
}

void CallRouter::inputEnded() {
    auto& state = *settlements_;
    state.inputClosed = true;
    // Covers input that ends with nothing under way, such as empty input or only blank lines,
    // where no settlement would ever call settled.
    if (state.outstanding == 0 && !state.stopRequested.exchange(true)) {
        state.mainQueue.async(state.stopProgram);
    }
}

void CallRouter::beginShutdown() {
    shuttingDown_ = true;
    // With stopRequested already true, the exchange in settled and inputEnded returns true, so
    // neither queues stopProgram again.
    settlements_->stopRequested = true;
}

void CallRouter::handleLine(std::optional<std::string> line) {
    // Counted before any check, so every rejection below and every later settlement balances it
    // through settled.
    ++settlements_->outstanding;
    const std::string where = "Line " + std::to_string(++lineNumber_);
    if (!line) {
        // There is no parsed id for an over-long line, so the rejection carries a null id.
        reject(nullptr, "invalid_call", where + " is too long to be a call.");
        return;
    }
    if (line->find_first_not_of(" \t\r") == std::string::npos) {
        // Undone without calling settled, so a blank line writes nothing and cannot by itself
        // trigger the stop.
        --settlements_->outstanding;  // blank lines are not calls
        return;
    }
    // Calls are copied and written recursively: one nested thousands of levels deep would
    // exhaust the stack, so such a call is refused before it is parsed.
    if (support::jsonNestingExceeds(*line)) {
        reject(nullptr, "invalid_call",
               where + ": a call may nest arrays and objects at most " +
                   std::to_string(support::kMaximumJSONNestingDepth) + " levels deep.");
        return;
    }
    nlohmann::json call;
    try {
        call = nlohmann::json::parse(*line);
    } catch (const nlohmann::json::exception& error) {
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without its tag;
        // a number beyond a double ("1e400") is "[json.exception.out_of_range.406] number
        // overflow parsing '1e400'".
        std::string detail = error.what();
        // Drops everything up to and including the first "] ", so
        // "[json.exception.parse_error.101] parse error at …" becomes "parse error at …".
        if (auto tag = detail.find("] "); tag != std::string::npos) detail = detail.substr(tag + 2);
        reject(nullptr, "invalid_call", where + " is not valid JSON: " + detail);
        return;
    }
    if (!call.is_object()) {
        reject(nullptr, "invalid_call",
               where + " is a JSON " + std::string(call.type_name()) +
                   "; a call is one JSON object: {\"id\":1,\"method\":\"NAME\",\"args\":[...]}.");
        return;
    }
    // A call without "id" is still answered, with a null id.
    nlohmann::json id = call.contains("id") ? call["id"] : nlohmann::json(nullptr);
    const LooseValue* methodValue = valueForKey(call, "method");
    if (methodValue == nullptr || !methodValue->is_string() ||
        methodValue->get_ref<const std::string&>().empty()) {
        reject(id, "invalid_call",
               where + ": a call must name its method as a string in \"method\".");
        return;
    }
    // A missing "args" is allowed and becomes an empty array; only one that is present and not an
    // array is refused.
    if (call.contains("args") && !call["args"].is_array()) {
        reject(id, "invalid_arguments", where + ": \"args\" must be an array of arguments.");
        return;
    }
    std::string method = methodValue->get<std::string>();
    nlohmann::json arguments = call.contains("args") ? call["args"] : nlohmann::json::array();

    // "host.resizeWindow" becomes the action "resizeWindow"; it is played later on the main queue,
    // and the id, action and arguments are copied into the task because the locals end here.
    if (method.starts_with(kHostPrefix)) {
        std::string action = method.substr(kHostPrefix.size());
        collaborators_.mainQueue.async(
            [this, id, action, arguments] { runHostCall(id, action, arguments); });
        return;
    }
    // "QuillaroNative.ping" and "ping" both reach the module as "ping"; the host prefix is tested
    // first, so a "host." method never gets here.
    if (method.starts_with(kNativePrefix)) method = method.substr(kNativePrefix.size());
    // The callbacks capture the shared Settlements and a copy of the id, not the router, so each
    // settles the right call whenever the module calls back.
    platform::Promise promise(
        [settlements = settlements_, id](nlohmann::json value) {
            settlements->resolve(id, std::move(value));
        },
        [settlements = settlements_, id](std::string code, std::string message,
                                         std::optional<NativeError> error) {
            settlements->reject(id, code, message, error);
        });
    collaborators_.bridge.call(QuillaroNative::kModuleName, method, std::move(arguments),
                               std::move(promise));
}

nlohmann::json CallRouter::windowState() const {
    platform::Window* window = collaborators_.delegate.mainWindow();
    // With no main window the state reports "window" as JSON null.
    if (window == nullptr) return nullptr;
    return {{"title", window->title},
            {"visible", window->isVisible()},
            {"frame", frameJson(window->frame())},
            {"titleHidden", window->titleHidden},
            {"resizable", window->resizable},
            {"zoomButtonEnabled", window->zoomButtonEnabled}};
}

void CallRouter::runHostCall(const nlohmann::json& id, const std::string& action,
                             const nlohmann::json& arguments) {
    // Checked when the task runs on the main queue, not when it was queued, so calls queued before
    // shutdown are refused.
    if (shuttingDown_ || collaborators_.application.isTerminated()) {
        reject(id, "application_terminated", "Quillaro has quit.");
        return;
    }
    auto& application = collaborators_.application;
    // The first argument, or nullptr when args is empty; each action that needs it checks its type
    // before using it.
    const LooseValue* first = arguments.is_array() && !arguments.empty() ? &arguments[0] : nullptr;
    try {
        if (action == "terminate") {
            bool terminated = application.terminate();
            resolve(id, {{"terminated", terminated}});
        } else if (action == "reopen") {
            application.reopen();
            platform::Window* window = collaborators_.delegate.mainWindow();
            // Visibility is read after reopen, so it reports whether reopening left a visible main
            // window.
            resolve(id, {{"windowVisible", window != nullptr && window->isVisible()}});
        } else if (action == "activate") {
            application.activate(false);
            resolve(id, nlohmann::json::object());
        } else if (action == "deactivate") {
            application.resignActive();
            resolve(id, nlohmann::json::object());
        } else if (action == "closeWindow") {
            platform::Window* window = collaborators_.delegate.mainWindow();
            if (window == nullptr) {
                reject(id, "no_window", "There is no main window.");
                return;
            }
            window->performClose();
            // Reported after performClose, so a close that only hides the window yields false.
            resolve(id, {{"windowVisible", window->isVisible()}});
        } else if (action == "resizeWindow" || action == "zoomWindow") {
            platform::Window* window = collaborators_.delegate.mainWindow();
            if (window == nullptr) {
                reject(id, "no_window", "There is no main window.");
                return;
            }
            if (action == "zoomWindow") {
                window->performZoom();
            } else {
                // Both sizes must be present and numeric, so the default of 0 passed to
                // numberOrDefault below is never used for a valid call.
                if (!isDictionary(first) || !isNumber(valueForKey(*first, "width")) ||
                    !isNumber(valueForKey(*first, "height"))) {
                    reject(id, "invalid_arguments", "Give the new size as {width, height}.");
                    return;
                }
                window->userResize({numberOrDefault(valueForKey(*first, "width"), 0),
                                    numberOrDefault(valueForKey(*first, "height"), 0)});
            }
            resolve(id, frameJson(window->frame()));
        } else if (action == "openURL") {
            if (first == nullptr || !first->is_string()) {
                reject(id, "invalid_arguments", "Give the URL as a string: [\"quillaro://...\"].");
                return;
            }
            bool handled = collaborators_.scriptHost.openURL(stringOrDefault(first, ""));
            resolve(id, {{"handled", handled}});
        } else if (action == "performMenuItem") {
            if (first == nullptr || !first->is_string()) {
                reject(id, "invalid_arguments", "Give the menu item's title as a string.");
                return;
            }
            auto menu = application.mainMenu();
            bool performed = false;
            // Only the submenu of the menu bar's first item is searched; with no menu, no items or
            // no submenu, the result is simply "performed": false.
            if (menu && menu->count() > 0 && menu->itemAt(0).submenu) {
                performed = menu->itemAt(0).submenu->performActionForItemWithTitle(
                    stringOrDefault(first, ""));
            }
            resolve(id, {{"performed", performed}});
        } else if (action == "offerUpdate") {
            if (!isDictionary(first) || !valueForKey(*first, "version") ||
                !valueForKey(*first, "version")->is_string()) {
                reject(id, "invalid_arguments", "Give the update as {\"version\": \"1.2\"}.");
                return;
            }
            std::string version =
                isDictionary(first) ? stringOrDefault(valueForKey(*first, "version"), "") : "";
            int before = collaborators_.updater.installs();
            collaborators_.updater.offerUpdate({version, version});
            // "postponed" is true when offering the update did not raise the install count, e.g. 2
            // before and 2 after.
            resolve(id, {{"postponed", collaborators_.updater.installs() == before}});
        } else if (action == "postNotification") {
            if (first == nullptr || !first->is_string()) {
                reject(id, "invalid_arguments", "Give the notification's name as a string.");
                return;
            }
            collaborators_.notificationCenter.post(stringOrDefault(first, ""), nullptr);
            resolve(id, nlohmann::json::object());
        } else if (action == "state") {
            nlohmann::json menuTitles = nlohmann::json::array();
            auto menu = application.mainMenu();
            if (menu && menu->count() > 0 && menu->itemAt(0).submenu) {
                // Uses the same first-submenu lookup as performMenuItem, so the titles listed are
                // the ones that action can choose from.
                menuTitles = menu->itemAt(0).submenu->titles();
            }
            resolve(id,
                    {{"window", windowState()},
                     {"applicationMenu", menuTitles},
                     {"beepCount", application.beepCount()},
                     {"active", application.isActive()},
                     {"nativeMethods",
                      collaborators_.bridge.exportedMethodNames(QuillaroNative::kModuleName)},
                     {"pendingUpdateInstall", collaborators_.delegate.hasPendingUpdateInstall()},
                     {"loadedBundleURL", collaborators_.scriptHost.loadedBundleURL()}});
        } else {
            // An unrecognised action still settles the call, with "unknown_method" naming the
            // action.
            reject(id, "unknown_method", "There is no host action named " + action + ".");
        }
    } catch (const std::exception& error) {
        // Any standard exception from the application or window models becomes a rejection, so the
        // call still settles once and the main queue keeps running.
        reject(id, "native_exception", error.what());
    }
}

}  // namespace quillaro::app
