#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillaroBlockerCore/FileIdentity.hpp"

namespace quillaro::helper {

// One row of the process listing.
struct RunningProcess {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::string command;  // the full command line as the listing prints it
    // True when the command line was longer than the listing keeps: `command` is its beginning.
    bool commandTruncated = false;
    // The process's real user id; none when the listing did not say. Termination never signals
    // a process whose real user id is unknown.
    std::optional<std::uint32_t> realUserID;
    // When the process started, in the kernel's clock ticks since boot; 0 when the listing did
    // not say. With it, a signal reaches only this very process, never a later one that was
    // given the same pid.
    std::uint64_t startTime = 0;
    // The program file the process runs, as the kernel names it (absolute, links resolved);
    // empty when the listing did not say (a kernel thread, another user's process read without
    // the right to, a listing through ps).
    std::string executable;
    // The identity of that program file (read through the process, so it holds in any mount
    // namespace); none when unknown.
    std::optional<FileIdentity> executableIdentity;
    // When the process is the dynamic loader running a program ("ld-linux.so prog ..."): that
    // program file's identity; none otherwise or when unknown.
    std::optional<FileIdentity> loadedProgramIdentity;
    // The command line read empty although the process runs a program, or the program changed
    // while the row was read, and not for long yet: the process is in the middle of an exec (its
    // new program is in place, its arguments are not; or the row holds the old program's command
    // line beside the new program).
    // Such a row says nothing of what the process is; termination neither claims nor spares it,
    // and the listing reads it again.
    bool commandLineUnsettled = false;
    // The process runs its parent's program and its command line has not read the same for long
    // yet (one read, or reads that differ): it may be a fork caught halfway through retitling
    // itself (Chromium's processes clear their old title as they start, then write their program's
    // path and the rest after it). Only for a program whose processes retitle themselves (the
    // trusted browser programs) does that make the row unsettled; any other process is judged as
    // read. The listing reads it again.
    bool commandLineUnconfirmed = false;
    // The processes it was forked from, nearest first: its parent when it was forked, that one's
    // parent when it was forked, and so on, as the kernel's process events told the listing
    // while it listened; empty when not known. Unlike `ppid`, this stays when the process is
    // handed to another parent (a program that detaches itself by forking twice).
    std::vector<std::int32_t> forkAncestors;
    // How many of `forkAncestors`, nearest first, the process is still an unchanged fork of:
    // neither it nor any process between it and that ancestor has started a program (exec) since
    // it was forked, as the same events told, so it still runs that ancestor's code. 0 once the
    // process has started a program itself, and whenever `forkAncestors` is empty.
    std::size_t unchangedForkAncestors = 0;

    RunningProcess(std::int32_t pid, std::int32_t ppid, std::string command)
        : pid(pid), ppid(ppid), command(std::move(command)) {}
    RunningProcess(std::int32_t pid, std::string command)
        : pid(pid), ppid(0), command(std::move(command)) {}
    RunningProcess(std::int32_t pid, std::int32_t ppid, std::string command,
                   std::optional<std::uint32_t> realUserID)
        : pid(pid), ppid(ppid), command(std::move(command)), realUserID(realUserID) {}

    friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

}  // namespace quillaro::helper
