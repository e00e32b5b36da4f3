#pragma once

// The helper's one service object: made once per process by main and kept until the process
// ends. It holds the session rules, the command-file channel, application termination, the
// event log and notices, and system restoration.
//
// Threading: the one-shot operations run on the thread that calls them; no operation may be
// entered twice at the same time. watch() runs two threads: the calling thread enforces the
// stored session (enforcement passes), a second thread serves the command folder (command
// passes). They share the service through `serviceMutex_`, which guards the session state, the
// state file, the event log, the notice dates and the preparation of the shared folder; the
// command thread holds it only to prepare the shared folder and to carry out one decoded
// request, never while it lists the command folder or removes what others left there (its own
// cursor, request-id memory and pending names belong to it alone). So enforcement never waits
// on the command folder, only on one command being carried out. The quarantine of planted
// trees has its own mutex (taken after `serviceMutex_` when both are needed).
//
// Errors: operations stop at the first error and throw it unchanged (a HelperCommandError, a
// HelperJSONDecodingError, a std::system_error of the file system ...); nothing done before it
// is rolled back.
//
// The operations are spread over several files by concern:
//   BlockerService.cpp          construction, status, session files, version, shared folder
//   BlockerServiceRestore.cpp   restore, DNS flush, running tools
//   BlockerServiceSessions.cpp  apply, update, cleanup and the lock rules
//   BlockerServiceCommands.cpp  command files, enforcement pass, daemon loop
//   BlockerServiceEvents.cpp    event log, notices, controlled-browser exemption

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/HelperFileSystem.hpp"
#include "QuillaroBlockerCore/HelperJSONCodec.hpp"
#include "QuillaroBlockerCore/HelperPaths.hpp"
#include "QuillaroBlockerCore/LegacyNetworkBlockCleanup.hpp"
#include "QuillaroBlockerCore/Models.hpp"
#include "QuillaroBlockerCore/PlantedTreeQuarantine.hpp"
#include "QuillaroBlockerCore/PreparedSharedFolder.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::helper {

class ApplicationBlocker;
class DaemonWakeSource;
class HelperBlockedApplicationNotifier;
struct AllowedProcessMatcher;

class BlockerService {
  public:
    using DateProvider = std::function<std::chrono::system_clock::time_point()>;
    // Receives one line of the daemon's log (without line end, not yet escaped).
    using LogSink = std::function<void(std::string_view)>;

    // Fills the properties and touches no file. A null fileManager gives LocalHelperFileSystem. A
    // null applicationBlocker gives ApplicationBlocker(paths); a null notifier gives the no-op
    // notifier in dry run, else the console-user notifier; an empty dateProvider gives the system
    // clock (used only for the notice cool-down); a null toolRunner gives the system tool runner
    // (DNS flush, pfctl); an empty logSink writes escaped lines to standard error; a null
    // wakeSource makes the daemon loop sleep its whole poll interval (no wake-up by events).
    BlockerService(
        HelperPaths paths, std::shared_ptr<HelperFileSystem> fileManager,
        std::shared_ptr<ApplicationBlocker> applicationBlocker = nullptr,
        std::shared_ptr<HelperBlockedApplicationNotifier> blockedApplicationNotifier = nullptr,
        double notificationCooldown = 30, DateProvider dateProvider = {},
        std::shared_ptr<support::ToolRunner> toolRunner = nullptr, LogSink logSink = {},
        std::shared_ptr<DaemonWakeSource> wakeSource = nullptr);
    ~BlockerService();

    BlockerService(const BlockerService&) = delete;
    BlockerService& operator=(const BlockerService&) = delete;

    // The helper's status: phase "active" (stored session running; it is the activeSession),
    // "expired" (stored session ended) or "idle" (no state file). Reads the state file only;
    // throws its read or decode error unchanged. Needs no root, writes nothing.
    HelperStatus status(const std::string& message);

    // Reads and decodes the session file at `path` (taken as given). Every failure becomes
    // HelperCommandError::sessionDecodeFailed.
    HelperSession loadSessionFromFile(const std::string& path);

    std::string encodeStatus(const HelperStatus& status) const;
    HelperVersionPayload version() const;
    std::string encodeVersion(const HelperVersionPayload& version) const;

    // Session rules. `requestingUserID` is the user who sent the command (the owner of the
    // request file that was read); none for the command line. apply makes that user the session's
    // owner (none when it is root); while an owned session runs, update, cleanup and a forced
    // restore from another user than its owner or root fail with sessionOwnedByAnotherUser before
    // anything is written. A session's own ownerUserID is never taken from the caller's
    // session: update keeps the stored owner.
    HelperStatus apply(const HelperSession& session,
                       std::optional<std::uint32_t> requestingUserID = std::nullopt);
    HelperStatus update(const HelperSession& session,
                        std::optional<std::uint32_t> requestingUserID = std::nullopt);
    HelperStatus cleanupIfExpired(std::optional<std::uint32_t> requestingUserID = std::nullopt);

    // Command channel and daemon loop.
    HelperStatus enforceActiveSession();
    void processPendingCommands();
    [[noreturn]] void watch(double pollInterval);

    // Ends a session on the machine: root rule (outside dry run), lock check (unless forced),
    // owner check (a forced restore of a running owned session by another user), legacy network
    // blocks, state file, event log, notice dates, shared folder, DNS caches.
    void restore(bool force, std::optional<std::uint32_t> requestingUserID = std::nullopt);

