// The workspace of this machine with real application bundles, and the monitor stopping a real
// blocked application on its own (no helper running).

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/PlatformApplicationWorkspace.hpp"
#include "quillaro/app/QuillaroAppMonitor.hpp"
#include "quillaro/app/RecordingControlledBrowserControl.hpp"
#include "quillaro/platform/ApplicationBundleRecognizer.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Chooses how makeBundle writes Contents/Info.plist: as an XML list, as a binary list, or not at
// all, which leaves the recognizer only the bundle's folder name to go on.
enum class ListFormat { xml, binary, none };

// `folder`/`name`.app with a copy of sleep as its executable and an Info.plist of `keys`.
fs::path makeBundle(const fs::path& folder, const std::string& name,
                    const std::map<std::string, std::string>& keys, ListFormat format) {
    // The bundle's executable is a copy of /bin/sleep named after the bundle, so the bundle can
    // really be started with a number of seconds as its argument; overwrite_existing lets a later
    // call rebuild the same bundle with new keys.
    fs::path bundle = folder / (name + ".app");
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle / "Contents/MacOS" / name,
                  fs::copy_options::overwrite_existing);
    if (format != ListFormat::none) {
        plist_t dictionary = plist_new_dict();
        for (const auto& [key, value] : keys) {
            plist_dict_set_item(dictionary, key.c_str(), plist_new_string(value.c_str()));
        }
        // The serializer fills `data` and `length`; the buffer is written out, then freed, and
        // only then is the dictionary released.
        char* data = nullptr;
        uint32_t length = 0;
        if (format == ListFormat::xml) {
            plist_to_xml(dictionary, &data, &length);
        } else {
            plist_to_bin(dictionary, &data, &length);
        }
        // Binary mode and an explicit length keep the binary list byte for byte, since it can hold
        // zero bytes that a text write would stop at.
        std::ofstream(bundle / "Contents/Info.plist", std::ios::binary)
            .write(data, static_cast<std::streamsize>(length));
        std::free(data);
        plist_free(dictionary);
    }
    return bundle;
}

// Traced by the table: Player carries both CFBundleName "Player" and CFBundleDisplayName "Media
// Player" and must give "Media Player", so the display name wins; Bare has no list and must give
// an empty identifier with the name "Bare"; NoName has only an identifier and its name falls back
// to the folder name.
TEST(ApplicationBundleRecognizerTest, ReadsIdentifierAndNameFromXmlAndBinaryLists) {
    quillaro::testing::TemporaryDirectory folder("quillaro-bundles");
    struct Case {
        const char* folderName;
        std::map<std::string, std::string> keys;
        ListFormat format;
        const char* identifier;
        const char* name;
    };
    const Case cases[] = {
        {"Writer",
         {{"CFBundleIdentifier", "com.example.Writer"}, {"CFBundleName", "Writer Pro"}},
         ListFormat::xml,
         "com.example.Writer",
         "Writer Pro"},
        {"Player",
         {{"CFBundleIdentifier", "com.example.Player"},
          {"CFBundleName", "Player"},
          {"CFBundleDisplayName", "Media Player"}},
         ListFormat::binary,
         "com.example.Player",
         "Media Player"},
        {"Bare", {}, ListFormat::none, "", "Bare"},
        {"NoName",
         {{"CFBundleIdentifier", "com.example.NoName"}},
         ListFormat::binary,
         "com.example.NoName",
         "NoName"},
    };
    platform::ApplicationBundleRecognizer recognizer;
    for (const auto& entry : cases) {
        fs::path bundle = makeBundle(folder.path(), entry.folderName, entry.keys, entry.format);
        platform::ProcessInfo process;
        process.pid = 77;
        // The recognizer is expected to walk up from the executable path, so bundlePath must come
        // out as exactly the `<folderName>.app` folder makeBundle returned.
        process.executablePath = bundle / "Contents/MacOS" / entry.folderName;
        process.arguments = {process.executablePath.string()};
        auto application = recognizer.recognize(process);
        ASSERT_TRUE(application) << entry.folderName;
        EXPECT_EQ(application->bundleIdentifier, entry.identifier) << entry.folderName;
        EXPECT_EQ(application->localizedName, entry.name) << entry.folderName;
        EXPECT_EQ(application->bundlePath, bundle);
    }
    // A changed list is read again.
    makeBundle(folder.path(), "Writer",
               {{"CFBundleIdentifier", "com.example.Writer2"}, {"CFBundleName", "Writer Two!"}},
               ListFormat::xml);
    // The same recognizer instance that already answered for Writer must now report
    // "com.example.Writer2", so an earlier answer for this path cannot be reused; only
    // executablePath is set, and the result is dereferenced unchecked.
    platform::ProcessInfo writer;
    writer.executablePath = folder.path() / "Writer.app/Contents/MacOS/Writer";
    EXPECT_EQ(recognizer.recognize(writer)->bundleIdentifier, "com.example.Writer2");

    // Not inside "<name>.app/Contents/MacOS/": no application.
    for (const char* path : {"/bin/sleep", "/x/Foo.app/Contents/Foo", "/x/Foo/Contents/MacOS/Foo",
                             "/x/.app/Contents/MacOS/Foo", "/x/Foo.app/Contents/MacOS/Sub/Foo"}) {
        // Each path breaks one part of the shape: no .app folder at all, no MacOS folder, a folder
        // name without .app, an empty name before .app, and an extra folder below MacOS.
        platform::ProcessInfo process;
        process.executablePath = path;
        EXPECT_FALSE(recognizer.recognize(process)) << path;
    }
}

