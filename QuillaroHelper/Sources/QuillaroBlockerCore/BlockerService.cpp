#include "QuillaroBlockerCore/BlockerService.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "QuillaroBlockerCore/ApplicationBlocker.hpp"
#include "QuillaroBlockerCore/BlockedApplicationNotifier.hpp"
#include "QuillaroBlockerCore/DaemonLoop.hpp"
#include "QuillaroBlockerCore/DaemonWakeSource.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/LocalHelperFileSystem.hpp"
#include "quillaro/support/Uuid.hpp"

namespace quillaro::helper {

namespace {

constexpr std::string_view readinessFileText = "3\n";
// Everyone may add files; only an entry's owner (and root) may rename or delete it, so nobody
// can take another user's request or answer out of the folder.
constexpr mode_t sharedFolderMode = 01777;
// Planted folders are removed this deep at most.
constexpr int maximumRemovedFolderDepth = 32;
constexpr mode_t readinessFileMode = 0644;

// Fails (EPERM) unless `folder` itself belongs to `user`.
void refuseUnlessOwnedBy(const HelperDirectory& folder, uid_t user) {
    if (folder.owner() != user) {
        throw std::system_error(
            EPERM, std::generic_category(),
            "Refusing to serve \"" + folder.path().string() + "\": it belongs to another user");
    }
}

std::shared_ptr<HelperFileSystem> fileSystemOrLocal(std::shared_ptr<HelperFileSystem> given) {
    return given ? std::move(given) : std::make_shared<LocalHelperFileSystem>();
}

std::shared_ptr<support::ToolRunner> toolRunnerOrSystem(
    std::shared_ptr<support::ToolRunner> given) {
    return given ? std::move(given) : std::make_shared<support::SystemToolRunner>();
}

// The folder without trailing separators, so that a link standing at it is seen as a link
// ("/a/link/" would resolve the link).
std::filesystem::path folderEntry(const std::filesystem::path& folder) {
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

BlockerService::BlockerService(
    HelperPaths paths, std::shared_ptr<HelperFileSystem> fileManager,
    std::shared_ptr<ApplicationBlocker> applicationBlocker,
    std::shared_ptr<HelperBlockedApplicationNotifier> blockedApplicationNotifier,
    double notificationCooldown, DateProvider dateProvider,
    std::shared_ptr<support::ToolRunner> toolRunner, LogSink logSink,
    std::shared_ptr<DaemonWakeSource> wakeSource)
    : logSink_(logSink ? std::move(logSink) : LogSink(&DaemonLoop::writeLogLine)),
      paths_(std::move(paths)),
      applicationBlocker_(applicationBlocker ? std::move(applicationBlocker)
                                             : std::make_shared<ApplicationBlocker>(paths_)),
      toolRunner_(toolRunnerOrSystem(std::move(toolRunner))),
      legacyNetworkBlockCleanup_(paths_, fileSystemOrLocal(fileManager), toolRunner_),
      blockedApplicationNotifier_(
          blockedApplicationNotifier
              ? std::move(blockedApplicationNotifier)
              : (paths_.dryRun() ? std::shared_ptr<HelperBlockedApplicationNotifier>(
                                       std::make_shared<NoopBlockedApplicationNotifier>())
                                 : std::make_shared<ConsoleUserBlockedApplicationNotifier>())),
      notificationCooldown_(notificationCooldown),
      dateProvider_(dateProvider ? std::move(dateProvider)
                                 : DateProvider([] { return std::chrono::system_clock::now(); })),
      fileManager_(fileSystemOrLocal(std::move(fileManager))),
      wakeSource_(std::move(wakeSource)) {}

BlockerService::~BlockerService() = default;

HelperStatus BlockerService::status(const std::string& message) {
    const std::optional<HelperSession> stored = loadStoredSession();
    HelperStatus result;
    if (!stored) {
        result.phase = "idle";
    } else if (isRunning(*stored)) {
        result.phase = "active";
        result.activeSession = *stored;
    } else {
        result.phase = "expired";
    }
    result.helperInstalled = true;
    result.hostsBlockPresent = false;
    result.pfAnchorPresent = false;
    result.message = message;
    return result;
}

HelperSession BlockerService::loadSessionFromFile(const std::string& path) {
    try {
        return decoder_.decode<HelperSession>(fileManager_->readFile(path));
    } catch (const std::exception&) {
        throw HelperCommandError::sessionDecodeFailed();
    }
}

std::string BlockerService::encodeStatus(const HelperStatus& status) const {
    return encoder_.encode(status);
}

HelperVersionPayload BlockerService::version() const {
    return HelperVersionPayload{std::string(QuillaroHelperVersion),
                                std::string(QuillaroHelperProtocolVersion)};
}

std::string BlockerService::encodeVersion(const HelperVersionPayload& version) const {
    return encoder_.encode(version);
}

PreparedSharedFolder BlockerService::prepareCommandDirectory() {
    const std::filesystem::path commandDirectory = folderEntry(paths_.commandDirectory());
    const std::filesystem::path sharedDirectory = folderEntry(paths_.sharedDirectory());

    // A link planted at the shared folder would make root create, change and write things
    // wherever it points, so one is refused outright. (A link at the command folder is healed
    // below, inside the opened shared folder.)
    if (fileManager_->entryType(sharedDirectory) == HelperFileType::symbolicLink) {
        throw std::system_error(
            ELOOP, std::generic_category(),
            "Refusing the symbolic link at \"" + sharedDirectory.string() + "\"");
    }
    const std::string commandFolderName = commandDirectory.filename().string();
    if (commandFolderName.empty() || commandFolderName == "." || commandFolderName == "..") {
        throw std::system_error(EINVAL, std::generic_category(),
                                "Not a command folder: \"" + commandDirectory.string() + "\"");
    }

    // Where the folder above is writable by everyone, another user may have made the shared
    // folder first and could then move the command folder and the readiness file away and plant
    // their own: a shared folder that is not the helper's own is moved aside and made anew.
    const uid_t helperUser = ::geteuid();
    if (fileManager_->entryType(sharedDirectory) == HelperFileType::directory) {
        std::unique_ptr<HelperDirectory> parent =
            fileManager_->openDirectoryWithoutFollowing(sharedDirectory.parent_path());
        const std::string sharedName = sharedDirectory.filename().string();
        const std::optional<HelperEntryInfo> found = parent->entryInfo(sharedName);
        if (found && found->type == HelperFileType::directory && found->owner != helperUser) {
            logSink_("Replacing the folder at \"" + sharedDirectory.string() +
                     "\": it belongs to another user.");
            // The quarantine lies inside the folder being replaced: the folder is removed here
            // and a new quarantine is made in the new one when next needed.
            {
                std::lock_guard lock(quarantineMutex_);
                quarantine_.reset();
            }
            discardEntry(*parent, sharedName, false);
        }
    }

    // A link swapped in after the check above is caught by the openings, which never follow
    // one; from there on, every step acts on the folders that were opened, and each must be
    // the helper's own: one that another user made meanwhile is refused, never served.
    fileManager_->createDirectories(sharedDirectory);
    PreparedSharedFolder folders;
    folders.sharedFolder = fileManager_->openDirectoryWithoutFollowing(sharedDirectory);
    HelperDirectory& shared = *folders.sharedFolder;
    refuseUnlessOwnedBy(shared, helperUser);
    removeWrongKindOfEntry(shared, commandFolderName, HelperFileType::directory);
    if (const std::optional<HelperEntryInfo> found = shared.entryInfo(commandFolderName);
        found && found->type == HelperFileType::directory && found->owner != helperUser) {
        logSink_("Replacing the folder at \"" + commandDirectory.string() +
                 "\": it belongs to another user.");
        discardEntry(shared, commandFolderName);
    }
    shared.createDirectory(commandFolderName);
    folders.commandFolder = shared.openDirectory(commandFolderName);
    refuseUnlessOwnedBy(*folders.commandFolder, helperUser);

    // Checked on every call, changed only when they differ: a pass over an unchanged folder
    // writes nothing to the disk.
    for (HelperDirectory* folder : {folders.sharedFolder.get(), folders.commandFolder.get()}) {
        if (folder->permissions() != sharedFolderMode) folder->setPermissions(sharedFolderMode);
    }
    const std::string readinessName = paths_.commandProtocolPath().filename().string();
    removeWrongKindOfEntry(shared, readinessName, HelperFileType::regularFile);
    const support::SafeReadResult readiness =
        shared.readFileWithoutFollowing(readinessName, readinessFileText.size() + 1);
    const bool readinessStands = readiness.status == support::SafeReadStatus::ok &&
                                 readiness.bytes == readinessFileText &&
                                 (readiness.info.st_mode & 07777) == readinessFileMode;
    if (!readinessStands) {
        shared.writeFileAtomically(readinessName, readinessFileText, readinessFileMode);
    }
    removeWrongKindOfEntry(shared, paths_.blockedApplicationEventsPath().filename().string(),
                           HelperFileType::regularFile);
    return folders;
}

void BlockerService::removeWrongKindOfEntry(HelperDirectory& folder, const std::string& name,
                                            HelperFileType expected) {
    const HelperFileType found = folder.entryType(name);
    if (found == HelperFileType::none || found == expected) return;
    logSink_("Removing what was planted at \"" + (folder.path() / name).string() +
             "\": it is not what the helper keeps there.");
    discardEntry(folder, name);
}

void BlockerService::discardEntry(HelperDirectory& folder, const std::string& name,
                                  bool mayQuarantine) {
    // What stands there may change under us (another user's entry): whatever it is by then, it
    // is unlinked or moved, never followed; an entry already gone is no failure.
    auto gone = [](const std::system_error& error) {
        return error.code() == std::errc::no_such_file_or_directory;
    };
    if (folder.entryType(name) != HelperFileType::directory) {
        try {
            folder.removeFile(name);
            return;
        } catch (const std::system_error& error) {
            if (gone(error)) return;
            if (error.code() != std::errc::is_a_directory &&
                error.code() != std::errc::operation_not_permitted) {
                throw;
            }
        }
    }
    // A folder goes to the quarantine at once, whatever it holds; the command thread removes
    // it there in bounded steps.
    bool needsQuarantine = false;
    {
        std::lock_guard lock(quarantineMutex_);
        needsQuarantine = !quarantine_;
    }
    if (needsQuarantine && mayQuarantine) {
        // Made the first time it is needed, in the shared folder as it stands now.
        try {
            ensureQuarantine();
        } catch (const std::exception& error) {
            logSink_(std::string("Could not open the shared folder: ") + error.what());
        }
    }
    {
        std::lock_guard lock(quarantineMutex_);
        if (quarantine_ && mayQuarantine) {
            try {
                quarantine_->take(folder, name);
                return;
            } catch (const std::system_error& error) {
                if (gone(error)) return;
                if (error.code() != std::errc::cross_device_link) throw;
            }
        }
    }
    // Renamed first, so the name is free at once even when the removal fails part way.
    const std::string aside = ".quillaro-discarded-" + support::makeLowercaseUuid();
    try {
        folder.renameEntry(name, aside);
    } catch (const std::system_error& error) {
        if (gone(error)) return;
        throw;
    }
    try {
        folder.removeTree(aside, maximumRemovedFolderDepth);
    } catch (const std::exception& error) {
        logSink_(std::string("Could not remove a planted folder: ") + error.what());
    }
}

void BlockerService::ensureQuarantine() {
    std::unique_ptr<HelperDirectory> shared = openSharedFolderIfPresent();
    if (!shared) return;
    std::lock_guard lock(quarantineMutex_);
    if (quarantine_) return;
    try {
        quarantine_ = std::make_unique<PlantedTreeQuarantine>(std::move(shared));
    } catch (const std::exception& error) {
        logSink_(std::string("Could not make the quarantine for planted folders: ") + error.what());
    }
}

void BlockerService::removeQuarantinedEntries(std::size_t budget) {
    std::lock_guard lock(quarantineMutex_);
    if (!quarantine_) return;
    try {
        quarantine_->removeSome(budget);
        // Emptied: the folder goes too, and a new one is made when next needed.
        if (quarantine_->removeIfEmpty()) quarantine_.reset();
    } catch (const std::exception& error) {
        logSink_(std::string("Could not remove a planted folder: ") + error.what());
    }
}

std::unique_ptr<HelperDirectory> BlockerService::openSharedFolderIfPresent() {
    try {
        return fileManager_->openDirectoryWithoutFollowing(folderEntry(paths_.sharedDirectory()));
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory ||
            error.code() == std::errc::not_a_directory) {
            return nullptr;
        }
        throw;
    }
}

std::optional<HelperSession> BlockerService::loadStoredSession() const {
    const auto statePath = paths_.statePath();
    if (!fileManager_->fileExists(statePath)) return std::nullopt;
    return decoder_.decode<HelperSession>(fileManager_->readFile(statePath));
}

bool BlockerService::isRunning(const HelperSession& session) {
    return session.endsAt > std::chrono::system_clock::now();
}

void BlockerService::enforceRootRule() const {
    if (!paths_.dryRun() && ::getuid() != 0) throw HelperCommandError::helperRequiresRoot();
}

}  // namespace quillaro::helper
