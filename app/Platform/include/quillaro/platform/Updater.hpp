#pragma once

#include <functional>
#include <string>

#include "quillaro/platform/HostEvents.hpp"

namespace quillaro::platform {

// The updater's own names. The application's information list holds the address of the update
// feed (an RSS appcast) under `kUpdateFeedURLInfoKey`; the feed writes the updater's elements
// (version, shortVersionString, releaseNotesLink, and a version attribute) in the updater's
// appcast namespace, with the prefix `kAppcastNamespacePrefix`.
inline constexpr const char* kUpdateFeedURLInfoKey = "QuillaroUpdateFeedURL";
inline constexpr const char* kAppcastNamespacePrefix = "quillaro";
inline constexpr const char* kAppcastNamespaceURI = "https://vorn.at/xml-namespaces/quillaro-update";

// An update the updater found and downloaded.
struct UpdateItem {
    std::string version;
    std::string displayVersion;
};

// The updater's continuation that installs the update and relaunches the application.
using InstallHandler = std::function<void()>;

// What the updater asks its delegate.
class UpdaterDelegate {
  public:
    virtual ~UpdaterDelegate() = default;
    // True: the delegate holds `install` and calls it later (the relaunch is postponed);
    // false: the updater installs and relaunches at once.
    virtual bool updaterShouldPostponeRelaunchForUpdate(const UpdateItem& item,
                                                        InstallHandler install) = 0;
};

// The software-update framework's standard updater controller, as the application uses it.
// Called on the main thread.
class UpdaterController {
  public:
    virtual ~UpdaterController() = default;
    virtual void setDelegate(UpdaterDelegate* delegate) = 0;
    virtual void startUpdater() = 0;
    // The user-initiated check ("Check for Updates…").
    virtual void checkForUpdates() = 0;
    virtual bool automaticallyChecksForUpdates() = 0;
    virtual bool sessionInProgress() = 0;
    virtual void checkForUpdatesInBackground() = 0;
};

// The updater of this machine. There is no update feed here: a check is reported as
// "updateCheck" ({"userInitiated": …}) and finds nothing. `offerUpdate` plays the part of an
// update that was found and downloaded: the delegate is asked whether to postpone; the install is
// reported as "updateInstalled". Counts are kept for tests. Main thread only.
class HostUpdaterController final : public UpdaterController {
  public:
    explicit HostUpdaterController(HostEventSink& events) : events_(events) {}

    void setDelegate(UpdaterDelegate* delegate) override { delegate_ = delegate; }
    void startUpdater() override { started_ = true; }
    void checkForUpdates() override;
    bool automaticallyChecksForUpdates() override { return automaticChecks_; }
    bool sessionInProgress() override { return sessionInProgress_; }
    void checkForUpdatesInBackground() override;

    void setAutomaticallyChecksForUpdates(bool enabled) { automaticChecks_ = enabled; }
    void setSessionInProgress(bool inProgress) { sessionInProgress_ = inProgress; }
    // An update is ready to install: asks the delegate, then installs now or when it says so.
    void offerUpdate(const UpdateItem& item);

    bool started() const { return started_; }
    int userInitiatedChecks() const { return userInitiatedChecks_; }
    int backgroundChecks() const { return backgroundChecks_; }
    int installs() const { return installs_; }

  private:
    HostEventSink& events_;
    UpdaterDelegate* delegate_ = nullptr;
    bool started_ = false;
    bool automaticChecks_ = true;
    bool sessionInProgress_ = false;
    int userInitiatedChecks_ = 0;
    int backgroundChecks_ = 0;
    int installs_ = 0;
};

}  // namespace quillaro::platform
