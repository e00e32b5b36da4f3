#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::platform {

// Opens an address with the application the desktop registered for its scheme (the shared
// workspace's open-URL). Blocking; call it on the main queue, as the application does.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    // True when an application took the address; false when nothing handles its scheme or the
    // handler could not be started.
    virtual bool openURL(const std::string& address) = 0;
};

// The desktop's opener: `xdg-open`, asked only when the desktop has a handler for the address's
// scheme (`xdg-mime query default x-scheme-handler/<scheme>` names one), because `xdg-open` would
// otherwise hand an unknown address to any web browser it finds. An address without a scheme
// does not open. The query runs through `runner`; `xdg-open` is started by `launch`, by absolute
// path and never through a shell.
class XdgUrlOpener final : public UrlOpener {
  public:
    // Starts `xdgOpenPath` with `address`; true when it opened the address. Empty: the real
    // launch (`launchDetached` with a patience of 5 s).
    using Launch = std::function<bool(const std::string& xdgOpenPath, const std::string& address)>;

    explicit XdgUrlOpener(support::ToolRunner& runner, Launch launch = {},
                          std::string xdgOpenPath = "/usr/bin/xdg-open",
                          std::string xdgMimePath = "/usr/bin/xdg-mime");

    bool openURL(const std::string& address) override;

    // The scheme of `address` in lower case ("" when it has none): letters, digits, "+", "-" and
    // "." after a first letter, up to the first ":".
    static std::string schemeOf(const std::string& address);

    // The real launch: `xdg-open` in a session of its own with its standard streams on
    // /dev/null, so the application it starts never holds this process's pipes. True when it
    // exits with status 0, false on another status or a failed start; one still running after
    // `patience` (a handler that stays in the foreground) counts as opened and is reaped when it
    // ends.
    static bool launchDetached(const std::string& xdgOpenPath, const std::string& address,
                               std::chrono::milliseconds patience);

  private:
    support::ToolRunner& runner_;
    Launch launch_;
    std::string xdgOpenPath_;
    std::string xdgMimePath_;
};

// Test double: records every address asked for; the addresses in `openable` open, all others do
// not. Thread-safe.
class RecordingUrlOpener final : public UrlOpener {
  public:
    explicit RecordingUrlOpener(std::set<std::string> openable = {})
        : openable_(std::move(openable)) {}

    bool openURL(const std::string& address) override {
        std::lock_guard lock(mutex_);
        requested_.push_back(address);
        return openable_.contains(address);
    }
    void setOpenable(std::set<std::string> openable) {
        std::lock_guard lock(mutex_);
        openable_ = std::move(openable);
    }
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::string> openable_;
    std::vector<std::string> requested_;
};

}  // namespace quillaro::platform