  private:
    void applyBlocks(const HelperSession& session,
                     const std::optional<HelperSession>& previousSession);
    bool sessionIncludesExistingTargets(const HelperSession& next,
                                        const HelperSession& existing) const;
    // Throws sessionOwnedByAnotherUser when `stored` runs, has an owner, and the requester is
    // a user other than that owner and root (the command line, no requester, may always).
    static void enforceOwnerRule(const HelperSession& stored,
                                 std::optional<std::uint32_t> requestingUserID);
    // Creates the command folder, sets it and the shared folder to 1777 (everyone may add
    // files, nobody may move or delete another user's) and writes the readiness file (0644) by
    // rename; a mode that is already right is not set again, and a readiness file that already
    // holds its text with its mode is not rewritten, so an unchanged folder costs no disk write.
    // Refuses (ELOOP) a symbolic link standing at the shared folder before anything is
    // created or changed. Both folders are opened once without following a link, the command
    // folder relative to the shared one; every step after the opening acts on the opened
    // folders, which are returned for the caller's own steps. An entry of the wrong kind at one
    // of the helper's own names in the shared folder (a link or file at the command folder, a
    // folder at the readiness file or the event log ...) is removed first, never followed.
    // A shared folder or command folder that belongs to another user than the helper's (made
    // first by someone else where anyone may create it) is moved aside and made anew; a folder
    // that, once opened, is still not the helper's own is refused (EPERM), so a command folder
    // the helper does not own is never served.
    PreparedSharedFolder prepareCommandDirectory();
    // The shared folder opened without following a link, or none when nothing (or no folder)
    // stands at its path. Refuses (ELOOP) a link standing there.
    std::unique_ptr<HelperDirectory> openSharedFolderIfPresent();
    void appendBlockedApplicationEvents(const std::vector<HelperBlockedAppEvent>& events);
    void notifyBlockedApplicationEvents(const std::vector<HelperBlockedAppEvent>& events);
    std::vector<AllowedProcessMatcher> controlledChromeAllowedProcessMatchers(
        const HelperSession& session) const;
    // Answers and deletes the request file `fileName` of the opened command folder. The command
    // runs as the owner of the file that is read (never as the owner the listing saw, which may
    // be another file's by then), who also receives the answer; `listedOwner` receives it only
    // when no acceptable file could be read. Never throws: an answer that cannot be written is
    // logged.
    void processCommandRequest(HelperDirectory& commandFolder, const std::string& fileName,
                               uid_t listedOwner);
    // Removes what stands at `name` in `folder` unless it is of the kind `expected` (or
    // nothing): a folder is first renamed aside, then removed without following anything in it.
    void removeWrongKindOfEntry(HelperDirectory& folder, const std::string& name,
                                HelperFileType expected);
    // Unlinks a file at `name`, or takes a folder there out of the way: into the quarantine when
    // `mayQuarantine` (removed later in bounded steps), else renamed aside and removed at once
    // (the shared folder itself, which holds the quarantine).
    void discardEntry(HelperDirectory& folder, const std::string& name, bool mayQuarantine = true);
    // Makes the quarantine in the shared folder, when there is none yet and it can be.
    void ensureQuarantine();
    // Removes at most `budget` entries of the planted trees in the quarantine.
    void removeQuarantinedEntries(std::size_t budget);
    // Ids of requests carried out recently, with when: a replayed request is refused.
    std::map<std::string, std::chrono::system_clock::time_point> executedRequestIDs_;
    LogSink logSink_;
    // Outside dry run: dscacheutil and the two killall runs; every failure ignored.
    void flushDNSCaches();
    // Runs the tool with merged output; returns it as UTF-8 (empty when invalid). Throws only
    // when the tool cannot be launched; the exit status is not looked at.
    std::string run(const std::string& executable, const std::vector<std::string>& arguments);

    // Shared by the operations above.
    // The stored session, or nothing when no entry stands at the state path; throws the read or
    // decode error.
    std::optional<HelperSession> loadStoredSession() const;
    // True while endsAt lies strictly after the system clock's current time.
    static bool isRunning(const HelperSession& session);
    // Throws helperRequiresRoot outside dry run when the real user id is not 0.
    void enforceRootRule() const;

    HelperPaths paths_;
    std::shared_ptr<ApplicationBlocker> applicationBlocker_;
    std::shared_ptr<support::ToolRunner> toolRunner_;  // DNS flush and pfctl
    LegacyNetworkBlockCleanup legacyNetworkBlockCleanup_;
    std::shared_ptr<HelperBlockedApplicationNotifier> blockedApplicationNotifier_;
    double notificationCooldown_;
    DateProvider dateProvider_;
    HelperJSONEncoder encoder_;
    HelperJSONDecoder decoder_;
    std::shared_ptr<HelperFileSystem> fileManager_;
    std::map<std::string, std::chrono::system_clock::time_point>
        lastNotificationDatesByBundleIdentifier_;
    std::shared_ptr<DaemonWakeSource> wakeSource_;

    std::mutex serviceMutex_;
    std::mutex quarantineMutex_;
    std::unique_ptr<PlantedTreeQuarantine> quarantine_;
    // Command thread only: where the bounded listing of the command folder stands, and request
    // names known but not yet taken up.
    DirectoryCursor commandFolderCursor_;
    std::vector<std::string> pendingRequestNames_;

    // Reads request files and the event log from the shared folder without trusting what
    // stands there; made on first use.
    std::mutex readerMutex_;
    const class SharedFolderFileReader& sharedFolderFileReader();
    std::shared_ptr<const SharedFolderFileReader> sharedFolderFileReader_;
};

}  // namespace quillaro::helper
