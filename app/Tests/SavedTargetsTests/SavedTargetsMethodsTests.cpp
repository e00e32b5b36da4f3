/*
 * Drives the saved-targets and onboarding methods of QuillaroNative the way the exported bridge
 * would. MethodsFixture builds the object over in-memory user defaults, a notification center,
 * recording and fake services and a main run loop. call looks up an exported method by name and
 * invokes it with a promise whose rejection fails the test. The cases check export order and the
 * empty or default forms a load gives for missing or non-dictionary stores. They also check the
 * sanitised form a save returns and stores with one synchronise, and that a load cleans a tampered
 * store without writing it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/SavedTargets.hpp"
#include "quillaro/app/StoredSessionMonitor.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"

namespace quillaro::app {
namespace {

using Json = LooseValue;

// Fields are constructed in declaration order, so defaults and the fakes already exist when
// monitor and native are given them; native's paths are rooted at a folder that does not exist.
struct MethodsFixture {
    platform::MainRunLoop loop;
    platform::InMemoryUserDefaults defaults;
    support::RecordingToolRunner runner;
    platform::NotificationCenter center;
    FakeHelperCommandClient helper;
    StoredSessionMonitor monitor{defaults};
    platform::FakeLaunchDaemonQuery launchDaemons;
    platform::RecordingAdministratorPrompt administrator;
    QuillaroNative native{QuillaroNativeServices{platform::AppPaths::rootedAt("/nonexistent-root"),
                                                 defaults, runner, center, loop.mainQueue(), helper,
                                                 monitor, launchDaemons, administrator,
                                                 HelperInstallationEnvironment{}}};

    // Calls the exported method `name` with `arguments` and returns what it resolved; a
    // rejection fails the test.
    Json call(const std::string& name, Json arguments = Json::array()) {
        // resolved is read as soon as invoke returns, so a method must settle synchronously to
        // pass. An unknown name, or a method that never resolves, fails the check below and yields
        // a default value. The loop does not stop at a match, so the last of several same-named
        // methods would win.
        std::optional<Json> resolved;
        for (auto& method : native.methods()) {
            if (method.record.exportedName() != name) continue;
            method.invoke(arguments,
                          platform::Promise([&](Json value) { resolved = std::move(value); },
                                            [&](std::string code, std::string message, auto) {
                                                ADD_FAILURE() << name << " rejected " << code
                                                              << ": " << message;
                                            }));
        }
        EXPECT_TRUE(resolved) << name;
        return resolved.value_or(Json());
    }
};

TEST(SavedTargetsMethodsTest, AreExportedInDeclarationOrder) {
    MethodsFixture fixture;
    std::vector<std::string> names;
    for (auto& method : fixture.native.methods()) names.push_back(method.record.exportedName());
    // position gives names.size() for a missing name, so the assertion first makes sure the last
    // method is exported at all.
    auto position = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    ASSERT_LT(position("saveOnboardingCompleted"), static_cast<long>(names.size()));
    EXPECT_LT(position("loadSavedTargets"), position("saveSavedTargets"));
    EXPECT_LT(position("saveSavedTargets"), position("loadOnboardingState"));
    EXPECT_LT(position("loadOnboardingState"), position("saveOnboardingCompleted"));
}

TEST(SavedTargetsMethodsTest, NothingStoredOrAnotherKindGivesTheEmptyForms) {
    MethodsFixture fixture;
    EXPECT_EQ(fixture.call("loadSavedTargets"), emptySavedTargetsPayload());
    EXPECT_EQ(fixture.call("loadOnboardingState"), defaultOnboardingState());
    // A string, an array, a number and null under either key are all treated as if nothing were
    // stored.
    for (const Json& other : {Json("text"), Json::array({1}), Json(5), Json(nullptr)}) {
        fixture.defaults.setObject(kSavedTargetsDefaultsKey, other);
        fixture.defaults.setObject(kOnboardingDefaultsKey, other);
        EXPECT_EQ(fixture.call("loadSavedTargets"), emptySavedTargetsPayload()) << other.dump();
        EXPECT_EQ(fixture.call("loadOnboardingState"), defaultOnboardingState()) << other.dump();
    }
}

TEST(SavedTargetsMethodsTest, SaveStoresTheSanitisedFormAndLoadSanitisesAgain) {
    MethodsFixture fixture;
    // Identifiers are de-duplicated, stripped of non-strings and sorted. 20000 minutes becomes
    // 9999, the website mode defaults to blocklist, updatedAt is stamped and unknown keys are
    // dropped. The stored value equals the returned one, and defaults are synchronised once.
    Json saved = fixture.call(
        "saveSavedTargets",
        Json::array({{{"appBundleIdentifiers", {"com.b", "com.a", "com.a", 3}},
                      {"durationMinutes", 20000},
                      {"websites", {{{"domain", "Example.org"}, {"title", "  Example "}}}},
                      {"unknown", "dropped"}}}));
    EXPECT_EQ(saved["appBundleIdentifiers"], (Json{"com.a", "com.b"}));
    EXPECT_EQ(saved["durationMinutes"], 9999);
    EXPECT_EQ(saved["websiteMode"], "blocklist");
    EXPECT_FALSE(saved["updatedAt"].get<std::string>().empty());
    EXPECT_FALSE(saved.contains("unknown"));
    EXPECT_EQ(fixture.defaults.objectForKey(kSavedTargetsDefaultsKey), saved);
    EXPECT_EQ(fixture.defaults.synchronizeCount(), 1);

    // A stored form someone else wrote is cleaned on load, and not written back.
    Json tampered = saved;
    // Loading turns -4 into 30, the same value an empty save gets, and an unknown mode into
    // blocklist, while the stored dictionary stays as tampered.
    tampered["durationMinutes"] = -4;
    tampered["websiteMode"] = "neither";
    fixture.defaults.setObject(kSavedTargetsDefaultsKey, tampered);
    Json loaded = fixture.call("loadSavedTargets");
    EXPECT_EQ(loaded["durationMinutes"], 30);
    EXPECT_EQ(loaded["websiteMode"], "blocklist");
    EXPECT_EQ(loaded["websites"], saved["websites"]);
    EXPECT_EQ(fixture.defaults.objectForKey(kSavedTargetsDefaultsKey), tampered);
}

TEST(SavedTargetsMethodsTest, SavingNothingOrAnotherKindStoresTheSanitisedEmptyDictionary) {
    for (const Json& arguments : {Json::array(), Json::array({nullptr}), Json::array({"x"}),
                                  Json::array({Json::object()})}) {
        // A new fixture per argument list keeps each save's store separate. No argument, null, a
        // string and an empty object all store the defaults.
        MethodsFixture fixture;
        Json saved = fixture.call("saveSavedTargets", arguments);
        EXPECT_EQ(saved["websiteMode"], "blocklist") << arguments.dump();
        EXPECT_EQ(saved["durationMinutes"], 30) << arguments.dump();
        EXPECT_FALSE(saved["updatedAt"].get<std::string>().empty()) << arguments.dump();
        EXPECT_EQ(fixture.defaults.objectForKey(kSavedTargetsDefaultsKey), saved);
    }
}

TEST(SavedTargetsMethodsTest, OnboardingIsStoredCompletedAndLoadedAsStored) {
    MethodsFixture fixture;
    // Both flags become true with one shared ISO 8601 timestamp, and the state is stored and
    // synchronised once; a load then returns it exactly as stored.
    Json state = fixture.call("saveOnboardingCompleted");
    EXPECT_EQ(state["completed"], true);
    EXPECT_EQ(state["appManagementReviewed"], true);
    EXPECT_EQ(state["completedAt"], state["appManagementReviewedAt"]);
    EXPECT_TRUE(parseISO8601Date(state["completedAt"].get<std::string>()));
    EXPECT_EQ(fixture.defaults.objectForKey(kOnboardingDefaultsKey), state);
    EXPECT_EQ(fixture.defaults.synchronizeCount(), 1);
    EXPECT_EQ(fixture.call("loadOnboardingState"), state);

    // No field of a stored dictionary is checked.
    Json odd = {{"completed", "maybe"}, {"extra", 1}};
    fixture.defaults.setObject(kOnboardingDefaultsKey, odd);
    EXPECT_EQ(fixture.call("loadOnboardingState"), odd);
}

}  // namespace
}  // namespace quillaro::app
