#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/platform/DesktopApplicationCatalog.hpp"

namespace quillaro::platform {

// The desktop applications of the freedesktop desktop-entry folders: "applications/" under the
// user's data home, then under each data folder, in this order of precedence.
//
// Every "*.desktop" file in those trees (sub-folders included, links to folders not followed)
// has a desktop-file id: its path below "applications/" with "/" replaced by "-" and without
// ".desktop". The first file of an id that reads as a desktop entry decides about that id: the
// user's entries override the system's, an earlier data folder overrides a later one. An entry
// is listed when it has "Type=Application", is neither "NoDisplay" nor "Hidden", has a "Name"
// and its "TryExec" (when given) and "Exec" programs exist as executable files. A hidden,
// undisplayed or broken-program entry still decides its id, so it hides the same id further down.
//
// The entries are read with GLib's key-file parser; files are read, never run. A file over
// 1 MiB, a file that is no regular file, more than 20000 files or folders deeper than 8 levels
// are left out.
//
// `program`: the first word of "Exec" (after shell-style unquoting; a leading `env NAME=value`
// is skipped), found through the search path when it holds no "/" (a relative path is refused),
// its symbolic links resolved; when that file is a wrapper script whose one command is
// `exec /absolute/program "$@"` (only a "#!" line of sh, bash or dash, comments and blank lines
// beside it), the program it runs, resolved the same way (up to four wrappers deep); when it is
// another launcher script that executes a program of its own file name by an absolute path
// (with the script's plain assignments expanded, as Debian's "/usr/bin/chromium" runs
// "/usr/lib/chromium/chromium"), that program. A shell or
// script interpreter (sh, bash, python, perl, java, …) stands for every script it runs, so for
// an entry that runs one the program is the script the command names (its first argument that
// is no option, an absolute path of a regular file); an entry that runs inline code (`sh -c`,
// `python3 -m`) or a script it does not name that way is left out, and so is an entry that runs
// an interpreter with no script (`bash`, `python3 %f`) or a wrapper script that hands its
// arguments to one: the interpreter is never the program.
//
// Stateless: every call reads the folders afresh. Thread-safe.
class XdgDesktopApplicationCatalog final : public DesktopApplicationCatalog {
  public:
    // `dataHome`: the user's data home (e.g. ~/.local/share); `dataDirs`: the system's data
    // folders in order of precedence; `searchPath`: the program search path (PATH's form, only
    // absolute folders are used); `language`: the user's language (e.g. "de_DE.UTF-8"; empty or
    // "C" gives the untranslated names).
    XdgDesktopApplicationCatalog(std::filesystem::path dataHome,
                                 std::vector<std::filesystem::path> dataDirs,
                                 std::string searchPath, std::string language);

    // The catalog of the user with home folder `home` under `environment`: XDG_DATA_HOME (an
    // absolute path, else home/.local/share), XDG_DATA_DIRS (its absolute entries, else
    // /usr/local/share and /usr/share), PATH (else /usr/local/bin:/usr/bin:/bin) and the first
    // non-empty of LC_ALL, LC_MESSAGES and LANG.
    static XdgDesktopApplicationCatalog forEnvironment(
        const std::map<std::string, std::string>& environment, const std::filesystem::path& home);

    std::vector<DesktopApplication> installedApplications() override;
    std::string changeStamp() override;

    // The "applications" folders, highest precedence first.
    const std::vector<std::filesystem::path>& applicationFolders() const { return folders_; }
    const std::string& language() const { return language_; }

    // Limits on what is read.
    static constexpr std::uintmax_t kMaximumEntryBytes = 1024 * 1024;
    static constexpr std::size_t kMaximumEntryFiles = 20000;
    static constexpr int kMaximumFolderDepth = 8;

  private:
    std::vector<std::filesystem::path> folders_;
    std::vector<std::filesystem::path> searchFolders_;
    std::string language_;
};

// The program that `command` (an "Exec" value, already unescaped) runs, resolved as the catalog
// describes; none when it cannot be found or is not an executable file.
std::optional<std::filesystem::path> resolveDesktopEntryProgram(
    const std::string& command, const std::vector<std::filesystem::path>& searchFolders);

// `program` itself, or what it runs when it is a simple `exec /path "$@"` wrapper script (see the
// catalog); `program` must be a canonical path.
std::filesystem::path followSimpleWrapperScripts(const std::filesystem::path& program);

}  // namespace quillaro::platform
