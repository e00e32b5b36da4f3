#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quillaro/app/ControlledBrowserControl.hpp"

namespace quillaro::app {

// Test double of the controlled browser: records every call in order (name and session) and
// answers the waiting calls from settable outcomes. Thread-safe.
class RecordingControlledBrowserControl final : public ControlledBrowserControl {
  public:
    // One logged call; `session` is null for the calls that take no session.
    struct Call {
        std::string name;
        LooseValue session;
    };

    void startWithSession(const LooseValue& session) override {
        record("startWithSession", session);
    }
    void ensureRunningForSession(const LooseValue& session) override {
        record("ensureRunningForSession", session);
    }
    void releaseControlKeepingBrowser() override { record("releaseControlKeepingBrowser"); }
    void stop() override { record("stop"); }
    void cancelPreparationForSession(const LooseValue& session) override {
        record("cancelPreparationForSession", session);
    }
    bool startWithSessionAndWait(const LooseValue& session, std::string* errorMessage) override {
        record("startWithSessionAndWait", session);
        // Recorded before the outcome is read, so a failing call still appears in the log.
        return outcome(errorMessage);
    }
    bool prepareWithSessionAndWait(const LooseValue& session, std::string* errorMessage) override {
        record("prepareWithSessionAndWait", session);
        return outcome(errorMessage);
    }
    bool openInternalProfileChromeAndWait(std::string* errorMessage) override {
        record("openInternalProfileChromeAndWait");
        return outcome(errorMessage);
    }
    // Also recorded; always the same idle payload, whatever was called before.
    LooseValue statusPayload() override {
        record("statusPayload");
        return {{"phase", "idle"},
                {"chromeInstalled", true},
                {"profilePath", "/profile"},
                {"currentUrl", ""},
                {"message", "Controlled Chrome is idle."}};
    }

    // The waiting calls fail with `message` from now on (an empty message: they succeed).
    void failWaitingCallsWith(std::string message) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(message);
    }
    // Returns a copy taken under the lock, so tests can read it while other threads keep
    // recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> callNames() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& call : calls_) names.push_back(call.name);
        return names;
    }
    // Empties the log only; the failure message set earlier stays in force.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    void record(std::string name, const LooseValue& session = nullptr) {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{std::move(name), session});
    }
    // On failure, writes the message only when `errorMessage` is non-null, then returns false; on
    // success, leaves it untouched.
    bool outcome(std::string* errorMessage) {
        std::lock_guard lock(mutex_);
        if (failure_.empty()) return true;
        if (errorMessage) *errorMessage = failure_;
        return false;
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    // Empty means the waiting calls succeed.
    std::string failure_;
};

}  // namespace quillaro::app
