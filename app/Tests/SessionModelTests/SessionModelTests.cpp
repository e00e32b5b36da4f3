/*
 * Tests SessionModel, which builds a new session from a start request, applies an update request
 * to a running session, and derives the form sent to the helper. The fixture builds each model
 * over a temporary root holding two table browsers, a controlled-browser folder under home and a
 * clock fixed at kNow. Ends, profile folders and browser lists are therefore predictable. Sessions
 * with app or website targets gain the browser-enforcement keys. Updates keep the session's
 * identity, only ever push the end later, and merge targets with current entries winning.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/SessionModel.hpp"
#include "quillaro/platform/FakeDesktopApplicationCatalog.hpp"
#include "quillaro/support/Iso8601.hpp"
#include "quillaro/support/Uuid.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using std::chrono::seconds;

// A fixed present moment.
const Date kNow = Date(std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}) +
                  std::chrono::hours{9} + std::chrono::seconds{30};
// kNow formatted in UTC with its 30 seconds, the expected startedAt of every new session.
const std::string kNowText = "2026-12-14T09:00:30Z";

// Floors kNow to whole seconds, adds the offset with clamping, and formats it the way endsAt is
// written.
std::string textAfter(double secondsLater) {
    return support::formatISO8601(
        *support::addSecondsClamped(std::chrono::floor<seconds>(kNow), secondsLater));
}

const std::string kMarkerPrefix = "--quillaro-controlled-session=";

// A marker is the prefix followed directly by a lower-case UUID; rfind at position 0 tests only
// the prefix.
bool isMarker(const LooseValue& value) {
    if (!value.is_string()) return false;
    std::string text = value.get<std::string>();
    return text.rfind(kMarkerPrefix, 0) == 0 &&
           support::isLowercaseUuid(std::string_view(text).substr(kMarkerPrefix.size()));
}

// The id falls back to the bundle identifier only when no id is given, so app("") yields empty id
// and bundle identifier, which the merges treat as malformed.
LooseValue app(std::string bundleIdentifier, std::string id = "") {
    return LooseValue{{"id", id.empty() ? bundleIdentifier : id},
                      {"bundleIdentifier", bundleIdentifier},
                      {"name", bundleIdentifier},
                      {"path", "/Applications/" + bundleIdentifier + ".app"},
                      {"isRunning", false}};
}

LooseValue website(std::string id, std::string domain) {
    return LooseValue{{"id", id}, {"domain", domain}, {"includeSubdomains", true}};
}

class SessionModelTest : public ::testing::Test {
  protected:
    // These two paths match table entries, which is why browserBlockingApps has two elements
    // throughout.
    SessionModelTest() {
        // Two installed browsers below the browser root.
        std::filesystem::create_directories(root_ / "Applications/Firefox.app");
        std::filesystem::create_directories(root_ / "System/Applications/Safari.app");
    }

    // Each call makes a fresh model whose clock always returns kNow.
    SessionModel model() const {
        return SessionModel(root_.path(), root_ / "home/ControlledChrome", [] { return kNow; });
    }
    // The user-data folder the model assigns by default: Profile inside the controlled-browser
    // folder.
    std::string profileFolder() const { return (root_ / "home/ControlledChrome/Profile").string(); }

    testing::TemporaryDirectory root_{"session-model"};
};

// The default is 45 minutes when the duration is missing, non-numeric, NaN or infinite, or when
// the request is not a dictionary. Fractions truncate, and zero, negatives and true all give the
// one-minute minimum. Huge finite values clamp the end to the latest writable instant instead of
// overflowing.
TEST_F(SessionModelTest, NewSessionDurationsFollowTheRequestOrTheDefaults) {
    const double huge = 1e300;
    struct Case {
        const char* what;
        LooseValue request;
        std::string endsAt;
    };
    const Case cases[] = {
        {"no duration", LooseValue::object(), textAfter(45 * 60)},
        {"not a dictionary", LooseValue::array(), textAfter(45 * 60)},
        {"25 minutes", {{"durationMinutes", 25}}, textAfter(25 * 60)},
        {"fraction dropped", {{"durationMinutes", 25.9}}, textAfter(25 * 60)},
        {"zero", {{"durationMinutes", 0}}, textAfter(60)},
        {"negative", {{"durationMinutes", -5}}, textAfter(60)},
        {"text", {{"durationMinutes", "30"}}, textAfter(45 * 60)},
        {"true counts as one", {{"durationMinutes", true}}, textAfter(60)},
        {"not a number", {{"durationMinutes", std::nan("")}}, textAfter(45 * 60)},
        {"infinite",
         {{"durationMinutes", std::numeric_limits<double>::infinity()}},
         textAfter(45 * 60)},
        {"minus infinite",
         {{"durationMinutes", -std::numeric_limits<double>::infinity()}},
         textAfter(45 * 60)},
        {"huge", {{"durationMinutes", huge}}, "9999-12-31T23:59:59Z"},
        {"largest integer",
         {{"durationMinutes", std::numeric_limits<std::int64_t>::max()}},
         "9999-12-31T23:59:59Z"},
        {"largest unsigned",
         {{"durationMinutes", std::numeric_limits<std::uint64_t>::max()}},
         "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        LooseValue session = model().sessionFromRequest(c.request);
        EXPECT_EQ(session["startedAt"], kNowText) << c.what;
        EXPECT_EQ(session["endsAt"], c.endsAt) << c.what;
    }
}

// A session without targets has eight keys: the six checked here plus startedAt and endsAt. A
// non-string profileName gets "Deep Work". A mode with the wrong case gets allowlist, unlike the
// sanitiser's blocklist fallback. Non-list apps become empty.
TEST_F(SessionModelTest, NewSessionWithoutTargetsHasExactlyTheEightKeys) {
    LooseValue session = model().sessionFromRequest(
        {{"profileName", 7}, {"websiteMode", "Blocklist"}, {"apps", "none"}});
    EXPECT_EQ(session.size(), 8u);
    EXPECT_TRUE(support::isLowercaseUuid(session["id"].get<std::string>()));
    EXPECT_EQ(session["profileName"], "Deep Work");
    EXPECT_EQ(session["apps"], LooseValue::array());
    EXPECT_EQ(session["websites"], LooseValue::array());
    EXPECT_EQ(session["websiteMode"], "allowlist");
    EXPECT_EQ(session["browserEnforcementEnabled"], false);
    EXPECT_FALSE(session.contains("controlledChromeUserDataDir"));
    EXPECT_FALSE(session.contains("controlledChromeProcessMarker"));
    EXPECT_FALSE(session.contains("browserBlockingApps"));
}

// A prepared browser session's id is reused only when it is a non-empty string inside a
// dictionary. An empty profileName or an unknown mode takes the default.
TEST_F(SessionModelTest, NewSessionIdentityAndModes) {
    struct Case {
        LooseValue request;
        std::string profileName;  // expected
        std::string websiteMode;
        std::string id;  // "" = a new UUID
    };
    const Case cases[] = {
        {{{"profileName", "Writing"}, {"websiteMode", "blocklist"}}, "Writing", "blocklist", ""},
        {{{"profileName", ""}, {"websiteMode", "allowlist"}}, "Deep Work", "allowlist", ""},
        {{{"websiteMode", "everything"}}, "Deep Work", "allowlist", ""},
        {{{"preparedBrowserSession", {{"id", "prepared-1"}}}},
         "Deep Work",
         "allowlist",
         "prepared-1"},
        {{{"preparedBrowserSession", {{"id", ""}}}}, "Deep Work", "allowlist", ""},
        {{{"preparedBrowserSession", "prepared-2"}}, "Deep Work", "allowlist", ""},
        {{{"preparedBrowserSession", {{"id", 12}}}}, "Deep Work", "allowlist", ""},
    };
    for (const auto& c : cases) {
        LooseValue session = model().sessionFromRequest(c.request);
        EXPECT_EQ(session["profileName"], c.profileName) << c.request;
        EXPECT_EQ(session["websiteMode"], c.websiteMode) << c.request;
        if (c.id.empty()) {
            EXPECT_TRUE(support::isLowercaseUuid(session["id"].get<std::string>())) << c.request;
        } else {
            EXPECT_EQ(session["id"], c.id);
        }
    }
    // Each fresh session draws a new UUID, so two calls never share an id.
    EXPECT_NE(model().sessionFromRequest({})["id"], model().sessionFromRequest({})["id"]);
}

// Either one app or one website enables enforcement and adds three keys, making eleven: the
// default user-data folder, a fresh marker and the two installed browsers. The targets themselves
// are copied as given.
TEST_F(SessionModelTest, TargetsTurnOnTheControlledBrowserWithItsThreeKeys) {
    for (const LooseValue& request : {LooseValue{{"apps", {app("com.example.mail")}}},
                                      LooseValue{{"websites", {website("w1", "news.example")}}}}) {
        LooseValue session = model().sessionFromRequest(request);
        EXPECT_EQ(session.size(), 11u);
        EXPECT_EQ(session["browserEnforcementEnabled"], true);
        EXPECT_EQ(session["controlledChromeUserDataDir"], profileFolder());
        EXPECT_TRUE(isMarker(session["controlledChromeProcessMarker"]));
        ASSERT_EQ(session["browserBlockingApps"].size(), 2u);
        EXPECT_EQ(session["apps"], request.value("apps", LooseValue::array()));
        EXPECT_EQ(session["websites"], request.value("websites", LooseValue::array()));
    }
}

// The catalog browser comes third, after the two table browsers, in the new, updated and helper
// forms alike.
TEST_F(SessionModelTest, InstalledDesktopBrowsersJoinTheBrowserListOfEveryForm) {
    platform::DesktopApplication browser;
    browser.id = "org.example.Browser";
    browser.name = "Example Browser";
    browser.program = "/opt/example/browser";
    browser.categories = {"Network", "WebBrowser"};
    platform::FakeDesktopApplicationCatalog catalog({browser});
    SessionModel withDesktop(
        root_.path(), root_ / "home/ControlledChrome", [] { return kNow; }, &catalog);
    const LooseValue expected = {{"id", "org.example.Browser"},
                                 {"bundleIdentifier", "org.example.Browser"},
                                 {"name", "Example Browser"},
                                 {"path", "/opt/example/browser"},
                                 {"isRunning", false}};
    LooseValue session = withDesktop.sessionFromRequest({{"apps", {app("a")}}});
    ASSERT_EQ(session["browserBlockingApps"].size(), 3u);
    EXPECT_EQ(session["browserBlockingApps"][2], expected);
    auto updated = withDesktop.updatedActiveSessionFromRequest({}, session, nullptr);
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["browserBlockingApps"][2], expected);
    EXPECT_EQ(withDesktop.helperSessionFromSession(session)["browserBlockingApps"][2], expected);
    // A session without targets stops no browser.
    EXPECT_FALSE(withDesktop.sessionFromRequest({}).contains("browserBlockingApps"));
}

// An update fails when endsAt is now or earlier, unparseable, not a string or null. A running
// session must therefore end strictly after now. The error, when given, gets the fixed domain,
// reason and text.
TEST_F(SessionModelTest, UpdateOfAnEndedOrUnreadableSessionFails) {
    LooseValue running = model().sessionFromRequest({{"apps", {app("a")}}});
    for (const LooseValue& endsAt : {LooseValue(kNowText), LooseValue("2026-12-14T08:00:00Z"),
                                     LooseValue("soon"), LooseValue(12), LooseValue()}) {
        LooseValue current = running;
        current["endsAt"] = endsAt;
        NativeError error;
        auto updated =
            model().updatedActiveSessionFromRequest({{"additionalMinutes", 10}}, current, &error);
        EXPECT_FALSE(updated.has_value()) << endsAt;
        EXPECT_EQ(error.description, "Active session has expired.");
        EXPECT_EQ(error.reason, "session_expired");
        EXPECT_EQ(error.domain, "QuillaroNative");
    }
    // A current session that is not a dictionary fails too, and a null error pointer is allowed.
    EXPECT_FALSE(model().updatedActiveSessionFromRequest({}, LooseValue::array(), nullptr));
}

// Only positive additions move the end, truncated to whole minutes (2.7 adds 2). Negatives, text,
// NaN and infinities leave it unchanged, and huge finite values clamp to the latest writable
// instant.
TEST_F(SessionModelTest, UpdateExtendsButNeverShortens) {
    LooseValue current = model().sessionFromRequest({{"durationMinutes", 30}});
    struct Case {
        LooseValue additional;
        std::string endsAt;
    };
    const Case cases[] = {
        {15, textAfter(45 * 60)},
        {-10, textAfter(30 * 60)},
        {2.7, textAfter(32 * 60)},
        {"15", textAfter(30 * 60)},
        {std::nan(""), textAfter(30 * 60)},
        {std::numeric_limits<double>::infinity(), textAfter(30 * 60)},
        {-std::numeric_limits<double>::infinity(), textAfter(30 * 60)},
        {1e308, "9999-12-31T23:59:59Z"},
        {std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        auto updated = model().updatedActiveSessionFromRequest(
            {{"additionalMinutes", c.additional}}, current, nullptr);
        ASSERT_TRUE(updated) << c.additional;
        EXPECT_EQ((*updated)["endsAt"], c.endsAt) << c.additional;
    }

    // An end already at the latest writable instant stays there; one past it is clamped.
    for (const char* end : {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59-05:00"}) {
        LooseValue late = current;
        late["endsAt"] = end;
        auto updated =
            model().updatedActiveSessionFromRequest({{"additionalMinutes", 60}}, late, nullptr);
        ASSERT_TRUE(updated);
        EXPECT_EQ((*updated)["endsAt"], "9999-12-31T23:59:59Z");
    }
}

// The request's profileName, duration and id are ignored, while the current custom key, marker and
// user-data folder are kept. Merging traced by first non-empty key, bundleIdentifier before id for
// apps: the current "junk" and empty entries go; "com.example.mail" repeats; chat is new; app("",
// "com.example.chat") falls to its id, which chat already holds; "x" is new. Websites try id
// before domain: "w1" repeats, the empty id falls to domain "w1" and repeats, and "w2" is new.
TEST_F(SessionModelTest, UpdateKeepsIdentityAndMergesTargets) {
    LooseValue current =
        model().sessionFromRequest({{"profileName", "Focus"},
                                    {"apps", {app("com.example.mail"), "junk", app("")}},
                                    {"websites", {website("w1", "news.example")}},
                                    {"websiteMode", "blocklist"}});
    current["customKey"] = "kept";
    const std::string marker = current["controlledChromeProcessMarker"];
    current["controlledChromeUserDataDir"] = "/custom/profile";

    LooseValue request = {
        {"profileName", "Other"},
        {"durationMinutes", 999},
        {"id", "other-id"},
        {"apps",
         {app("com.example.mail", "different-id"), app("com.example.chat"),
          app("", "com.example.chat"), app("x", "com.example.mail")}},
        {"websites",
         {website("w1", "other.example"), website("", "w1"), website("w2", "news.example")}},
        {"websiteMode", "allowlist"},
    };
    auto updated = model().updatedActiveSessionFromRequest(request, current, nullptr);
    ASSERT_TRUE(updated);
    const LooseValue& session = *updated;
    EXPECT_EQ(session["id"], current["id"]);
    EXPECT_EQ(session["profileName"], "Focus");
    EXPECT_EQ(session["startedAt"], current["startedAt"]);
    EXPECT_EQ(session["endsAt"], current["endsAt"]);
    EXPECT_EQ(session["customKey"], "kept");
    // Current targets first and winning; malformed current entries dropped; an identity seen
    // under one key matches the same text under the other.
    EXPECT_EQ(session["apps"], (LooseValue{app("com.example.mail"), app("com.example.chat"),
                                           app("x", "com.example.mail")}));
    EXPECT_EQ(session["websites"],
              (LooseValue{website("w1", "news.example"), website("w2", "news.example")}));
    // The running lock keeps its mode, whatever the update asks for.
    EXPECT_EQ(session["websiteMode"], "blocklist");
    EXPECT_EQ(session["browserEnforcementEnabled"], true);
    EXPECT_EQ(session["controlledChromeProcessMarker"], marker);
    EXPECT_EQ(session["controlledChromeUserDataDir"], "/custom/profile");
    EXPECT_EQ(session["browserBlockingApps"].size(), 2u);
}

// For a session without targets, an exact "allowlist" or "blocklist" request wins. Otherwise the
// current mode is kept when valid, else blocklist: "Allowlist" keeps the current allowlist, while
// 3 with a null current gives blocklist.
TEST_F(SessionModelTest, UpdateWebsiteModeFallsBackToTheCurrentThenBlocklist) {
    struct Case {
        LooseValue requested;
        LooseValue current;
        std::string expected;
    };
    const Case cases[] = {
        {"allowlist", "blocklist", "allowlist"},  {"Allowlist", "allowlist", "allowlist"},
        {LooseValue(), "allowlist", "allowlist"}, {LooseValue(), "odd", "blocklist"},
        {3, LooseValue(), "blocklist"},
    };
    for (const auto& c : cases) {
        LooseValue current = model().sessionFromRequest({});
        current["websiteMode"] = c.current;
        LooseValue request = LooseValue::object();
        if (!c.requested.is_null()) request["websiteMode"] = c.requested;
        auto updated = model().updatedActiveSessionFromRequest(request, current, nullptr);
        ASSERT_TRUE(updated);
        EXPECT_EQ((*updated)["websiteMode"], c.expected) << c.requested << " " << c.current;
    }
}

// A session with targets keeps the mode the helper holds (its own, or allowlist where the
// helper form gave it that default); only a session without targets takes the requested mode.
TEST_F(SessionModelTest, UpdateOfASessionWithTargetsKeepsItsWebsiteMode) {
    // In the "odd" case the helper form turned the unreadable mode into allowlist, so the update
    // keeps allowlist rather than the requested blocklist.
    struct Case {
        const char* name;
        LooseValue targets;  // merged into the start request
        LooseValue current;
        LooseValue requested;
        std::string expected;
    };
    const Case cases[] = {
        {"websites, blocklist asked to allow",
         {{"websites", {website("w1", "a.example")}}},
         "blocklist",
         "allowlist",
         "blocklist"},
        {"websites, allowlist asked to block",
         {{"websites", {website("w1", "a.example")}}},
         "allowlist",
         "blocklist",
         "allowlist"},
        {"apps only", {{"apps", {app("com.example.mail")}}}, "allowlist", "blocklist", "allowlist"},
        {"an unreadable mode stays what the helper was sent",
         {{"apps", {app("com.example.mail")}}},
         "odd",
         "blocklist",
         "allowlist"},
        {"no targets", LooseValue::object(), "allowlist", "blocklist", "blocklist"},
    };
    for (const auto& c : cases) {
        // Targets come only from the start request; every update also adds website w9, which
        // cannot change the mode.
        LooseValue current = model().sessionFromRequest(c.targets);
        current["websiteMode"] = c.current;
        auto updated = model().updatedActiveSessionFromRequest(
            {{"websiteMode", c.requested}, {"websites", {website("w9", "b.example")}}}, current,
            nullptr);
        ASSERT_TRUE(updated) << c.name;
        EXPECT_EQ((*updated)["websiteMode"], c.expected) << c.name;
        // What the helper is sent for the update is the mode it holds.
        if (!c.targets.empty()) {
            EXPECT_EQ(model().helperSessionFromSession(*updated)["websiteMode"],
                      model().helperSessionFromSession(current)["websiteMode"])
                << c.name;
        }
    }
}

// Without targets and without the flag, stale browser keys are removed and enforcement stays
// false. A website added by the update turns enforcement on with the default folder and a new
// marker. A current session already flagged keeps the flag and gets a marker even with no targets.
TEST_F(SessionModelTest, UpdateAddsOrRemovesTheBrowserKeys) {
    LooseValue empty = model().sessionFromRequest({});
    // Nothing added: still no browser keys (stale ones are removed).
    LooseValue stale = empty;
    stale["controlledChromeProcessMarker"] = "--quillaro-controlled-session=old";
    auto unchanged = model().updatedActiveSessionFromRequest({}, stale, nullptr);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ((*unchanged)["browserEnforcementEnabled"], false);
    EXPECT_FALSE(unchanged->contains("controlledChromeProcessMarker"));
    EXPECT_FALSE(unchanged->contains("controlledChromeUserDataDir"));
    EXPECT_FALSE(unchanged->contains("browserBlockingApps"));

    // One website turns the controlled browser on with a default folder and a new marker.
    auto withWebsite = model().updatedActiveSessionFromRequest(
        {{"websites", {website("w1", "news.example")}}}, empty, nullptr);
    ASSERT_TRUE(withWebsite);
    EXPECT_EQ((*withWebsite)["browserEnforcementEnabled"], true);
    EXPECT_EQ((*withWebsite)["controlledChromeUserDataDir"], profileFolder());
    EXPECT_TRUE(isMarker((*withWebsite)["controlledChromeProcessMarker"]));

    // A session that needed the controlled browser keeps needing it without targets.
    LooseValue needing = empty;
    needing["browserEnforcementEnabled"] = true;
    auto kept = model().updatedActiveSessionFromRequest({}, needing, nullptr);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["browserEnforcementEnabled"], true);
    EXPECT_TRUE(isMarker((*kept)["controlledChromeProcessMarker"]));
}

// With targets, the helper form refills an empty user-data folder and an empty browser list from
// the model (two browsers) and passes the marker through. An unknown mode is sent as allowlist.
TEST_F(SessionModelTest, HelperFormCarriesBrowserKeysExactlyWhenNeeded) {
    LooseValue withTargets = model().sessionFromRequest({{"apps", {app("a")}}});
    withTargets["websiteMode"] = "sideways";
    withTargets["browserBlockingApps"] = LooseValue::array();
    withTargets["controlledChromeUserDataDir"] = "";
    LooseValue helper = model().helperSessionFromSession(withTargets);
    EXPECT_EQ(helper["browserBlockingApps"].size(), 2u);
    EXPECT_EQ(helper["controlledChromeUserDataDir"], profileFolder());
    EXPECT_EQ(helper["controlledChromeProcessMarker"],
              withTargets["controlledChromeProcessMarker"]);
    EXPECT_EQ(helper["websiteMode"], "allowlist");
    EXPECT_EQ(helper["browserEnforcementEnabled"], true);

    LooseValue withoutBrowser = withTargets;
    withoutBrowser["browserEnforcementEnabled"] = false;
    withoutBrowser["websiteMode"] = "blocklist";
    // With the flag false and only apps, no browser keys are sent and a valid mode passes through
    // unchanged.
    LooseValue plain = model().helperSessionFromSession(withoutBrowser);
    EXPECT_FALSE(plain.contains("browserBlockingApps"));
    EXPECT_FALSE(plain.contains("controlledChromeUserDataDir"));
    EXPECT_FALSE(plain.contains("controlledChromeProcessMarker"));
    EXPECT_EQ(plain["websiteMode"], "blocklist");
    EXPECT_EQ(plain["apps"], withTargets["apps"]);

    // Without the flag, websites decide; an empty or missing marker is sent as the session holds
    // it, never replaced by a new one.
    LooseValue unflagged = model().sessionFromRequest({{"websites", {website("w1", "a.example")}}});
    unflagged.erase("browserEnforcementEnabled");
    unflagged["controlledChromeProcessMarker"] = "";
    // The helper form does not add browserEnforcementEnabled when the session lacks it.
    LooseValue emptyMarker = model().helperSessionFromSession(unflagged);
    EXPECT_EQ(emptyMarker["controlledChromeProcessMarker"], "");
    EXPECT_EQ(emptyMarker["controlledChromeUserDataDir"], profileFolder());
    EXPECT_EQ(emptyMarker["browserBlockingApps"].size(), 2u);
    EXPECT_FALSE(emptyMarker.contains("browserEnforcementEnabled"));
    unflagged.erase("controlledChromeProcessMarker");
    EXPECT_FALSE(
        model().helperSessionFromSession(unflagged).contains("controlledChromeProcessMarker"));
}

}  // namespace
}  // namespace quillaro::app
