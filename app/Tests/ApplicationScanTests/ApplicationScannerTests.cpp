/*
 * Tests application discovery. ProcRunningApplicationList maps real processes to the bundles they
 * were started from, and ApplicationScanner walks root folders for .app bundles, takes names and
 * identifiers from Info.plist, marks entries whose bundle is running and attaches a 64 by 64 PNG
 * icon as a data URI. Bundles are built in temporary folders by the fixtures, and ScanFixture
 * builds a fresh scanner over a fixed running list, real icons and a global queue. The last test
 * calls scanApplications through the QuillaroNative module bridge and holds the scan open with a
 * gated list, showing that the module answers other calls meanwhile.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "BundleFixtures.hpp"
#include "quillaro/app/ApplicationScanner.hpp"
#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/StoredSessionMonitor.hpp"
#include "quillaro/platform/BundleIconSource.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/FixedRunningApplicationList.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/ModuleBridge.hpp"
#include "quillaro/platform/ProcRunningApplicationList.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::scantest {
namespace {

// A running application of the bundle at `bundlePath`, as the process list reports it.
platform::RunningApplication runningBundle(pid_t pid, std::string identifier,
                                           std::filesystem::path bundlePath) {
    platform::RunningApplication application;
    application.processIdentifier = pid;
    application.bundleIdentifier = std::move(identifier);
    application.bundlePath = std::move(bundlePath);
    return application;
}

using namespace std::chrono_literals;

// The condition is checked before the deadline on every pass, including once more after the last
// 20 ms sleep, so a condition that turns true just as time runs out still counts.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Copies /bin/sleep into the bundle as its executable.
fs::path installSleeper(const fs::path& bundle) {
    // The executable sits at Contents/MacOS inside the bundle, so the process's executable path
    // leads back to that bundle.
    auto executable = bundle / "Contents" / "MacOS" / "Sleeper";
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
    // Owner, group and others get execute permission so the copy can be started as a child
    // process.
    fs::permissions(executable,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return executable;
}

TEST(ProcRunningApplicationListTest, AProcessStartedFromABundleRunsThatBundle) {
    testing::TemporaryDirectory root("quillaro-running");
    // This bundle's Info.plist is written in binary format, covering the non-XML reader.
    auto bundle = makeBundle(root.path() / "Sleeper.app", {{"CFBundleIdentifier", "org.sleeper"}},
                             PlistFormat::binary);
    // Bare.app is only a folder with no Info.plist.
    auto bare = root.path() / "Bare.app";
    fs::create_directories(bare);
    testing::ChildProcess sleeper({installSleeper(bundle).string(), "600"});
    testing::ChildProcess unnamed({installSleeper(bare).string(), "600"});
    // A process started from /bin/sleep lies outside any bundle and must not be listed.
    testing::ChildProcess plain({"/bin/sleep", "600"});

    platform::ProcRunningApplicationList list;
    // Each call reads the list anew, so polling sees processes that appear later.
    auto find = [&](pid_t pid) -> std::optional<platform::RunningApplication> {
        for (auto& application : list.runningApplications()) {
            if (application.processIdentifier == pid) return application;
        }
        return std::nullopt;
    };
    // The list is polled for up to 20 s instead of read once, so the test waits until the child is
    // reported.
    ASSERT_TRUE(pollUntil([&] { return find(sleeper.pid()).has_value(); }, 20s));
    // The entry must equal one built from the pid, the plist identifier and the bundle path.
    EXPECT_EQ(*find(sleeper.pid()), runningBundle(sleeper.pid(), "org.sleeper", bundle));
    // A bundle without a readable Info.plist runs with an empty identifier.
    ASSERT_TRUE(pollUntil([&] { return find(unnamed.pid()).has_value(); }, 20s));
    EXPECT_EQ(find(unnamed.pid())->bundleIdentifier, "");
    EXPECT_FALSE(find(plain.pid()));
    // A folder that is no process table gives an empty list.
    EXPECT_TRUE(
        platform::ProcRunningApplicationList(root.path() / "none").runningApplications().empty());
}

// A scanner over `roots` with real icons and a fixed list of running applications.
struct ScanFixture {
    testing::TemporaryDirectory root{"quillaro-scan"};
    platform::FixedRunningApplicationList running;
    platform::BundleIconSource icons;
    platform::GlobalQueue global{2};

    // Each call builds a new scanner over the given roots with the fixture's running list, icons
    // and queue.
    Json scan(std::vector<fs::path> roots) {
        app::ApplicationScanner scanner(std::move(roots), running, icons, global);
        return scanner.scanApplicationsPayload();
    }
    // Joins a relative path onto the temporary root, so tests can write fixture / "Applications".
    fs::path operator/(const char* relative) const { return root.path() / relative; }
};

// `name=path-relative-to-root` for each entry, in order.
std::vector<std::string> summary(const Json& entries, const fs::path& root) {
    // One "name=relative path" line per entry, so a whole scan result can be compared to one
    // expected list.
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        lines.push_back(
            entry["name"].get<std::string>() + "=" +
            fs::path(entry["path"].get<std::string>()).lexically_relative(root).string());
    }
    return lines;
}

TEST(ApplicationScannerTest, WalksRootsInOrderWithoutHiddenEntriesOrBundleInsides) {
    ScanFixture fixture;
    const fs::path first = fixture / "Applications";
    const fs::path second = fixture / "System/Applications";
    const fs::path home = fixture / "home/Applications";
    makeBundle(first / "Safari.app",
               {{"CFBundleIdentifier", "com.apple.Safari"}, {"CFBundleName", "Safari"}});
    makeBundle(first / "Utilities/Deep/Terminal.app",
               {{"CFBundleIdentifier", "com.apple.Terminal"}, {"CFBundleDisplayName", "terminal"}},
               PlistFormat::binary);
    // A bundle inside a bundle is not listed, nor anything in a hidden folder or hidden bundle.
    makeBundle(first / "Xcode.app", {{"CFBundleIdentifier", "com.apple.dt.Xcode"}});
    // Instruments lies inside Xcode.app, so it must not be listed.
    makeBundle(first / "Xcode.app/Contents/Applications/Instruments.app",
               {{"CFBundleIdentifier", "com.apple.Instruments"}});
    makeBundle(first / ".hidden/Secret.app", {{"CFBundleIdentifier", "org.secret"}});
    makeBundle(first / ".Ghost.app", {{"CFBundleIdentifier", "org.ghost"}});
    // Names: display name, else bundle name, else the file name; an empty display name stays.
    makeBundle(
        second / "Numbered.app",
        {{"CFBundleIdentifier", "org.numbered"}, {"CFBundleDisplayName", 5}, {"CFBundleName", 7}});
    // An empty display name is kept in preference to CFBundleName.
    makeBundle(second / "Blank.app", {{"CFBundleIdentifier", "org.blank"},
                                      {"CFBundleDisplayName", ""},
                                      {"CFBundleName", "Not used"}});
    // No identifier, an identifier of another kind, an empty one, no or a broken Info.plist.
    makeBundle(second / "NoId.app", {{"CFBundleName", "NoId"}});
    // A numeric identifier, an empty identifier, a missing Info.plist and an unterminated XML
    // plist each keep the bundle out of the results.
    makeBundle(second / "NumberId.app", {{"CFBundleIdentifier", 42}});
    makeBundle(second / "EmptyId.app", {{"CFBundleIdentifier", ""}});
    fs::create_directories(second / "Empty.app");
    writeFile(second / "Broken.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict>");
    // The same application under two roots gives two entries; upper-case extension counts.
    makeBundle(home / "Safari.APP",
               {{"CFBundleIdentifier", "com.apple.Safari"}, {"CFBundleName", "Safari"}});
    // A link to a folder is not followed.
    fs::create_directory_symlink(first / "Utilities", home / "LinkedUtilities");

    // The missing root adds nothing and causes no failure.
    Json entries = fixture.scan({first, second, home, fixture / "missing"});
    // The results are ordered by name, ignoring case (lower-case terminal comes before Xcode),
    // with the empty name first and the two Safari entries in root order.
    EXPECT_EQ(
        summary(entries, fixture.root.path()),
        (std::vector<std::string>{
            "=System/Applications/Blank.app", "Numbered=System/Applications/Numbered.app",
            "Safari=Applications/Safari.app", "Safari=home/Applications/Safari.APP",
            "terminal=Applications/Utilities/Deep/Terminal.app", "Xcode=Applications/Xcode.app"}));
    const Json& safari = entries[2];
    // id and bundleIdentifier both carry the plist identifier.
    EXPECT_EQ(safari["id"], "com.apple.Safari");
    EXPECT_EQ(safari["bundleIdentifier"], "com.apple.Safari");
    EXPECT_EQ(safari["isRunning"], false);
    // Without an icon file the iconDataUri key is left out entirely rather than set to null.
    EXPECT_FALSE(safari.contains("iconDataUri"));
    // The running list is read once per scan, not once per bundle.
    EXPECT_EQ(fixture.running.calls(), 1);
}

TEST(ApplicationScannerTest, ARootListedTwiceGivesEachBundleOnce) {
    ScanFixture fixture;
    makeBundle(fixture / "Applications/One.app", {{"CFBundleIdentifier", "org.one"}});
    Json entries = fixture.scan({fixture / "Applications", fixture / "Applications"});
    // A root given twice is walked only once, so its bundle appears once.
    EXPECT_EQ(entries.size(), 1u);
}

TEST(ApplicationScannerTest, MarksRunningApplicationsAndAddsIcons) {
    ScanFixture fixture;
    const fs::path folder = fixture / "Applications";
    auto withPng = makeBundle(folder / "Painter.app", {{"CFBundleIdentifier", "org.painter"},
                                                       {"CFBundleIconFile", "Painter"}});
    writeFile(withPng / "Contents/Resources/Painter.png", pngBytes(256, 256, 0xFF0000FF));
    auto withIcns =
        makeBundle(folder / "Mapper.app",
                   {{"CFBundleIdentifier", "org.mapper"}, {"CFBundleIconFile", "Mapper.icns"}},
                   PlistFormat::binary);
    writeFile(withIcns / "Contents/Resources/Mapper.icns",
              icnsBytes({{"ic07", pngBytes(128, 128, 0x00FF00FF)}}));
    auto withBroken = makeBundle(folder / "Broken.app", {{"CFBundleIdentifier", "org.broken"},
                                                         {"CFBundleIconFile", "Broken"}});
    // A truncated icns yields no icon instead of failing the scan.
    writeFile(withBroken / "Contents/Resources/Broken.icns", "icns\x00\x00\x00\x10garbage!");
    // Mapper runs as pid 10; pid 11 names a bundle that is not scanned and so affects no entry.
    fixture.running.set(
        {runningBundle(10, "org.mapper", withIcns), runningBundle(11, "", folder / "Other.app")});

    Json entries = fixture.scan({folder});
    ASSERT_EQ(entries.size(), 3u);
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(entries[0]["name"], "Broken");
    EXPECT_FALSE(entries[0].contains("iconDataUri"));
    EXPECT_EQ(entries[0]["isRunning"], false);
    EXPECT_EQ(entries[1]["name"], "Mapper");
    EXPECT_EQ(entries[1]["isRunning"], true);
    EXPECT_EQ(entries[2]["name"], "Painter");
    EXPECT_EQ(entries[2]["isRunning"], false);
    // Each data URI is Base64-decoded and then PNG-decoded; both icons must come out at 64 by 64
    // with their fill colour in the centre.
    for (const auto& entry : {entries[1], entries[2]}) {
        const std::string uri = entry["iconDataUri"];
        ASSERT_EQ(uri.rfind(prefix, 0), 0u) << uri;
        gsize length = 0;
        // The buffer from g_base64_decode is copied into a string and then released with g_free.
        guchar* png = g_base64_decode(uri.c_str() + prefix.size(), &length);
        DecodedImage icon = decodePng(std::string(reinterpret_cast<char*>(png), length));
        g_free(png);
        EXPECT_EQ(icon.width, 64);
        EXPECT_EQ(icon.height, 64);
        EXPECT_EQ(icon.centre, entry["name"] == "Mapper" ? 0x00FF00FFu : 0xFF0000FFu);
    }
}

TEST(ApplicationScannerTest, ARealProcessStartedFromABundleMarksItRunning) {
    ScanFixture fixture;
    const fs::path folder = fixture / "Applications";
    auto bundle = makeBundle(folder / "Sleeper.app", {{"CFBundleIdentifier", "org.sleeper"}});
    makeBundle(folder / "Idle.app", {{"CFBundleIdentifier", "org.idle"}});
    testing::ChildProcess sleeper({installSleeper(bundle).string(), "600"});
    platform::ProcRunningApplicationList running;
    app::ApplicationScanner scanner({folder}, running, fixture.icons, fixture.global);
    // Whole scans are repeated until the child shows as running; sorted by name, Sleeper is entry
    // 1 after Idle.
    ASSERT_TRUE(pollUntil(
        [&] {
            Json entries = scanner.scanApplicationsPayload();
            return entries.size() == 2 && entries[1]["isRunning"] == true;
        },
        20s));
    // Idle has no process and stays not running.
    EXPECT_EQ(scanner.scanApplicationsPayload()[0]["isRunning"], false);
}

TEST(ApplicationScannerTest, DefaultRootsAreTheThreeApplicationFolders) {
    // The third root is the Applications folder inside the given home.
    EXPECT_EQ(
        app::ApplicationScanner::defaultRoots("/home/ada"),
        (std::vector<fs::path>{"/Applications", "/System/Applications", "/home/ada/Applications"}));
}

// A running-application list that blocks until released, to hold a scan in the middle.
class GatedRunningApplicationList final : public platform::RunningApplicationList {
  public:
    // Signals that the scan has reached this call, then blocks until release; each promise can be
    // set only once, so one instance serves a single scan.
    std::vector<platform::RunningApplication> runningApplications() override {
        entered_.set_value();
        release_.get_future().wait();
        return {};
    }
    // Called once per instance, since a promise's future can be fetched only once.
    void waitUntilEntered() { entered_.get_future().wait(); }
    void release() { release_.set_value(); }

  private:
    std::promise<void> entered_;
    std::promise<void> release_;
};

TEST(ApplicationScannerTest, TheNativeMethodScansOnTheGlobalQueueWithoutHoldingTheModule) {
    testing::TemporaryDirectory root("quillaro-scan-native");
    makeBundle(root.path() / "Applications/One.app", {{"CFBundleIdentifier", "org.one"}});
    platform::MainRunLoop loop;
    platform::InMemoryUserDefaults defaults;
    support::RecordingToolRunner runner;
    platform::NotificationCenter center;
    app::FakeHelperCommandClient helper;
    app::StoredSessionMonitor monitor{defaults};
    platform::FakeLaunchDaemonQuery launchDaemons;
    platform::RecordingAdministratorPrompt administrator;
    GatedRunningApplicationList running;
    platform::BundleIconSource icons;
    platform::GlobalQueue global(4);
    app::ApplicationScanner scanner({root.path() / "Applications"}, running, icons, global);
    platform::ModuleRegistry registry;
    // The factory builds QuillaroNative from fakes over the temporary root and hands it this
    // scanner, so the bridge's scan runs against the gated list.
    registry.registerModule("QuillaroNative", [&] {
        app::QuillaroNativeServices services{platform::AppPaths::rootedAt(root.path()),
                                             defaults,
                                             runner,
                                             center,
                                             loop.mainQueue(),
                                             helper,
                                             monitor,
                                             launchDaemons,
                                             administrator,
                                             app::HelperInstallationEnvironment{}};
        services.applicationScanner = &scanner;
        return std::make_unique<app::QuillaroNative>(std::move(services));
    });
    // The bridge dispatches module calls, with the global queue passed in next to the registry.
    platform::ModuleBridge bridge(registry, global);
    bridge.start();

    std::promise<Json> scanned;
    std::promise<Json> loaded;
    // Adapts a std::promise into the bridge's promise; a rejection is stored as {"rejected": code}
    // so a failing call still completes the future.
    auto promiseInto = [](std::promise<Json>& target) {
        return platform::Promise([&target](Json value) { target.set_value(std::move(value)); },
                                 [&target](std::string code, std::string, auto) {
                                     target.set_value(Json{{"rejected", code}});
                                 });
    };
    bridge.call("QuillaroNative", "scanApplications", Json::array(), promiseInto(scanned));
    // Blocks until the scan is inside the gated list, so the next call arrives while the scan is
    // held.
    running.waitUntilEntered();
    // The scan is under way; the module's queue still answers other calls.
    bridge.call("QuillaroNative", "loadSavedTargets", Json::array(), promiseInto(loaded));
    auto loadedFuture = loaded.get_future();
    ASSERT_EQ(loadedFuture.wait_for(20s), std::future_status::ready);
    // With empty defaults the saved targets report the allowlist mode.
    EXPECT_EQ(loadedFuture.get()["websiteMode"], "allowlist");
    // Releasing the gate lets the held scan finish and fulfil its promise.
    running.release();
    auto scannedFuture = scanned.get_future();
    ASSERT_EQ(scannedFuture.wait_for(20s), std::future_status::ready);
    Json entries = scannedFuture.get();
    // An array here means the scan resolved normally and was not rejected.
    ASSERT_TRUE(entries.is_array()) << entries.dump();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["id"], "org.one");
    // Joins the queue's threads before the objects they use go out of scope.
    global.join();
}

}  // namespace
}  // namespace quillaro::scantest
