#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuillaroBlockerCore/FileIdentity.hpp"
#include "QuillaroBlockerCore/RunningProcess.hpp"

namespace quillaro::helper {

// What an application target's path names on this machine, for recognising the application's
// processes by their executable (the program file the kernel runs, whatever the command line
// says: a browser's helper processes, or a program started under another name).
//
// A path names either a program file, whose processes are those that run exactly that file, or
// a folder, whose processes are those that run a program anywhere below it. A program file is
// also known by its identity (device and inode): a process runs it when its executable is that
// very file, whatever path reached it (a hard link, a bind mount, in another mount namespace),
// or when it is the dynamic loader running that file. A copy is another file and another program.
// Paths are held in canonical Unicode form and compared case-sensitively. A plain value: resolve()
// reads the file system once, everything else is pure and usable from any thread.
struct ApplicationProgram {
    // The path as the target gives it, and with its symbolic links resolved (the form the
    // kernel reports executables in); either may be empty, and then stands for nothing.
    std::string givenPath;
    std::string resolvedPath;
    // The path names a folder: every program below it belongs to the application. Never set for
    // the root folder (that would be every program of the system).
    bool isFolder = false;
    // The program file's identity; none for a folder or a path that names no file.
    std::optional<FileIdentity> identity;

    // From the file system now: links resolved, a folder recognised. A path that is not
    // absolute names no program (it would depend on the daemon's working folder); a path that
    // does not resolve (removed, unreadable, holding a NUL) stands for a program file of that
    // very name.
    static ApplicationProgram resolve(std::string_view path);
    // Without the file system: the path as it is, taken as a program file.
    static ApplicationProgram literal(std::string_view path);

    // True when a process running `executable` (canonical form; empty: unknown) belongs to the
    // application: the executable is the program, or lies below the folder.
    bool runs(std::string_view executable) const;
    // True when `process` runs the application: by its executable's path (`executable`, in
    // canonical form) as runs() says, or by the identity of its program file or of the program
    // its loader runs.
    bool runs(const RunningProcess& process, std::string_view executable) const;
};

}  // namespace quillaro::helper
