/*
 * Builds the application's file paths and reads the process environment into a map.
 * `forCurrentUser` settles the home and config folders from the environment, then hands them to
 * `forHome`, which derives the profile base and the user-defaults document path. `rootedAt` takes
 * the same route with folders under one root, then moves every literal default path below that
 * root. The per-id command paths and the helper paths are all composed from the folders stored in
 * an `AppPaths`.
 */
#include "quillaro/platform/AppPaths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "quillaro/app/ControlledChrome.hpp"

// The process environment that `currentEnvironment` walks; POSIX leaves its declaration to the
// program.
extern char** environ;

namespace quillaro::platform {

AppPaths AppPaths::forHome(const std::filesystem::path& home,
                           const std::filesystem::path& configHome) {
    AppPaths paths;
    paths.home = home;
    paths.controlledChromeProfileBase = app::controlledChromeProfileBase(home);
    paths.userDefaultsPath = configHome / "Quillaro" / "at.vorn.quillaro.json";
    return paths;
}

AppPaths AppPaths::forCurrentUser(const std::map<std::string, std::string>& environment) {
    std::filesystem::path home;
    // HOME wins only when set and non-empty; an empty HOME falls through to the password database.
    if (auto found = environment.find("HOME");
        found != environment.end() && !found->second.empty()) {
        home = found->second;
    } else {
        // getpwuid_r stores the entry's strings in this buffer; if it fails, or finds no entry or
        // no home folder, home falls back to "/".
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* result = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
            result != nullptr && result->pw_dir != nullptr) {
            home = result->pw_dir;
        } else {
            home = "/";
        }
    }
    std::filesystem::path configHome = home / ".config";
    // Only an absolute XDG_CONFIG_HOME is used; an empty or relative one (e.g. "cfg") keeps
    // home/.config.
    if (auto found = environment.find("XDG_CONFIG_HOME"); found != environment.end()) {
        std::filesystem::path candidate = found->second;
        if (candidate.is_absolute()) configHome = candidate;
    }
    return forHome(home, configHome);
}

AppPaths AppPaths::rootedAt(const std::filesystem::path& root) {
    // Default-constructed, so its fields hold the literal default paths that are re-rooted below.
    AppPaths defaults;
    AppPaths paths = forHome(root / "home", root / "config");
    // relative_path drops the leading "/", so a literal "/a/b" under root "/tmp/t" becomes
    // "/tmp/t/a/b".
    auto below = [&root](const std::filesystem::path& literal) {
        return root / literal.relative_path();
    };
    paths.sharedDirectory = below(defaults.sharedDirectory);
    paths.commandDirectory = below(defaults.commandDirectory);
    paths.helperProtocolPath = below(defaults.helperProtocolPath);
    paths.blockedAppEventsPath = below(defaults.blockedAppEventsPath);
    paths.installedHelperPath = below(defaults.installedHelperPath);
    paths.installedLaunchDaemonPath = below(defaults.installedLaunchDaemonPath);
    paths.resourceDirectory = root / "Resources";
    paths.informationListPath = root / "Info.plist";
    paths.chromeExecutablePath = below(defaults.chromeExecutablePath);
    return paths;
}

std::filesystem::path AppPaths::commandRequestPath(std::string_view id) const {
    return commandDirectory / (std::string(id) + ".request.json");
}

std::filesystem::path AppPaths::temporaryCommandRequestPath(std::string_view id) const {
    return commandDirectory / (std::string(id) + ".request.json.tmp");
}

std::filesystem::path AppPaths::commandResponsePath(std::string_view id) const {
    return commandDirectory / (std::string(id) + ".response.json");
}

std::string AppPaths::defaultControlledChromeProfilePath() const {
    return app::defaultControlledChromeProfilePath(controlledChromeProfileBase);
}

std::filesystem::path AppPaths::bundledHelperPath() const {
    return resourceDirectory / "QuillaroHelper" / "at.vorn.quillaro.helper";
}

std::filesystem::path AppPaths::bundledLaunchDaemonPath() const {
    return resourceDirectory / "QuillaroHelper" / "at.vorn.quillaro.helper.plist";
}

std::filesystem::path AppPaths::controllerRecordPath() const {
    // Appends to the file name rather than adding a component: "/x/helper" becomes
    // "/x/helper.controller".
    std::filesystem::path record = installedHelperPath;
    record += ".controller";
    return record;
}

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        // Entries without "=" are skipped; the value keeps any later "=", and emplace keeps the
        // first of duplicate names.
        if (equals == std::string_view::npos) continue;
        environment.emplace(std::string(text.substr(0, equals)),
                            std::string(text.substr(equals + 1)));
    }
    return environment;
}

}  // namespace quillaro::platform
