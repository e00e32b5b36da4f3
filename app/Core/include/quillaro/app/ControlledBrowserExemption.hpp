#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quillaro/platform/ProcessSource.hpp"

namespace quillaro::app {

// Tells the controlled browser's processes from every other process, so that the application
// monitor stops every browser but that one. A process is spared only when it is really the
// controlled browser:
//   - the browser process runs a trusted browser program (one of `trustedBrowserPrograms`, the
//     Chrome the controller launches with the files behind it, compared as files: device and
//     inode, whatever path reaches them),
//   - it carries every needle as an argument of its own (an argument equal to the needle, or,
//     for a needle ending in "=", one that starts with it),
//   - and its parent is the controller (`controllerProcessId`, this program);
// or it descends from such a browser process through processes that all run the browser's very
// program (Chrome's zygotes; a renderer below them); or it is a child of the controller running a
// trusted browser program whose arguments read empty: a browser this program launches, caught in
// its exec (its program in place, its arguments not yet), judged again at the next look. A shell
// that merely carries the needles, a browser that a shell started, or a program between the browser
// and a process, spares nothing.
//
// Ancestry, programs and arguments are read from `processes` (a few small files per ancestor,
// never a tool run). The identities of the trusted programs are read at every check and kept
// for the life of the object, so a browser started before its program was replaced by an update
// stays recognised. Used on one thread at a time (the monitor's main queue).
class ControlledBrowserExemption {
  public:
    ControlledBrowserExemption(platform::ProcessSource& processes,
                               std::vector<std::filesystem::path> trustedBrowserPrograms,
                               pid_t controllerProcessId);

    // True when `pid` is the controlled browser marked by `needles`, or one of its processes, as
    // above. False for empty needles.
    bool spares(pid_t pid, const std::vector<std::string>& needles);

    // True when `arguments` (argument zero left out) carry every needle as an argument.
    static bool carriesNeedles(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& needles);

  private:
    bool isTrusted(const std::optional<platform::FileIdentity>& identity);

    platform::ProcessSource& processes_;
    std::vector<std::filesystem::path> trustedBrowserPrograms_;
    pid_t controllerProcessId_;
    std::set<platform::FileIdentity> trustedIdentities_;
};

}  // namespace quillaro::app
