// The session operations of a copy of Quillaro whose controlled browser the helper would stop:
// a session that needs the browser is refused with a message that says what to do, before the
// helper is asked to lock anything and before the browser is launched; sessions without the
// browser and trusted copies run as before.

#include <gtest/gtest.h>

#include "SessionFixture.hpp"
#include "quillaro/app/SessionMethods.hpp"
#include "quillaro/platform/FixedControllerProgramTrust.hpp"

namespace quillaro::app {
namespace {

using testing::SessionFixture;
using namespace std::chrono_literals;

// One word per helper command, in the order sent, with " --force" appended when forced.
std::vector<std::string> commandWords(const FakeHelperCommandClient& helper) {
    std::vector<std::string> words;
    for (const auto& command : helper.commands()) {
        words.push_back(command.command + (command.force ? " --force" : ""));
    }
    return words;
}

// A 25-minute blocklist request whose apps and websites keys are present only when asked for.
LooseValue targets(bool apps, bool websites) {
    LooseValue request = {{"durationMinutes", 25}, {"websiteMode", "blocklist"}};
    if (apps) request["apps"] = LooseValue::array({SessionFixture::app("com.example.Distractor")});
    if (websites) {
        request["websites"] = LooseValue::array({SessionFixture::website("news.example")});
    }
    return request;
}

// For an untrusted copy, a start with apps, websites or both is refused, and so is an update that
// adds a website or changes a session that already holds targets; starts and updates without
// targets still run. A trusted copy sends apply or update to the helper and starts the browser. A
// refused case must leave the helper and the browser untouched, because the refusal comes before
// either is asked.
TEST(UntrustedProgramSessionTest, SessionsThatNeedTheBrowserAreRefusedOnlyForAnUntrustedCopy) {
    enum class Operation { start, update };
    struct Case {
        const char* what;
        Operation operation;
        bool trusted;
        LooseValue request;
        // For an update: the running session holds targets (and so the browser).
        bool runningHasTargets;
        bool resolved;
        std::vector<std::string> commands;
        std::vector<std::string> browserCalls;
    };
    const Case cases[] = {
        {"start, websites, untrusted",
         Operation::start,
         false,
         targets(false, true),
         false,
         false,
         {},
         {}},
        {"start, apps only, untrusted",
         Operation::start,
         false,
         targets(true, false),
         false,
         false,
         {},
         {}},
        {"start, apps and websites, untrusted",
         Operation::start,
         false,
         targets(true, true),
         false,
         false,
         {},
         {}},
        {"start, no targets, untrusted",
         Operation::start,
         false,
         targets(false, false),
         false,
         true,
         {},
         {}},
        {"start, websites, trusted",
         Operation::start,
         true,
         targets(false, true),
         false,
         true,
         {"apply"},
         {"startWithSessionAndWait"}},
        {"start, apps only, trusted",
         Operation::start,
         true,
         targets(true, false),
         false,
         true,
         {"apply"},
         {"startWithSessionAndWait"}},
        {"update adds a website, untrusted",
         Operation::update,
         false,
         {{"websites", LooseValue::array({SessionFixture::website("video.example")})}},
         false,
         false,
         {},
         {}},
        {"update of a session with targets, untrusted",
         Operation::update,
         false,
         {{"additionalMinutes", 10}},
         true,
         false,
         {},
         {}},
        {"update without targets, untrusted",
         Operation::update,
         false,
         {{"additionalMinutes", 10}},
         false,
         true,
         {},
         {}},
        {"update adds a website, trusted",
         Operation::update,
         true,
         {{"websites", LooseValue::array({SessionFixture::website("video.example")})}},
         true,
         true,
         {"update"},
         {"startWithSessionAndWait"}},
    };
    for (const auto& entry : cases) {
        SessionFixture fixture;
        // Trusted cases give the trust a program path; untrusted cases give it none.
        platform::FixedControllerProgramTrust trust(
            entry.trusted ? std::optional<std::filesystem::path>("/usr/local/lib/quillaro/Quillaro")
                          : std::nullopt);
        fixture.controllerTrust = &trust;
        std::optional<LooseValue> running;
        // Only updates seed a running session, so for a refused start nothing may be stored
        // afterwards.
        if (entry.operation == Operation::update) {
            running = fixture.storedRunningSession(entry.runningHasTargets);
        }
        FakeHelperCommandClient helper;
        helper.setReady(true);
        auto settled = fixture.call(
            helper, entry.operation == Operation::start ? "startSession" : "updateActiveSession",
            entry.request);
        EXPECT_EQ(settled.resolved, entry.resolved) << entry.what << ": " << settled.message;
        EXPECT_EQ(commandWords(helper), entry.commands) << entry.what;
        EXPECT_EQ(fixture.browser.callNames(), entry.browserCalls) << entry.what;
        // A resolved case must have stored exactly what it returned; the refusal checks below do
        // not apply to it.
        if (entry.resolved) {
            EXPECT_EQ(fixture.stored(), settled.value) << entry.what;
            continue;
        }
        EXPECT_EQ(settled.code, "controlled_browser_launch_failed") << entry.what;
        EXPECT_EQ(settled.message, kUntrustedControllerMessage) << entry.what;
        // Nothing changed: no new session stored (an update keeps the running one), none handed
        // to the monitor.
        EXPECT_EQ(fixture.stored(), running) << entry.what;
        EXPECT_TRUE(fixture.monitor.monitoredSessions().empty()) << entry.what;
    }
}

TEST(UntrustedProgramSessionTest, TheMessageSaysWhyAndWhatToDo) {
    EXPECT_EQ(std::string(kUntrustedControllerMessage),
              "Quillaro must be installed to run sessions with apps or websites: this copy of "
              "Quillaro is not one the helper trusts with the controlled browser. Install it with "
              "scripts/install (as root), then open the installed Quillaro.");
}

// The launch daemon query reports 113 and the trust has no program path, yet helper_needs_repair
// is returned and neither the helper nor the browser is called.
TEST(UntrustedProgramSessionTest, AHelperThatNeedsRepairIsReportedFirst) {
    // The helper's own state still comes first: repairing it is the first thing to do.
    SessionFixture fixture;
    fixture.launchDaemons.setStatus(113);
    platform::FixedControllerProgramTrust trust;
    fixture.controllerTrust = &trust;
    FakeHelperCommandClient helper;
    helper.setReady(true);
    auto settled = fixture.call(helper, "startSession", targets(false, true));
    EXPECT_EQ(settled.code, "helper_needs_repair");
    EXPECT_TRUE(helper.commands().empty());
    EXPECT_TRUE(fixture.browser.calls().empty());
}

}  // namespace
}  // namespace quillaro::app
