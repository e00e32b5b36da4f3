/*
 * Lists installed desktop applications from XDG .desktop entries and resolves each one to the
 * program file that actually runs. The catalog holds the applications folders, built from the data
 * home and the data directories, together with the program search folders from PATH.
 * installedApplications walks the folders in order, keeps the first loadable entry for each
 * desktop id, and turns it into a DesktopApplication. The Exec line is resolved past env prefixes,
 * interpreters, simple exec wrappers and launcher scripts. Entries whose program cannot be pinned
 * down are dropped. changeStamp summarises the folders' modification times, so a change in the
 * stamp signals that the list may have changed.
 */
#include "quillaro/platform/XdgDesktopApplicationCatalog.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "quillaro/platform/ChromeLocation.hpp"

namespace quillaro::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDesktopEntryGroup = "Desktop Entry";
constexpr std::string_view kDesktopSuffix = ".desktop";
// Wrapper scripts larger than this are not followed.
constexpr std::size_t kMaximumWrapperBytes = 4096;
// How many exec-wrapper steps are followed before the current program is kept.
constexpr int kMaximumWrapperDepth = 4;
// Launcher scripts larger than this are taken as the program itself, without being read.
constexpr std::uintmax_t kMaximumLauncherScriptBytes = 64 * 1024;

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct GFreeDeleter {
    void operator()(void* value) const { g_free(value); }
};

// Takes ownership of a GLib-allocated string and frees it even if the copy throws. A null string
// gives an empty result.
std::string takeString(gchar* value) {
    std::unique_ptr<gchar, GFreeDeleter> owned(value);
    return value ? std::string(value) : std::string();
}