// Runs `arguments` as the unprivileged user 65534.
std::vector<std::string> asNobody(std::vector<std::string> arguments) {
    // setpriv switches the real and effective user and group to 65534 and drops supplementary
    // groups before it runs the given command.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

TEST(RealBlockedApplicationTest, TheMonitorAloneStopsABlockedBundleOfAnOrdinaryUser) {
    quillaro::testing::TemporaryDirectory folder("quillaro-real-monitor");
    ::chmod(folder.path().c_str(), 0755);
    fs::path bundle = makeBundle(folder.path(), "X",
                                 {{"CFBundleIdentifier", "com.example.X"}, {"CFBundleName", "X"}},
                                 ListFormat::binary);
    const std::string executable = (bundle / "Contents/MacOS/X").string();

    platform::MainRunLoop loop;
    // The only recognizer is the bundle recognizer, so a process counts as an application only
    // when it runs from `X.app/Contents/MacOS/X`.
    auto workspace = std::make_shared<platform::LinuxWorkspace>(
        std::vector<std::shared_ptr<const platform::ApplicationRecognizer>>{
            std::make_shared<platform::ApplicationBundleRecognizer>()},
        "/proc", 100ms);
    PlatformApplicationWorkspace monitored(workspace);
    platform::InMemoryUserDefaults defaults;
    RecordingControlledBrowserControl browser;
    platform::RecordingUserNotificationCenter notifications;
    // Authorized notifications let the monitor post the lock notice checked below.
    notifications.setAuthorization(platform::NotificationAuthorization::authorized, true);
    platform::NullHostEventSink events;
    platform::StatusBar statusBar(events);
    platform::NotificationCenter center;
    platform::ProcProcessSource processes;
    QuillaroAppMonitor monitor(QuillaroAppMonitorCollaborators{loop.mainQueue(),
                                                               defaults,
                                                               monitored,
                                                               browser,
                                                               notifications,
                                                               statusBar,
                                                               center,
                                                               {},
                                                               processes,
                                                               folder.path() / "no-events.json",
                                                               {},
                                                               QuillaroAppMonitorSettings{}});

    // The app's identifier matches the CFBundleIdentifier written at bundle creation, and endsAt
    // lies an hour ahead, so the session stays active for the whole test.
    const LooseValue session = {
        {"id", "2d3c0d3e-0000-4000-8000-000000000010"},
        {"endsAt", formatISO8601Date(std::chrono::system_clock::now() + 1h)},
        {"apps", {{{"id", "com.example.X"}, {"bundleIdentifier", "com.example.X"}, {"name", "X"}}}},
        {"websites", LooseValue::array()}};
    monitor.startMonitoringWithSession(session);
    // runUntil drives the main loop until the predicate holds or the time runs out; without an
    // active session nothing would be blocked.
    ASSERT_TRUE(loop.runUntil([&] { return monitor.currentSessionIsActive(); }, 30s));

    // Root's copy is spared; the ordinary user's is stopped as soon as the workspace sees it.
    quillaro::testing::ChildProcess rootCopy({executable, "3600"});
    quillaro::testing::ChildProcess userCopy(asNobody({executable, "3600"}));
    std::optional<int> status;
    loop.runUntil(
        [&] {
            // A zero timeout only polls, so the loop keeps running the monitor between checks;
            // `status` holds the raw wait status once the child has ended.
            status = userCopy.waitForExit(0ms);
            return status.has_value();
        },
        60s);
    ASSERT_TRUE(status) << "the blocked application still runs";
    // The ordinary copy must end by a signal, and that signal must be SIGTERM, the first and
    // gentler stop.
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_TRUE(rootCopy.isRunning());
    ASSERT_TRUE(loop.runUntil([&] { return !notifications.added().empty(); }, 10s));
    // The body takes the application's name "X" from the bundle's CFBundleName.
    EXPECT_EQ(notifications.added().back().body, "X is locked until your focus session ends.");

    // A copy that ignores the polite request is forced a second later.
    quillaro::testing::ChildProcess stubborn(
        asNobody({"/bin/sh", "-c", "trap '' TERM; exec " + executable + " 3600"}));
    // Cleared so that the earlier child's status cannot satisfy the next wait.
    status.reset();
    loop.runUntil(
        [&] {
            status = stubborn.waitForExit(0ms);
            return status.has_value();
        },
        60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

}  // namespace
}  // namespace quillaro::app
