#include "QuillaroBlockerCore/ProcProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "QuillaroBlockerCore/ProcProcessFiles.hpp"
#include "QuillaroBlockerCore/ProcessEventConnector.hpp"

namespace quillaro::helper {
namespace {

// "<pid>/status" is a few kilobytes; the "Uid:" line comes early.
constexpr std::size_t statusReadLimit = 16 * 1024;

// The pids of /proc's folder (its all-digit names), read through a fresh descriptor so that
// each listing starts at the beginning.
std::vector<std::int32_t> listPids(int procFd, const std::filesystem::path& procRoot) {
    const int descriptor = ::openat(procFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not list \"" + procRoot.string() + "\"");
    }
    DIR* folder = ::fdopendir(descriptor);
    if (folder == nullptr) {
        const int error = errno;
        ::close(descriptor);
        throw std::system_error(error, std::generic_category(),
                                "Could not list \"" + procRoot.string() + "\"");
    }
    std::vector<std::int32_t> pids;
    while (const dirent* entry = ::readdir(folder)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9') continue;
        std::int64_t value = 0;
        bool digits = true;
        for (const char* character = name; *character != '\0'; ++character) {
            if (*character < '0' || *character > '9' || value > 0x7FFFFFFF) {
                digits = false;
                break;
            }
            value = value * 10 + (*character - '0');
        }
        if (digits && value <= 0x7FFFFFFF) pids.push_back(static_cast<std::int32_t>(value));
    }
    ::closedir(folder);
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

ProcProcessTable::ProcProcessTable(Options options) : options_(std::move(options)) {
    procFd_ = ::open(options_.procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd_ < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not open \"" + options_.procRoot.string() + "\"");
    }
    loaders_ = options_.loaders ? *options_.loaders : DynamicLoaders::ofThisSystem();
    if (options_.useProcessEvents) connector_ = ProcessEventConnector::open();
}

ProcProcessTable::~ProcProcessTable() {
    connector_.reset();
    if (procFd_ >= 0) ::close(procFd_);
}

int ProcProcessTable::processEventDescriptor() const {
    return connector_ ? connector_->descriptor() : -1;
}

bool ProcProcessTable::listensToProcessEvents() const { return connector_ != nullptr; }

std::uint64_t ProcProcessTable::filesRead() const {
    std::lock_guard lock(mutex_);
    return filesRead_;
}

bool ProcProcessTable::absorbProcessEvents() {
    std::lock_guard lock(mutex_);
    return absorbLocked();
}

bool ProcProcessTable::absorbLocked() {
    if (!connector_) return false;
    std::vector<ProcessEventConnector::Event> events;
    if (!connector_->drain(events)) {
        eventsComplete_ = false;
        // Forks were missed: a process's own record may be wrong now (its pid reused unseen).
        forkRecords_.clear();
        // Execs were missed too: a kept row that passed for an unchanged fork may have started a
        // program since, so it is shown as one the events never told of. A row that had started
        // a program keeps what it was forked from, which stays true while its row stands.
        for (auto& [pid, entry] : entries_) {
            if (entry.row.unchangedForkAncestors == 0) continue;
            entry.row.forkAncestors.clear();
            entry.row.unchangedForkAncestors = 0;
        }
    }
    bool sawExec = false;
    for (const auto& event : events) {
        using Kind = ProcessEventConnector::Event::Kind;
        switch (event.kind) {
            case Kind::exec:
                sawExec = true;
                stale_.insert(event.pid);
                // It runs another program now: a fork of none of its ancestors any more.
                if (const auto record = forkRecords_.find(event.pid);
                    record != forkRecords_.end()) {
                    record->second.unchanged = 0;
                }
                break;
            case Kind::userChanged:
                stale_.insert(event.pid);
                break;
            case Kind::fork: {
                ended_.erase(event.pid);  // the pid passed to a new process
                stale_.insert(event.pid);
                // The child runs its parent's code as it is now: an unchanged fork of the parent
                // and of every ancestor the parent still is one of.
                ForkRecord record{{event.parentPid}, 1};
                if (const auto parent = forkRecords_.find(event.parentPid);
                    parent != forkRecords_.end()) {
                    const std::size_t kept =
                        std::min(parent->second.ancestors.size(), maximumForkAncestors - 1);
                    record.ancestors.insert(
                        record.ancestors.end(), parent->second.ancestors.begin(),
                        parent->second.ancestors.begin() + static_cast<std::ptrdiff_t>(kept));
                    record.unchanged += std::min(parent->second.unchanged, kept);
                }
                forkRecords_.insert_or_assign(event.pid, std::move(record));
                break;
            }
            case Kind::exit:
                // Its record goes with its row, once the row is known to have ended (below).
                stale_.erase(event.pid);
                ended_.insert(event.pid);
                break;
        }
    }
    return sawExec;
}

bool ProcProcessTable::readEntry(std::int32_t pid, Entry& entry, const Entry* previous) {
    const std::string folder = std::to_string(pid);
    // `previous` may be `entry` itself.
    const std::uint64_t previousStartTime = previous ? previous->row.startTime : 0;
    const auto previousUnsettledSince = previous ? previous->unsettledSince : std::nullopt;
    const auto previousTitleSince = previous ? previous->titleSince : std::nullopt;
    const std::string previousCommand = previous ? previous->row.command : std::string();
    // The program before anything else: a process that starts another program while it is read
    // (its exec lands between the reads) would show the old program's command line beside the new
    // program, so such a row is unsettled (below), and read again.
    struct stat programBefore {};
    const bool hadProgram = ::fstatat(procFd_, (folder + "/exe").c_str(), &programBefore, 0) == 0;
    // The command line next: a process that ends after it was read shows as a zombie in its
    // stat, and the next exit event or check reads it again.
    bool truncated = false;
    ++filesRead_;
    const auto commandLine =
        procfs::readBounded(procFd_, folder + "/cmdline", options_.commandLineLimit, &truncated);
    if (!commandLine) return false;
    ++filesRead_;
    const auto stat = procfs::readStat(procFd_, pid);
    if (!stat) return false;
    ++filesRead_;
    const auto status = procfs::readBounded(procFd_, folder + "/status", statusReadLimit);
    if (!status) return false;

    entry.row =
        RunningProcess(pid, stat->ppid, procfs::displayCommand(*commandLine, truncated, *stat),
                       procfs::parseRealUserID(*status));
    entry.row.startTime = stat->startTime;
    entry.row.commandTruncated = truncated;
    if (const auto record = forkRecords_.find(pid); record != forkRecords_.end()) {
        entry.row.forkAncestors = record->second.ancestors;
        entry.row.unchangedForkAncestors = record->second.unchanged;
    }
    // Read once per process and program: a row is read again only after an exec (or a reused
    // pid), and then the link names the new program.
    entry.row.executable = procfs::readExecutable(procFd_, pid);
    readProgramIdentities(pid, entry.row);
    entry.name = stat->name;
    entry.state = stat->state;
    // A live process with a program but no command line, or whose program changed while it was
    // read: in an exec. A process of the same program as its parent: maybe a fork caught
    // retitling itself, which clears its old title and writes the new one over it, its program's
    // path first (Chromium's processes), so a read may catch any mix of the two; it is confirmed
    // once its command line has read the same for a while. Whether that matters is the reader's
    // to judge (RunningProcess::commandLineUnconfirmed).
    entry.unsettledSince.reset();
    entry.titleSince.reset();
    if (stat->state == 'Z' || !entry.row.executableIdentity) return true;
    const bool execWhileRead =
        !hadProgram || FileIdentity::of(programBefore) != *entry.row.executableIdentity;
    const bool inExec = execWhileRead || commandLine->find_first_not_of('\0') == std::string::npos;
    const bool samePrevious = previous && previousStartTime == entry.row.startTime;
    const auto now = std::chrono::steady_clock::now();
    // Since when the command line has read as it does now, this process's read after read.
    const bool sameTitle = samePrevious && previousCommand == entry.row.command;
    entry.titleSince = sameTitle && previousTitleSince ? *previousTitleSince : now;
    const bool unconfirmed = (!sameTitle || now - *entry.titleSince < options_.retitleSettleTime) &&
                             runsProgramOf(stat->ppid, *entry.row.executableIdentity);
    if (inExec || unconfirmed) {
        entry.unsettledSince =
            samePrevious && previousUnsettledSince ? *previousUnsettledSince : now;
        const bool recent = now - *entry.unsettledSince < options_.unsettledLimit;
        entry.row.commandLineUnsettled = inExec && recent;
        entry.row.commandLineUnconfirmed = unconfirmed && recent;
    }
    return true;
}

bool ProcProcessTable::runsProgramOf(std::int32_t pid, const FileIdentity& program) const {
    struct stat info {};
    return pid > 0 && ::fstatat(procFd_, (std::to_string(pid) + "/exe").c_str(), &info, 0) == 0 &&
           FileIdentity::of(info) == program;
}

void ProcProcessTable::readProgramIdentities(std::int32_t pid, RunningProcess& row) const {
    const std::string folder = std::to_string(pid);
    struct stat info {};
    if (::fstatat(procFd_, (folder + "/exe").c_str(), &info, 0) != 0) return;
    row.executableIdentity = FileIdentity::of(info);
    if (!loaders_.contains(*row.executableIdentity)) return;

    LoaderArgumentScanner scanner;
    procfs::forEachArgument(procFd_, pid, PATH_MAX, [&](std::string_view argument, bool truncated) {
        return scanner.feed(argument, truncated);
    });
    if (!scanner.program()) return;
    // As the loader opens it: in the process's own root and working folder.
    const std::string& program = *scanner.program();
    const std::string path =
        program.front() == '/' ? folder + "/root" + program : folder + "/cwd/" + program;
    if (::fstatat(procFd_, path.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode)) {
        row.loadedProgramIdentity = FileIdentity::of(info);
    }
}

bool ProcProcessTable::revalidate(std::int32_t pid, Entry& entry) {
    ++filesRead_;
    const auto stat = procfs::readStat(procFd_, pid);
    if (!stat) return false;
    if (stat->startTime != entry.row.startTime || stat->name != entry.name ||
        stat->state != entry.state) {
        return readEntry(pid, entry, &entry);
    }
    entry.row.ppid = stat->ppid;
    return true;
}

void ProcProcessTable::updateFromFullListing(bool trusted) {
    const std::vector<std::int32_t> pids = listPids(procFd_, options_.procRoot);
    std::map<std::int32_t, Entry> next;
    for (const std::int32_t pid : pids) {
        auto kept = entries_.find(pid);
        Entry entry;
        bool present = false;
        if (kept == entries_.end() || stale_.count(pid) != 0 || ended_.count(pid) != 0) {
            present = readEntry(pid, entry, kept == entries_.end() ? nullptr : &kept->second);
        } else {
            entry = std::move(kept->second);
            // A child of an ended process has a new parent.
            present = (trusted && ended_.count(entry.row.ppid) == 0) || revalidate(pid, entry);
        }
        if (present) next.emplace_hint(next.end(), pid, std::move(entry));  // else: ended
    }
    // A process whose first thread gives way to another thread that is starting a program is
    // left out of the folder's listing for that moment, though it lives on.
    for (auto& [pid, entry] : entries_) {
        if (!std::binary_search(pids.begin(), pids.end(), pid) && !ended_.contains(pid) &&
            livesOn(pid, entry)) {
            next.emplace(pid, std::move(entry));
        }
    }
    entries_ = std::move(next);
    // A process no longer listed has ended, whether or not its exit was heard of.
    std::erase_if(forkRecords_, [&](const auto& record) {
        return entries_.find(record.first) == entries_.end();
    });
}

bool ProcProcessTable::livesOn(std::int32_t pid, Entry& entry) {
    ++filesRead_;
    const auto stat = procfs::readStat(procFd_, pid);
    if (!stat || stat->startTime != entry.row.startTime) return false;
    // A zombie first thread: the process has ended, or its first thread is giving way to another
    // that is starting a program. Which, the next read tells (the row is read again); until then
    // the row says nothing: it is neither claimed nor spared, nor does it cut off what is below.
    if (stat->state == 'Z' || stat->state == 'X') entry.row.commandLineUnsettled = true;
    return true;
}

void ProcProcessTable::updateFromEvents() {
    for (const std::int32_t pid : ended_) {
        entries_.erase(pid);
        forkRecords_.erase(pid);
    }
    if (!ended_.empty()) {
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            const bool orphaned = ended_.count(entry->second.row.ppid) != 0;
            if (orphaned && !revalidate(entry->first, entry->second)) {
                entry = entries_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (const std::int32_t pid : stale_) {
        Entry entry;
        const auto kept = entries_.find(pid);
        if (readEntry(pid, entry, kept == entries_.end() ? nullptr : &kept->second)) {
            entries_.insert_or_assign(pid, std::move(entry));
        } else {
            entries_.erase(pid);
        }
    }
}

std::vector<RunningProcess> ProcProcessTable::snapshot() {
    std::lock_guard lock(mutex_);
    absorbLocked();
    // The kernel reports the end of a process's first thread as the end of the process: so it is
    // when the process ended, but also when another of its threads starts a program (the first
    // thread gives way to it, and the start of the program is reported once it is in place) and
    // the process lives on. The row of one that lives on stays as it is, its children with it.
    std::erase_if(ended_, [&](std::int32_t pid) {
        const auto entry = entries_.find(pid);
        return entry != entries_.end() && livesOn(pid, entry->second);
    });
    // Only events that came while the connector listened, with none dropped, stand for reads.
    const bool trusted = connector_ != nullptr && eventsComplete_;
    const auto now = std::chrono::steady_clock::now();
    if (!trusted || now - lastFullListing_ >= options_.fullListingInterval) {
        updateFromFullListing(trusted);
        lastFullListing_ = now;
    } else {
        updateFromEvents();
    }
    stale_.clear();
    ended_.clear();
    eventsComplete_ = connector_ != nullptr;

    std::vector<RunningProcess> rows;
    rows.reserve(entries_.size());
    for (const auto& [pid, entry] : entries_) {
        rows.push_back(entry.row);
        // No event says when a command line settles: read it again next time.
        if (entry.row.commandLineUnsettled || entry.row.commandLineUnconfirmed) stale_.insert(pid);
    }
    return rows;
}

}  // namespace quillaro::helper
