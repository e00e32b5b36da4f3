#pragma once

// The Linux process listing, read from /proc inside the daemon: the same rows as
// "ps -axo pid=,ppid=,command=" prints in a UTF-8 locale (see procfs::displayCommand), each
// with its real user id, start time and program file ("exe"), at a fraction of the cost of
// running ps.
//
// Incremental: a process's row is read once (its stat, command line and status files and its
// program's link) and kept while its pid and start time stand. With the kernel's process-event
// connector (root), a snapshot reads only what the events name: a new process (fork), one that
// started another program (exec) or changed its user id, the children of one that ended (they get a
// new parent); an ended process leaves the rows at its exit. /proc's folder is then listed only
// every `fullListingInterval` (or after the kernel dropped events), to catch anything the
// events missed; ended processes not yet reaped (zombies) show only in those full listings.
// Without the connector, every snapshot lists the folder and reads each kept process's stat
// again, and a change of start time (a reused pid), of program name (an exec), of parent or of
// state updates the row. A command line is kept up to `commandLineLimit` bytes (what the
// bundle rules look at), so no process can make a snapshot slow or the table large; the
// exemption reads the few arguments it needs afresh (ControlledBrowserExemption).
//
// With the events, each row also carries the processes it was forked from
// (RunningProcess::forkAncestors, at most `maximumForkAncestors`), which a process keeps when it
// is handed to another parent, and how many of them it is still an unchanged fork of
// (RunningProcess::unchangedForkAncestors): an exec event ends that for the process, and a fork
// takes over its parent's count at the moment of the fork, one more for the parent itself.
// Without the events (or once the kernel dropped events) a process forked since is shown
// without them.
//
// A process whose command line reads empty although it runs a program, or whose program changed
// while its row was read, is caught in an exec: its row is marked unsettled
// (RunningProcess::commandLineUnsettled) and read again at every snapshot, for at most
// `unsettledLimit`; a command line still empty then is taken as it is. A process of the same
// program as its parent (a fork that may be rewriting its title, as Chromium's processes do as they
// start) is marked unconfirmed (RunningProcess::commandLineUnconfirmed) and read again the same way
// until its command line has read the same, read after read, for `retitleSettleTime`; only its
// reader knows whether its program is one that retitles itself.
//
// Each row carries its program file's identity (device and inode, read through "<pid>/exe", so
// it holds for a program reached through a hard link or a bind mount, in any mount namespace),
// and, for a process that runs the dynamic loader, the identity of the program the loader runs
// (its program argument, resolved in the process's own working folder and root).
//
// Thread-safe: snapshot() and absorbProcessEvents() may be called from any thread; one mutex
// serialises them. The table owns its /proc descriptor and its connector.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QuillaroBlockerCore/DynamicLoader.hpp"
#include "QuillaroBlockerCore/RunningProcess.hpp"

namespace quillaro::helper {

class ProcessEventConnector;

class ProcProcessTable {
  public:
    // The start of a command line: the program and its first arguments.
    static constexpr std::size_t defaultCommandLineLimit = 4 * 1024;
    // How far back the processes a process was forked from are kept.
    static constexpr std::size_t maximumForkAncestors = 8;

    struct Options {
        std::filesystem::path procRoot = "/proc";
        std::size_t commandLineLimit = defaultCommandLineLimit;
        // Listen to the kernel's process events when it allows (root).
        bool useProcessEvents = true;
        // With the events: how often /proc's folder is listed all the same.
        std::chrono::milliseconds fullListingInterval{2000};
        // The loader files whose processes run the program they name; empty: this system's.
        std::optional<DynamicLoaders> loaders;
        // How long an empty command line of a process that runs a program stays unsettled, and
        // a retitle unconfirmed. An exec or a retitle takes microseconds; this allows for a
        // machine under heavy load.
        std::chrono::milliseconds unsettledLimit{1000};
        // How long the command line of a process of its parent's program must read the same,
        // read after read, before it is confirmed. A process preempted halfway through
        // retitling itself shows half a title for as long as it waits for the processor, so a
        // second read a moment later may agree with the first.
        std::chrono::milliseconds retitleSettleTime{100};
    };

    // Opens the /proc folder (throws std::system_error when it cannot) and, when asked and
    // allowed, the connector.
    explicit ProcProcessTable(Options options);
    ProcProcessTable() : ProcProcessTable(Options{}) {}
    ~ProcProcessTable();

    ProcProcessTable(const ProcProcessTable&) = delete;
    ProcProcessTable& operator=(const ProcProcessTable&) = delete;

    // The processes now, in ascending pid order. Throws std::system_error when /proc cannot be
    // listed; a process that ends while it is read is left out.
    std::vector<RunningProcess> snapshot();

    // The connector's socket (readable when events wait), or -1 without the connector.
    int processEventDescriptor() const;
    // Takes in the waiting events; true when one of them was an exec.
    bool absorbProcessEvents();
    bool listensToProcessEvents() const;

    // Files read so far (stat, command line and status files; the program's link is not
    // counted), for tests and benchmarks.
    std::uint64_t filesRead() const;

  private:
    struct Entry {
        RunningProcess row{0, 0, std::string()};
        std::string name;  // the kernel's short name, to see an exec without events
        char state = '?';
        // Since when the command line has been unsettled (RunningProcess::commandLineUnsettled).
        std::optional<std::chrono::steady_clock::time_point> unsettledSince;
        // Since when the command line has read as it does now.
        std::optional<std::chrono::steady_clock::time_point> titleSince;
    };

    bool absorbLocked();
    // Reads the row of `pid` into `entry`; `previous` is the row kept for that pid, if any.
    bool readEntry(std::int32_t pid, Entry& entry, const Entry* previous = nullptr);
    bool revalidate(std::int32_t pid, Entry& entry);
    // True when the process of `entry` may live on under `pid` (the same start time); for a
    // zombie, `entry` is left unsettled, to be read again.
    bool livesOn(std::int32_t pid, Entry& entry);
    // True when process `pid` runs the program file `program`.
    bool runsProgramOf(std::int32_t pid, const FileIdentity& program) const;
    // The identities of the program file and, for the loader, of the program it runs.
    void readProgramIdentities(std::int32_t pid, RunningProcess& row) const;
    // Lists /proc's folder; `trusted`: kept rows that no event named stand without a read.
    void updateFromFullListing(bool trusted);
    // Applies the events since the last snapshot to the kept rows.
    void updateFromEvents();

    Options options_;
    DynamicLoaders loaders_;
    int procFd_ = -1;
    std::unique_ptr<ProcessEventConnector> connector_;
    mutable std::mutex mutex_;
    std::map<std::int32_t, Entry> entries_;
    std::unordered_set<std::int32_t> stale_;  // new, or changed by an event: read again
    std::unordered_set<std::int32_t> ended_;  // ended since the last snapshot
    // What the events told of a process forked while the connector listened.
    struct ForkRecord {
        std::vector<std::int32_t> ancestors;  // nearest first
        std::size_t unchanged = 0;            // RunningProcess::unchangedForkAncestors
    };
    std::unordered_map<std::int32_t, ForkRecord> forkRecords_;
    bool eventsComplete_ = false;  // every change since the last snapshot came as an event
    std::chrono::steady_clock::time_point lastFullListing_{};
    std::uint64_t filesRead_ = 0;
};

}  // namespace quillaro::helper
