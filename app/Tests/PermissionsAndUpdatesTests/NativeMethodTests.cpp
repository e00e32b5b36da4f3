/*
 * Exercises the native methods for notification permission, App Management permission, update
 * checks and update availability. Each test builds a QuillaroNative from the fixture's fakes, runs
 * a registered method body found by exported name, and observes the outcome through Settlement,
 * which the test thread waits on with a condition variable. Methods that finish on the main queue
 * are driven by runMainUntilSettled. UpdateFeedMethodTest swaps the recording session for a real
 * curl session on a two-thread queue, talking to a local HTTP server, and ClosedPort supplies a
 * port that refuses connections. Fixture members are changed before a call, because each call
 * builds its services from their current values.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClosedPort.hpp"
#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/RecordingApplicationMonitor.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using platform::NotificationAuthorization;

// What a promise was settled with; settled from any thread, waited for on the test's.
class Settlement {
  public:
    // Both callbacks capture this, so the Settlement must outlive the promise; each records its
    // outcome under the mutex, sets settled_ and wakes any waiter in resolved().
    platform::Promise promise() {
        return platform::Promise(
            [this](nlohmann::json value) {
                std::lock_guard lock(mutex_);
                resolved_ = std::move(value);
                settled_ = true;
                changed_.notify_all();
            },
            [this](std::string code, std::string message, std::optional<NativeError> error) {
                std::lock_guard lock(mutex_);
                code_ = std::move(code);
                message_ = std::move(message);
                error_ = std::move(error);
                settled_ = true;
                changed_.notify_all();
            });
    }
    bool settled() const {
        std::lock_guard lock(mutex_);
        return settled_;
    }
    // Waits (a generous bound) for the settlement; the resolved value, or nothing if rejected.
    std::optional<LooseValue> resolved(std::chrono::seconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a settlement that came before the wait; after
        // the timeout with no settlement, the still-empty value is returned.
        changed_.wait_for(lock, timeout, [this] { return settled_; });
        return resolved_;
    }
    std::string code() const {
        std::lock_guard lock(mutex_);
        return code_;
    }
    std::string message() const {
        std::lock_guard lock(mutex_);
        return message_;
    }
    std::optional<NativeError> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    // mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool settled_ = false;
    std::optional<LooseValue> resolved_;
    std::string code_;
    std::string message_;
    std::optional<NativeError> error_;
};

// Linear search by exported name over the registered list; the definition is returned by value,
// and a missing name throws, which fails the calling test.
QuillaroNativeMethodDefinition registeredMethod(const std::string& name) {
    for (auto& definition : registeredQuillaroNativeMethods()) {
        if (definition.record.exportedName() == name) return definition;
    }
    throw std::logic_error("no registered method " + name);
}

// A monitor that notes how many times the notification centre had been asked for its status
// when it was made the centre's delegate.
class DelegateRecordingMonitor final : public ApplicationMonitor {
  public:
    explicit DelegateRecordingMonitor(platform::RecordingUserNotificationCenter& center)
        : center_(center) {}
    // The other overrides do nothing; only the delegate call is observed.
    void restoreFromDefaults() override {}
    bool currentSessionIsActive() override { return false; }
    void startMonitoringWithSession(const LooseValue&) override {}
    // Locked so that a call from any thread and the test's read of the vector do not race.
    void becomeUserNotificationCenterDelegate() override {
        std::lock_guard lock(mutex_);
        statusReadsWhenMadeDelegate_.push_back(center_.statusReads());
    }
    std::vector<int> statusReadsWhenMadeDelegate() const {
        std::lock_guard lock(mutex_);
        return statusReadsWhenMadeDelegate_;
    }

  private:
    platform::RecordingUserNotificationCenter& center_;
    mutable std::mutex mutex_;
    std::vector<int> statusReadsWhenMadeDelegate_;
};

class NativeMethodsTest : public ::testing::Test {
  protected:
    // Home is a child of the temporary root; the App Management test puts the privacy database
    // under it.
    NativeMethodsTest() { paths_.home = root_ / "home"; }

    // Built afresh on every call from the members' current values, so a test changes paths_ or
    // information_ before calling.
    QuillaroNativeServices services(platform::UrlSession* session) {
        QuillaroNativeServices services{
            paths_,      defaults_, runner_,        center_,        loop_.mainQueue(),
            helper_,     monitor_,  launchDaemons_, administrator_, HelperInstallationEnvironment{},
            information_};
        // These three are pointers set after construction; urlSession is the recording session
        // unless a test passes a real one.
        services.userNotifications = &notifications_;
        services.urlOpener = &opener_;
        services.urlSession = session;
        return services;
    }

    // Calls `name` on a module made with this fixture's services now.
    std::shared_ptr<Settlement> call(const std::string& name, platform::UrlSession* session) {
        // A new module per call, with no extra methods, so no module is shared between calls.
        auto native = std::make_shared<QuillaroNative>(
            services(session), std::vector<QuillaroNativeMethodDefinition>{});
        // Held until the fixture is destroyed, so work still queued on the main queue keeps its
        // module alive.
        natives_.push_back(native);
        auto settlement = std::make_shared<Settlement>();
        // The body runs directly with an empty argument; it may settle at once or only after the
        // main queue runs.
        registeredMethod(name).body(*native, LooseValue(), settlement->promise());
        return settlement;
    }
    std::shared_ptr<Settlement> call(const std::string& name) { return call(name, &noSession_); }

    // Runs the main queue until `settlement` settles.
    void runMainUntilSettled(const Settlement& settlement) {
        // Fails the test if nothing settles within 60 s of running the loop.
        EXPECT_TRUE(loop_.runUntil([&] { return settlement.settled(); }, 60s));
    }

    // Declared before paths_, which is initialised from it; members are initialised in declaration
    // order.
    testing::TemporaryDirectory root_{"quillaro-native-methods"};
    platform::AppPaths paths_ = platform::AppPaths::rootedAt(root_.path());
    platform::MainRunLoop loop_;
    platform::InMemoryUserDefaults defaults_;
    support::RecordingToolRunner runner_;
    platform::NotificationCenter center_;
    FakeHelperCommandClient helper_;
    platform::RecordingUserNotificationCenter notifications_;
    // Declared after notifications_, because the monitor keeps a reference to it.
    DelegateRecordingMonitor monitor_{notifications_};
    platform::FakeLaunchDaemonQuery launchDaemons_;
    platform::RecordingAdministratorPrompt administrator_;
    platform::RecordingUrlOpener opener_;
    // The default session; tests that must not reach the network check that its request list stays
    // empty.
    platform::RecordingUrlSession noSession_;
    // Build 119 and version 1.9 are the current values every update answer reports.
    platform::InformationDictionary information_ = {{"CFBundleIdentifier", "at.vorn.quillaro"},
                                                    {"CFBundleVersion", "119"},
                                                    {"CFBundleShortVersionString", "1.9"}};
    std::vector<std::shared_ptr<QuillaroNative>> natives_;
};

// A missing name reads as 0 from the map, so a wrong registration fails the comparison instead of
// crashing.
TEST(PermissionAndUpdateMethodsTest, AreRegisteredInTheirPlaces) {
    std::map<std::string, int> orders;
    for (const auto& definition : registeredQuillaroNativeMethods()) {
        orders[definition.record.exportedName()] = definition.order;
    }
    EXPECT_EQ(orders["getNotificationPermissionState"], 20);
    EXPECT_EQ(orders["getAppManagementPermissionState"], 21);
    EXPECT_EQ(orders["openAppManagementSettings"], 22);
    EXPECT_EQ(orders["requestNotificationPermission"], 23);
    EXPECT_EQ(orders["checkForUpdates"], 24);
    EXPECT_EQ(orders["getUpdateAvailability"], 25);
}

// Provisional counts as authorized, and reading the state never asks for permission.
TEST_F(NativeMethodsTest, NotificationPermissionStatesFollowTheAuthorisation) {
    for (auto [status, expected] :
         std::initializer_list<std::pair<NotificationAuthorization, const char*>>{
             {NotificationAuthorization::notDetermined, "notDetermined"},
             {NotificationAuthorization::denied, "denied"},
             {NotificationAuthorization::authorized, "authorized"},
             {NotificationAuthorization::provisional, "authorized"}}) {
        // The second argument is what a request would grant, as the false case in the next test
        // shows.
        notifications_.setAuthorization(status, true);
        EXPECT_EQ(call("getNotificationPermissionState")->resolved(), LooseValue(expected));
    }
    EXPECT_EQ(notifications_.authorizationRequests(), 0);
}

// Records the status reads made before the monitor became the delegate; {0} means it became the
// delegate before the status was first read.
TEST_F(NativeMethodsTest, AnUndeterminedPermissionIsAskedForAfterTheMonitorBecameTheDelegate) {
    notifications_.setAuthorization(NotificationAuthorization::notDetermined, true);
    EXPECT_EQ(call("requestNotificationPermission")->resolved(), LooseValue(true));
    EXPECT_EQ(notifications_.authorizationRequests(), 1);
    EXPECT_EQ(monitor_.statusReadsWhenMadeDelegate(), std::vector<int>{0});

    // A refused grant resolves false and opens no settings pane.
    notifications_.setAuthorization(NotificationAuthorization::notDetermined, false);
    EXPECT_EQ(call("requestNotificationPermission")->resolved(), LooseValue(false));
    EXPECT_TRUE(opener_.requested().empty());
}

// Rejects with code notification_permission_failed, using the error text as both the message and
// the NativeError description; an empty error text gets a fixed fallback message.
TEST_F(NativeMethodsTest, AFailedRequestRejectsWithItsReason) {
    notifications_.setAuthorization(NotificationAuthorization::notDetermined, true);
    notifications_.setRequestError("Notifications are not allowed for this application.");
    auto failed = call("requestNotificationPermission");
    EXPECT_FALSE(failed->resolved());
    EXPECT_EQ(failed->code(), "notification_permission_failed");
    EXPECT_EQ(failed->message(), "Notifications are not allowed for this application.");
    ASSERT_TRUE(failed->error());
    EXPECT_EQ(failed->error()->description, failed->message());

    notifications_.setRequestError("");
    auto silent = call("requestNotificationPermission");
    EXPECT_FALSE(silent->resolved());
    EXPECT_EQ(silent->message(), "Notification permission request failed.");
}

// Statuses that are already granted resolve true without a request, even though the grant here
// would be false.
TEST_F(NativeMethodsTest, AGrantedPermissionIsNotAskedForAgain) {
    for (auto status :
         {NotificationAuthorization::authorized, NotificationAuthorization::provisional}) {
        notifications_.setAuthorization(status, false);
        EXPECT_EQ(call("requestNotificationPermission")->resolved(), LooseValue(true));
    }
    EXPECT_EQ(notifications_.authorizationRequests(), 0);
    EXPECT_TRUE(opener_.requested().empty());
}

// The first address carries the changed bundle identifier with its space encoded as %20. Only the
// second address is openable, and it is requested after the first. The call resolves false even
// though a pane opened.
TEST_F(NativeMethodsTest, ADeniedPermissionOpensTheNotificationsPaneOnTheMainQueue) {
    notifications_.setAuthorization(NotificationAuthorization::denied, true);
    opener_.setOpenable({"x-apple.systempreferences:com.apple.Notifications-Settings.extension"});
    information_["CFBundleIdentifier"] = "at.vorn.quillaro beta";
    auto settlement = call("requestNotificationPermission");
    EXPECT_FALSE(settlement->settled());  // waits for the main queue
    EXPECT_TRUE(opener_.requested().empty());
    runMainUntilSettled(*settlement);
    EXPECT_EQ(settlement->resolved(), LooseValue(false));
    EXPECT_EQ(notifications_.authorizationRequests(), 0);
    EXPECT_EQ(opener_.requested(),
              (std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.preference.notifications?id=at.vorn."
                  "quillaro%20beta",
                  "x-apple.systempreferences:com.apple.Notifications-Settings.extension"}));
}

// Each call asks the opener about three addresses. With none openable it resolves false; with the
// security pane openable the next call resolves true, bringing the total to six.
TEST_F(NativeMethodsTest, TheAppManagementPaneOpensOnTheMainQueue) {
    auto none = call("openAppManagementSettings");
    runMainUntilSettled(*none);
    EXPECT_EQ(none->resolved(), LooseValue(false));
    EXPECT_EQ(opener_.requested().size(), 3u);

    opener_.setOpenable({"x-apple.systempreferences:com.apple.preference.security?Privacy"});
    auto opened = call("openAppManagementSettings");
    runMainUntilSettled(*opened);
    EXPECT_EQ(opened->resolved(), LooseValue(true));
    EXPECT_EQ(opener_.requested().size(), 6u);
}

// With no database the state is unknown; the later allowed row can only be seen if the client list
// includes the resolved executable path.
TEST_F(NativeMethodsTest, TheAppManagementStateIsReadForTheApplicationsClients) {
    EXPECT_EQ(call("getAppManagementPermissionState")->resolved(), LooseValue("unknown"));

    // The application's folder is reached through a link; the database names the real path.
    std::filesystem::create_directories(root_ / "real");
    root_.write("real/Quillaro", "");
    std::filesystem::create_directory_symlink(root_ / "real", root_ / "linked");
    paths_.bundlePath = root_ / "linked";
    paths_.executablePath = root_ / "linked" / "Quillaro";
    // The user's privacy database location under the fixture's home.
    const auto database = paths_.home / "Library/Application Support/com.apple.TCC/TCC.db";
    std::filesystem::create_directories(database.parent_path());
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &handle), SQLITE_OK);
    const std::string real = std::filesystem::canonical(root_ / "real" / "Quillaro").string();
    sqlite3_stmt* insert = nullptr;
    // This table has no client_type column, so the positional inserts supply four values; the
    // first row denies the bundle identifier.
    ASSERT_EQ(sqlite3_exec(handle,
                           "create table access (service text, client text, auth_value integer, "
                           "last_modified integer);"
                           "insert into access values ('kTCCServiceSystemPolicyAppBundles', "
                           "'at.vorn.quillaro', 0, 9);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The real path is bound as a parameter rather than spliced into the SQL text.
    ASSERT_EQ(sqlite3_prepare_v2(handle,
                                 "insert into access values "
                                 "('kTCCServiceSystemPolicyAppBundles', ?, 2, 1);",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(insert, 1, real.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(handle);
    // allowed comes from the canonical executable path, reached only by resolving the linked one;
    // the denied row for the bundle identifier loses.
    EXPECT_EQ(call("getAppManagementPermissionState")->resolved(), LooseValue("allowed"));

    // With no bundle or executable path, only the bundle identifier is queried, which leaves just
    // the deny row.
    paths_.bundlePath.clear();
    paths_.executablePath.clear();
    EXPECT_EQ(call("getAppManagementPermissionState")->resolved(), LooseValue("denied"));
}

// The observer records the thread it runs on. The post must happen once, on the test thread that
// runs the main loop, and only after the loop runs.
TEST_F(NativeMethodsTest, CheckForUpdatesPostsTheRequestOnTheMainQueue) {
    std::vector<std::thread::id> posts;
    center_.addObserver(kCheckForUpdatesNotification, [&posts](const platform::Notification&) {
        posts.push_back(std::this_thread::get_id());
    });
    auto settlement = call("checkForUpdates");
    EXPECT_FALSE(settlement->settled());
    runMainUntilSettled(*settlement);
    EXPECT_EQ(settlement->resolved(), LooseValue(true));
    EXPECT_EQ(posts, std::vector<std::thread::id>{std::this_thread::get_id()});
}

// The ten keys, and what every unavailable answer holds.
void expectUnavailable(const LooseValue& payload, const std::string& message) {
    EXPECT_EQ(payload.size(), 10u) << payload.dump();
    for (const char* key :
         {"status", "available", "checkedAt", "currentBuild", "currentVersion", "latestBuild",
          "latestVersion", "downloadUrl", "releaseNotesUrl", "message"}) {
        EXPECT_TRUE(payload.contains(key)) << key;
    }
    EXPECT_EQ(payload["status"], "unavailable");
    EXPECT_EQ(payload["available"], false);
    EXPECT_EQ(payload["currentBuild"], "119");
    EXPECT_EQ(payload["currentVersion"], "1.9");
    EXPECT_EQ(payload["message"], message) << payload.dump();
}

// Null erases the key; a number, an empty string, an address with no scheme and a file address are
// all rejected before any request reaches the session.
TEST_F(NativeMethodsTest, AMissingOrUnusableFeedAddressAsksNoNetwork) {
    for (const LooseValue& address :
         {LooseValue(), LooseValue(42), LooseValue(""), LooseValue("updates.example.com/feed"),
          LooseValue("file:///tmp/appcast.xml")}) {
        if (address.is_null()) {
            information_.erase("QuillaroUpdateFeedURL");
        } else {
            information_["QuillaroUpdateFeedURL"] = address;
        }
        auto payload = call("getUpdateAvailability")->resolved();
        ASSERT_TRUE(payload);
        expectUnavailable(*payload, "The update feed address is unavailable.");
    }
    EXPECT_TRUE(noSession_.requested().empty());
}

// The update feed served by a local server and fetched with the real session.
class UpdateFeedMethodTest : public NativeMethodsTest {
  protected:
    std::string address(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + target;
    }
    // Points the feed key at the local server and calls with the real session, waiting up to the
    // default 60 s.
    std::optional<LooseValue> availabilityFrom(const std::string& target) {
        information_["QuillaroUpdateFeedURL"] = address(target);
        return call("getUpdateAvailability", &session_)->resolved();
    }

    browsertest::LocalHttpServer server_;
    // Declared before the session that is built on it.
    platform::GlobalQueue queue_{2};
    platform::CurlUrlSession session_{queue_};
};

// The first item carries build 119, version 1.10, a notes link and an enclosure whose &amp; must
// come out as &. The second item has only build 500, and the expected answer takes the first
// item's values.
const char* kFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:quillaro="https://vorn.at/xml-namespaces/quillaro-update">
  <channel>
    <item>
      <title>Quillaro 1.10</title>
      <quillaro:version>119</quillaro:version>
      <quillaro:shortVersionString>1.10</quillaro:shortVersionString>
      <quillaro:releaseNotesLink>https://vorn.at/quillaro/notes/1.10.html</quillaro:releaseNotesLink>
      <enclosure url="https://vorn.at/quillaro/Quillaro-1.10.zip?v=1&amp;s=2" length="1"/>
    </item>
    <item>
      <quillaro:version>500</quillaro:version>
    </item>
  </channel>
</rss>
)";

// Both builds are 119, yet 1.10 is offered over the current 1.9, so versions are not compared as
// plain text, where 1.10 sorts first. Setting the current version to 1.10 then gives upToDate.
TEST_F(UpdateFeedMethodTest, ANewerVersionIsOffered) {
    server_.setResponse("/appcast.xml", {200, "application/rss+xml", {}, kFeed});
    auto payload = availabilityFrom("/appcast.xml");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), 10u);
    EXPECT_EQ((*payload)["status"], "available");
    EXPECT_EQ((*payload)["available"], true);
    EXPECT_EQ((*payload)["latestBuild"], "119");
    EXPECT_EQ((*payload)["latestVersion"], "1.10");
    EXPECT_EQ((*payload)["downloadUrl"], "https://vorn.at/quillaro/Quillaro-1.10.zip?v=1&s=2");
    EXPECT_EQ((*payload)["releaseNotesUrl"], "https://vorn.at/quillaro/notes/1.10.html");
    EXPECT_EQ((*payload)["message"], "");
    // checkedAt must parse as an ISO 8601 date.
    EXPECT_TRUE(parseISO8601Date((*payload)["checkedAt"].get<std::string>()));

    information_["CFBundleShortVersionString"] = "1.10";
    EXPECT_EQ((*availabilityFrom("/appcast.xml"))["status"], "upToDate");
}

// Each failure keeps the ten-key shape and the current values, and its message names the cause.
TEST_F(UpdateFeedMethodTest, FeedsThatCannotBeReadAreUnavailableWithTheirReason) {
    server_.setResponse("/missing", {404, "text/html", {}, "<html>not found</html>"});
    server_.setResponse("/empty", {200, "application/rss+xml", {}, ""});
    server_.setResponse("/latin1", {200,
                                    "application/rss+xml",
                                    {},
                                    "<rss><item><quillaro:version>2\xe9</quillaro:version></item>"
                                    "</rss>"});
    server_.setResponse("/bare",
                        {200,
                         "application/rss+xml",
                         {},
                         "<rss><channel><item><title>News</title></item></channel></rss>"});
    server_.setResponse("/to-ftp", {302, "text/plain", {{"Location", "ftp://127.0.0.1/feed"}}, ""});
    // One byte over the 8 MiB limit: 8 × 1024 × 1024 + 1 bytes.
    server_.setResponse("/huge",
                        {200, "application/rss+xml", {}, std::string(8 * 1024 * 1024 + 1, ' ')});
    expectUnavailable(*availabilityFrom("/missing"), "Update feed returned HTTP 404.");
    expectUnavailable(*availabilityFrom("/empty"), "Update feed is empty.");
    // A raw byte in the version gives the same message as an empty body.
    expectUnavailable(*availabilityFrom("/latin1"), "Update feed is empty.");
    expectUnavailable(*availabilityFrom("/bare"), "Update feed does not include version metadata.");
    expectUnavailable(*availabilityFrom("/huge"), "Update feed is larger than 8 MiB.");

    // A redirect to an ftp address ends unavailable; the test checks only that ftp appears in the
    // message.
    auto redirected = availabilityFrom("/to-ftp");
    ASSERT_TRUE(redirected);
    EXPECT_EQ((*redirected)["status"], "unavailable");
    EXPECT_NE((*redirected)["message"].get<std::string>().find("ftp"), std::string::npos)
        << redirected->dump();
}

// ClosedPort is bound but never listened on, so connections are refused while it lives; the
// transport error text must name the host.
TEST_F(UpdateFeedMethodTest, ARefusedConnectionIsUnavailableWithTheTransportError) {
    test::ClosedPort closed;
    information_["QuillaroUpdateFeedURL"] = closed.address("/appcast.xml");
    auto payload = call("getUpdateAvailability", &session_)->resolved();
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["status"], "unavailable");
    EXPECT_NE((*payload)["message"].get<std::string>().find("127.0.0.1"), std::string::npos)
        << payload->dump();
    EXPECT_EQ(payload->size(), 10u);
}

}  // namespace
}  // namespace quillaro::app