bool isAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Empty parts are kept: "a::b" gives a, an empty part and b, and an empty text gives one empty
// part. Callers then drop every part that is not absolute.
std::vector<std::string> splitColons(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t colon = text.find(':', start);
        const std::size_t end = colon == std::string::npos ? text.size() : colon;
        parts.push_back(text.substr(start, end - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

std::string environmentValue(const std::map<std::string, std::string>& environment,
                             const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

// Reads a regular file of at most `limit` bytes without blocking on a FIFO or device; none when
// it is anything else or cannot be read whole.
std::optional<std::string> readSmallRegularFile(const fs::path& path, std::uintmax_t limit) {
    // O_NONBLOCK keeps open from hanging on a FIFO. fstat on the descriptor then checks the file
    // that was actually opened, not whatever the path names afterwards.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return std::nullopt;
    std::optional<std::string> result;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uintmax_t>(status.st_size) <= limit) {
        std::string bytes;
        char buffer[8192];
        bool failed = false;
        for (;;) {
            const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                failed = true;
                break;
            }
            if (count == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(count));
            // The size from fstat can be outdated if the file grows, so reading past the limit
            // fails the whole read.
            if (bytes.size() > limit) {
                failed = true;
                break;
            }
        }
        if (!failed) result = std::move(bytes);
    }
    ::close(descriptor);
    return result;
}

bool isExecutableFile(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // The file needs an execute bit, and access must also allow this user to run it. A directory
    // never qualifies.
    return (status.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// `name` as a program: an absolute path as it is, a bare name through the search folders; the
// canonical path of an executable file, or none.
std::optional<fs::path> findProgram(const std::string& name,
                                    const std::vector<fs::path>& searchFolders) {
    if (name.empty()) return std::nullopt;
    std::vector<fs::path> candidates;
    // A name containing a slash must be absolute and is not searched, so "bin/x" is refused. A
    // bare name takes the first executable found, in folder order.
    if (name.find('/') != std::string::npos) {
        if (!isAbsolute(name)) return std::nullopt;
        candidates.emplace_back(name);
    } else {
        for (const auto& folder : searchFolders) candidates.push_back(folder / name);
    }
    for (const auto& candidate : candidates) {
        if (!isExecutableFile(candidate)) continue;
        std::error_code error;
        // canonical resolves links, so the result names the real file. A candidate that cannot be
        // resolved is skipped in favour of the next one.
        fs::path resolved = fs::canonical(candidate, error);
        if (!error) return resolved;
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Splits on spaces and tabs only, with no quote handling: exec "/a b" gives the words exec, "/a
// and b".
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t position = 0;
    while (position < line.size()) {
        const auto start = line.find_first_not_of(" \t", position);
        if (start == std::string_view::npos) break;
        auto end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        result.push_back(line.substr(start, end - start));
        position = end;
    }
    return result;
}

// Only a fixed set of sh, bash and dash paths is accepted, or /usr/bin/env followed by one of
// those names. Any interpreter option, as in #!/bin/sh -e, makes the line fail.
bool isShellInterpreterLine(std::string_view line) {
    if (!line.starts_with("#!")) return false;
    const std::vector<std::string_view> parts = words(line.substr(2));
    static const std::set<std::string_view> shells = {
        "/bin/sh", "/bin/bash", "/bin/dash", "/usr/bin/sh", "/usr/bin/bash", "/usr/bin/dash"};
    if (parts.size() == 1) return shells.contains(parts[0]);
    if (parts.size() == 2 && parts[0] == "/usr/bin/env") {
        return parts[1] == "sh" || parts[1] == "bash" || parts[1] == "dash";
    }
    return false;
}

// A path the shell takes literally: absolute, of plain characters only.
bool isPlainAbsolutePath(std::string_view path) {
    // Rejects quotes, spaces, $ and every other character the shell would expand or split, and
    // also a lone slash.
    if (path.size() < 2 || path.front() != '/') return false;
    return std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
               c == '@';
    });
}

// The program that the wrapper script `script` runs, when it is nothing but
// `exec /absolute/program "$@"`.
std::optional<fs::path> simpleWrapperTarget(const fs::path& script) {
    const auto bytes = readSmallRegularFile(script, kMaximumWrapperBytes);
    if (!bytes || !bytes->starts_with("#!")) return std::nullopt;
    std::vector<std::string_view> commands;
    std::string_view rest(*bytes);
    bool first = true;
    // The first line must be a plain shell interpreter line. After it, blank lines and comments
    // are skipped, and exactly one command may remain.
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (first) {
            first = false;
            if (!isShellInterpreterLine(trimmed(line))) return std::nullopt;
            continue;
        }
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        commands.push_back(line);
    }
    if (commands.size() != 1) return std::nullopt;
    const std::vector<std::string_view> parts = words(commands.front());
    // Only the exact form exec target "$@" names a target, as in exec /opt/app/bin/app "$@".
    if (parts.size() != 3 || parts[0] != "exec" || parts[2] != "\"$@\"") return std::nullopt;
    std::string_view target = parts[1];
    if (target.size() >= 2 && ((target.front() == '"' && target.back() == '"') ||
                               (target.front() == '\'' && target.back() == '\''))) {
        // One pair of matching quotes around the target is removed.
        target = target.substr(1, target.size() - 2);
    }
    if (!isPlainAbsolutePath(target)) return std::nullopt;
    // With no search folders, the absolute target is only checked to be executable and then
    // canonicalised.
    return findProgram(std::string(target), {});
}

bool isEnvironmentAssignment(const std::string& word) {
    const auto equals = word.find('=');
    // A word counts as an assignment when it has a non-empty name before = and no leading dash, so
    // -u=x is an option, not an assignment.
    return equals != std::string::npos && equals > 0 && word.front() != '-';
}

// A shell or a script interpreter: its processes run every script of the user, so it cannot stand
// for one application that runs a script through it.
bool isInterpreter(const fs::path& program) {
    std::string name = program.filename().string();
    // "python3.11", "perl5.36.0", "lua5.4": the name without its version.
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) {
        name.pop_back();
    }
    // Matching is exact and case-sensitive, and it uses the name after its version has been
    // stripped.
    static const std::set<std::string> interpreters = {
        "sh",     "bash",  "dash", "zsh",  "ksh",     "mksh",  "fish",   "csh", "tcsh",
        "python", "perl",  "ruby", "node", "nodejs",  "java",  "mono",   "gjs", "lua",
        "php",    "tclsh", "wish", "pwsh", "Rscript", "guile", "busybox"};
    return interpreters.contains(name);
}

// The program of an entry whose command runs an interpreter: the script when the first argument
// that is not an option names one (an absolute path of a regular file), else none (no script at
// all, only a file the user opens with it such as `%f`, inline code such as `sh -c …` or
// `python3 -m …`, or a script that cannot be told): the interpreter itself is never the program.
std::optional<fs::path> scriptOfInterpreterCommand(const std::vector<std::string>& arguments,
                                                   std::size_t first) {
    // An option's own value is not skipped. In python -W x /a.py, x is taken as the script, and
    // because it is relative the result is none.
    for (std::size_t index = first; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "-c" || argument == "-m" || argument == "-e" || argument == "-E" ||
            argument == "--command" || argument == "--eval") {
            return std::nullopt;
        }
        if (argument.starts_with("-")) continue;
        if (argument.starts_with("%")) return std::nullopt;  // a file the user opens with it
        if (!isAbsolute(argument)) return std::nullopt;
        struct stat status {};
        if (::stat(argument.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return std::nullopt;
        }
        std::error_code error;
        fs::path script = fs::canonical(argument, error);
        if (error) return std::nullopt;
        return script;
    }
    return std::nullopt;
}

// `program`, or, when it is a launcher script that executes an installed program of its own
// file name (as Debian's "/usr/bin/chromium" runs "/usr/lib/chromium/chromium"), that program.
// The script is only read: its plain assignments and "exec" lines (see
// `resolveExecutableFiles`); an interpreter is never taken.
fs::path programOfLauncherScript(const fs::path& program) {
    struct stat status {};
    // stat checks the size before anything is read, so a large binary is never read. Only a file
    // starting with #! is treated as a script.
    if (::stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uintmax_t>(status.st_size) > kMaximumLauncherScriptBytes) {
        return program;
    }
    const auto start = readSmallRegularFile(program, kMaximumLauncherScriptBytes);
    if (!start || !start->starts_with("#!")) return program;
    // The program is replaced only when exactly two files come back and the second is a different
    // file with the same name that is not an interpreter.
    const std::vector<fs::path> files = resolveExecutableFiles(program);
    if (files.size() == 2 && files[1] != program && files[1].filename() == program.filename() &&
        !isInterpreter(files[1])) {
        return files[1];
    }
    return program;
}

struct EntryFile {
    std::string id;
    fs::path path;
};

// The "*.desktop" files below `folder` with their ids, sorted by path; at most `budget` files
// (decremented).
std::vector<EntryFile> entryFilesOf(const fs::path& folder, std::size_t& budget) {
    std::vector<EntryFile> files;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                          error);
    if (error) return files;
    // The budget is shared by all folders and drops by one per entry, so later folders can be cut
    // short once kMaximumEntryFiles entries have been counted.
    for (const fs::recursive_directory_iterator end; walk != end && budget > 0;
         walk.increment(error)) {
        if (error) break;
        const fs::directory_entry& entry = *walk;
        std::error_code typeError;
        if (entry.is_directory(typeError)) {
            // Linked directories are never entered. A directory at depth kMaximumFolderDepth - 1
            // is seen but not entered, which bounds both link loops and deep trees.
            if (entry.is_symlink(typeError) ||
                walk.depth() + 1 >= XdgDesktopApplicationCatalog::kMaximumFolderDepth) {
                walk.disable_recursion_pending();
            }
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (name.size() <= kDesktopSuffix.size() || !name.ends_with(kDesktopSuffix)) continue;
        // The desktop id is the path below the folder with slashes turned into dashes, so
        // kde/org.a.desktop gives kde-org.a.
        std::string relative = entry.path().lexically_relative(folder).string();
        relative.resize(relative.size() - kDesktopSuffix.size());
        std::replace(relative.begin(), relative.end(), '/', '-');
        files.push_back({std::move(relative), entry.path()});
        --budget;
    }
    // Sorting by path makes the result independent of the order in which the directory iterator
    // returns entries.
    std::sort(files.begin(), files.end(),
              [](const EntryFile& left, const EntryFile& right) { return left.path < right.path; });
    return files;
}

KeyFile loadDesktopEntry(const fs::path& path) {
    const auto bytes = readSmallRegularFile(path, XdgDesktopApplicationCatalog::kMaximumEntryBytes);
    if (!bytes) return nullptr;
    KeyFile file(g_key_file_new());
    GError* error = nullptr;
    // Keeping translations lets Name be looked up in the catalog's locale.
    if (!g_key_file_load_from_data(file.get(), bytes->data(), bytes->size(),
                                   G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
        g_clear_error(&error);
        return nullptr;
    }
    // A file without a Desktop Entry group is rejected here, before any key is read.
    if (!g_key_file_has_group(file.get(), kDesktopEntryGroup)) return nullptr;
    return file;
}

std::string stringKey(GKeyFile* file, const char* key) {
    return takeString(g_key_file_get_string(file, kDesktopEntryGroup, key, nullptr));
}

// A list value (";"-separated), its empty elements dropped; empty when the key is missing.
std::vector<std::string> listKey(GKeyFile* file, const char* key) {
    std::vector<std::string> values;
    gsize count = 0;
    gchar** list = g_key_file_get_string_list(file, kDesktopEntryGroup, key, &count, nullptr);
    if (list == nullptr) return values;
    for (gsize index = 0; index < count; ++index) {
        std::string value(trimmed(list[index]));
        if (!value.empty()) values.push_back(std::move(value));
    }
    g_strfreev(list);
    return values;
}

bool booleanKey(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    // A missing key, or a value that is not a boolean, counts as false.
    const gboolean value = g_key_file_get_boolean(file, kDesktopEntryGroup, key, &error);
    if (error) {
        g_clear_error(&error);
        return false;
    }
    return value != FALSE;
}

// The application `file` describes, or none when it is not one to list.
std::optional<DesktopApplication> applicationOfEntry(GKeyFile* file, const std::string& id,
                                                     const std::vector<fs::path>& searchFolders,
                                                     const std::string& locale) {
    if (stringKey(file, "Type") != "Application") return std::nullopt;
    if (booleanKey(file, "NoDisplay") || booleanKey(file, "Hidden")) return std::nullopt;
    const std::string name = takeString(
        g_key_file_get_locale_string(file, kDesktopEntryGroup, "Name", locale.c_str(), nullptr));
    if (name.empty()) return std::nullopt;
    // When TryExec is present it must name an executable that can be found, or the entry is
    // dropped even if Exec would resolve.
    if (g_key_file_has_key(file, kDesktopEntryGroup, "TryExec", nullptr)) {
        const std::string tryExec = stringKey(file, "TryExec");
        if (!findProgram(tryExec, searchFolders)) return std::nullopt;
    }
    auto program = resolveDesktopEntryProgram(stringKey(file, "Exec"), searchFolders);
    if (!program) return std::nullopt;
    DesktopApplication application;
    application.id = id;
    application.name = name;
    application.program = std::move(*program);
    application.icon = std::string(trimmed(stringKey(file, "Icon")));
    application.categories = listKey(file, "Categories");
    application.mimeTypes = listKey(file, "MimeType");
    return application;
}

std::string localeOf(const std::string& language) {
    if (language.empty() || language == "POSIX") return "C";
    return language;
}

// A manager of sandboxed applications (Flatpak, Snap): the application it starts runs in a file
// system of its own, under a program that cannot be named from here, while the manager's own
// program starts every other sandboxed application too. Such entries cannot be blocked.
bool isSandboxManager(const fs::path& program) {
    const std::string name = program.filename().string();
    return name == "flatpak" || name == "snap";
}
}  // namespace

// An application counts as a browser by its WebBrowser category or by handling the http or https
// scheme.
bool isWebBrowser(const DesktopApplication& application) {
    const auto holds = [](const std::vector<std::string>& values, std::string_view wanted) {
        return std::find(values.begin(), values.end(), wanted) != values.end();
    };
    return holds(application.categories, "WebBrowser") ||
           holds(application.mimeTypes, "x-scheme-handler/http") ||
           holds(application.mimeTypes, "x-scheme-handler/https");
}

std::optional<fs::path> resolveDesktopEntryProgram(const std::string& command,
                                                   const std::vector<fs::path>& searchFolders) {
    if (command.empty()) return std::nullopt;
    gint count = 0;
    gchar** argv = nullptr;
    // Shell quoting rules apply here, so an unbalanced quote drops the entry. Field codes such as
    // %u stay as ordinary words.
    if (!g_shell_parse_argv(command.c_str(), &count, &argv, nullptr)) return std::nullopt;
    std::vector<std::string> arguments;
    for (gint index = 0; index < count; ++index) arguments.emplace_back(argv[index]);
    g_strfreev(argv);
    if (arguments.empty()) return std::nullopt;

    std::size_t programIndex = 0;
    if (fs::path(arguments[0]).filename() == "env") {
        // `env NAME=value … program`: the program after the assignments; options are refused.
        programIndex = 1;
        while (programIndex < arguments.size() &&
               isEnvironmentAssignment(arguments[programIndex])) {
            ++programIndex;
        }
        if (programIndex >= arguments.size() || arguments[programIndex].starts_with("-")) {
            return std::nullopt;
        }
    }
    const std::string& name = arguments[programIndex];
    // A word with = but no slash is an assignment left without env, as in FOO=1 app, and is
    // refused.
    if (name.find('=') != std::string::npos && name.find('/') == std::string::npos) {
        return std::nullopt;  // an assignment where the program belongs
    }
    auto program = findProgram(name, searchFolders);
    if (!program) return std::nullopt;
    // Both the resolved path and the written name are checked, because canonical may have followed
    // a link to a file with a different name.
    if (isSandboxManager(*program) || isSandboxManager(name)) return std::nullopt;
    if (isInterpreter(*program) || isInterpreter(name)) {
        return scriptOfInterpreterCommand(arguments, programIndex + 1);
    }
    // A wrapper that hands its arguments to a shell or interpreter names no program of its own.
    fs::path resolved = programOfLauncherScript(followSimpleWrapperScripts(*program));
    // Following wrappers and launchers can end at an interpreter, which never stands for the
    // application, so such an entry gives none.
    if (isInterpreter(resolved)) return std::nullopt;
    return resolved;
}

// Stops at the first file that is not a simple wrapper, at a wrapper that points to itself, or
// after kMaximumWrapperDepth steps. The last program reached is returned.
fs::path followSimpleWrapperScripts(const fs::path& program) {
    fs::path current = program;
    for (int depth = 0; depth < kMaximumWrapperDepth; ++depth) {
        auto target = simpleWrapperTarget(current);
        if (!target || *target == current) break;
        current = std::move(*target);
    }
    return current;
}

XdgDesktopApplicationCatalog::XdgDesktopApplicationCatalog(fs::path dataHome,
                                                           std::vector<fs::path> dataDirs,
                                                           std::string searchPath,
                                                           std::string language)
    : language_(localeOf(language)) {
    std::set<fs::path> seen;
    auto addFolder = [&](const fs::path& dataFolder) {
        // Relative or empty data folders are ignored. Normalising before the set check merges
        // duplicates such as /usr/share and /usr/share/. The data home is added first, so its
        // entries claim their ids before the system folders.
        if (dataFolder.empty() || !dataFolder.is_absolute()) return;
        fs::path folder = (dataFolder / "applications").lexically_normal();
        if (seen.insert(folder).second) folders_.push_back(std::move(folder));
    };
    addFolder(dataHome);
    for (const auto& folder : dataDirs) addFolder(folder);
    for (const std::string& part : splitColons(searchPath)) {
        if (isAbsolute(part)) searchFolders_.emplace_back(part);
    }
}

XdgDesktopApplicationCatalog XdgDesktopApplicationCatalog::forEnvironment(
    const std::map<std::string, std::string>& environment, const fs::path& home) {
    std::string dataHome = environmentValue(environment, "XDG_DATA_HOME");
    // A missing or relative XDG_DATA_HOME falls back to ~/.local/share. When XDG_DATA_DIRS has no
    // absolute part, /usr/local/share and /usr/share are used instead.
    if (!isAbsolute(dataHome)) dataHome = (home / ".local/share").string();
    std::vector<fs::path> dataDirs;
    for (const std::string& part : splitColons(environmentValue(environment, "XDG_DATA_DIRS"))) {
        if (isAbsolute(part)) dataDirs.emplace_back(part);
    }
    if (dataDirs.empty()) dataDirs = {"/usr/local/share", "/usr/share"};
    std::string searchPath = environmentValue(environment, "PATH");
    if (searchPath.empty()) searchPath = "/usr/local/bin:/usr/bin:/bin";
    std::string language;
    // The language comes from the first non-empty variable among LC_ALL, LC_MESSAGES and LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        language = environmentValue(environment, name);
        if (!language.empty()) break;
    }
    return XdgDesktopApplicationCatalog(std::move(dataHome), std::move(dataDirs),
                                        std::move(searchPath), std::move(language));
}

