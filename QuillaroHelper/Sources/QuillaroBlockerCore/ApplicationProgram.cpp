/*
 * Works out what an application path names and tests a process's executable against it. literal
 * keeps only an absolute path, in canonical form, as a program file; resolve adds the form with
 * links resolved, whether it is a folder, and for a regular file its identity from stat. The
 * process overload of runs tries that identity first, then falls back to comparing paths: exact
 * for a file, below it for a folder.
 */
#include "QuillaroBlockerCore/ApplicationProgram.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "QuillaroBlockerCore/UnicodeText.hpp"

namespace quillaro::helper {
namespace {

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// True when `executable` lies below the folder `folder` (a path without a trailing "/"):
// "/opt/app/bin/x" lies below "/opt/app", "/opt/app2/x" and "/opt/app" itself do not.
bool liesBelow(std::string_view executable, std::string_view folder) {
    // The "+ 1" demands at least one character after the slash: for folder "/opt/app", "/opt/app/"
    // (9 characters, 8 + 1) is not below it.
    return !folder.empty() && folder != "/" && executable.size() > folder.size() + 1 &&
           executable.substr(0, folder.size()) == folder && executable[folder.size()] == '/';
}

}  // namespace

ApplicationProgram ApplicationProgram::literal(std::string_view path) {
    ApplicationProgram program;
    if (isAbsolute(path)) program.givenPath = unicode::canonicalForm(path);
    return program;
}

ApplicationProgram ApplicationProgram::resolve(std::string_view path) {
    ApplicationProgram program = literal(path);
    // A NUL would end the path early for the system: it names no file at all.
    if (program.givenPath.empty() || path.find('\0') != std::string_view::npos) return program;

    const std::string given(path);
    // On failure only givenPath remains, so the program is matched by that literal name.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(given.c_str(), nullptr), &::free);
    if (!resolved) return program;
    program.resolvedPath = unicode::canonicalForm(resolved.get());
    struct stat info {};
    const bool found = ::stat(resolved.get(), &info) == 0;
    // The root folder is excluded so that no program of the system counts as below it.
    program.isFolder = found && S_ISDIR(info.st_mode) && program.resolvedPath != "/";
    if (found && S_ISREG(info.st_mode)) program.identity = FileIdentity::of(info);
    return program;
}

bool ApplicationProgram::runs(std::string_view executable) const {
    if (executable.empty()) return false;
    if (isFolder) {
        return liesBelow(executable, resolvedPath) || liesBelow(executable, givenPath);
    }
    return executable == givenPath || (!resolvedPath.empty() && executable == resolvedPath);
}

}  // namespace quillaro::helper

namespace quillaro::helper {

bool ApplicationProgram::runs(const RunningProcess& process, std::string_view executable) const {
    // identity is set only for a regular file, so a folder is matched by paths alone.
    if (identity &&
        ((process.executableIdentity && *process.executableIdentity == *identity) ||
         (process.loadedProgramIdentity && *process.loadedProgramIdentity == *identity))) {
        return true;
    }
    return runs(executable);
}

}  // namespace quillaro::helper
