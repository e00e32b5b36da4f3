#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quillaro::platform {

// Every fixed location the application uses, in one value. The defaults are the application's
// literals (`AppPaths::forHome`); tests build one rooted in a temporary folder (`rootedAt`) so
// that nothing touches the real system. A plain value: copy it freely, it never changes by
// itself and is safe to read from every thread.
struct AppPaths {
    // The user's home folder ("~").
    std::filesystem::path home;
    // The folder shared with the helper, its command folder, readiness file and event log.
    std::filesystem::path sharedDirectory = "/Users/Shared/Quillaro";
    std::filesystem::path commandDirectory = "/Users/Shared/Quillaro/Commands";
    std::filesystem::path helperProtocolPath = "/Users/Shared/Quillaro/helper-protocol-v1";
    std::filesystem::path blockedAppEventsPath = "/Users/Shared/Quillaro/blocked-app-events.json";
    // The installed helper and its launch daemon property list.
    std::filesystem::path installedHelperPath =
        "/Library/PrivilegedHelperTools/at.vorn.quillaro.helper";
    std::filesystem::path installedLaunchDaemonPath =
        "/Library/LaunchDaemons/at.vorn.quillaro.helper.plist";
    // The application's resource folder; empty when the application has none.
    std::filesystem::path resourceDirectory;
    // The application's information list ("Info.plist", beside the executable); empty when the
    // application has none.
    std::filesystem::path informationListPath;
    // The application's bundle folder (the folder holding the executable and its information
    // list) and its executable; empty when unknown.
    std::filesystem::path bundlePath;
    std::filesystem::path executablePath;
    // Google Chrome's executable and the controlled-Chrome profile base ("~/Library/...").
    std::filesystem::path chromeExecutablePath =
        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
    std::filesystem::path controlledChromeProfileBase;
    // The user-defaults document (see `JsonFileUserDefaults`).
    std::filesystem::path userDefaultsPath;
    // System tools the application runs.
    std::filesystem::path launchctlPath = "/bin/launchctl";
    std::filesystem::path osascriptPath = "/usr/bin/osascript";
    std::filesystem::path sqlitePath = "/usr/bin/sqlite3";
    std::filesystem::path processListerPath = "/bin/ps";

    // The literals for a user whose home is `home` and whose configuration folder is
    // `configHome` (user defaults go to `configHome`/Quillaro/at.vorn.quillaro.json).
    static AppPaths forHome(const std::filesystem::path& home,
                            const std::filesystem::path& configHome);

    // `forHome` for this process's user: the home from `HOME` (else the password database),
    // the configuration folder from `XDG_CONFIG_HOME` when it is an absolute path, else
    // home/.config. Only those two variables are read; nothing else moves a location.
    static AppPaths forCurrentUser(const std::map<std::string, std::string>& environment);

    // Every location below `root`, laid out as the literals are (root/Users/Shared/Quillaro,
    // root/Library/..., root/home as the home folder, root/config as the configuration folder,
    // root/Resources as the resource folder, root/Info.plist as the information list). For tests
    // and local experiments.
    static AppPaths rootedAt(const std::filesystem::path& root);

    // Derived locations, computed on every call.
    std::filesystem::path commandRequestPath(std::string_view id) const;
    std::filesystem::path temporaryCommandRequestPath(std::string_view id) const;
    std::filesystem::path commandResponsePath(std::string_view id) const;
    std::string defaultControlledChromeProfilePath() const;
    // resourceDirectory/QuillaroHelper/at.vorn.quillaro.helper (and .plist); with no resource
    // folder the empty string stands in its place, as the installer expects.
    std::filesystem::path bundledHelperPath() const;
    std::filesystem::path bundledLaunchDaemonPath() const;
    // Where the helper's installer records the controller program it named to the daemon:
    // installedHelperPath + ".controller", in the same root-owned folder.
    std::filesystem::path controllerRecordPath() const;
};

// The process environment as a map (for `AppPaths::forCurrentUser` and friends).
std::map<std::string, std::string> currentEnvironment();

}  // namespace quillaro::platform