std::vector<DesktopApplication> XdgDesktopApplicationCatalog::installedApplications() {
    std::vector<DesktopApplication> applications;
    std::set<std::string> decided;
    std::size_t budget = kMaximumEntryFiles;
    for (const fs::path& folder : folders_) {
        for (const EntryFile& entry : entryFilesOf(folder, budget)) {
            // An id decided by an earlier folder is skipped. An entry that fails to load leaves
            // its id open for later folders. An entry that loads but is hidden or unresolvable
            // still claims its id.
            if (decided.contains(entry.id)) continue;
            KeyFile file = loadDesktopEntry(entry.path);
            if (!file) continue;
            decided.insert(entry.id);
            if (auto application =
                    applicationOfEntry(file.get(), entry.id, searchFolders_, language_)) {
                applications.push_back(std::move(*application));
            }
        }
    }
    return applications;
}

std::string XdgDesktopApplicationCatalog::changeStamp() {
    // The folders' own modification times change when an entry is added, removed or replaced
    // (package managers and editors write a new file and rename it into place).
    std::string stamp;
    for (const fs::path& folder : folders_) {
        // The top folder is stamped as well. Directories below it are added as they are walked,
        // with linked ones left out.
        std::vector<fs::path> folders{folder};
        std::error_code error;
        fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                              error);
        // An error ends the walk of this folder but keeps the folders already gathered.
        for (const fs::recursive_directory_iterator end; !error && walk != end;
             walk.increment(error)) {
            std::error_code typeError;
            if (!walk->is_directory(typeError)) continue;
            if (walk->is_symlink(typeError) || walk.depth() + 1 >= kMaximumFolderDepth) {
                walk.disable_recursion_pending();
            }
            if (!walk->is_symlink(typeError)) folders.push_back(walk->path());
        }
        for (const fs::path& each : folders) {
            struct stat status {};
            stamp += each.string();
            // A folder that cannot be stated contributes only its path, so its appearing or
            // vanishing still changes the stamp. A stated folder adds a line such as
            // /usr/share/applications:5.123:42.
            if (::stat(each.c_str(), &status) == 0) {
                stamp += ':' + std::to_string(status.st_mtim.tv_sec) + '.' +
                         std::to_string(status.st_mtim.tv_nsec) + ':' +
                         std::to_string(status.st_ino);
            }
            stamp += '\n';
        }
    }
    return stamp;
}

}  // namespace quillaro::platform
