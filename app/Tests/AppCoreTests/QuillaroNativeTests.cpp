/*
 * Tests the native module object that the app exposes through the module bridge, along with two of
 * its collaborators. One test checks the module's fixed identity when it has no methods. Another
 * registers two method definitions out of order and lets the registry's factory sort them by their
 * order field. It then calls through a ModuleBridge on a two-thread global queue to check the
 * export order, the argument each body receives, and that every call settles its promise,
 * including a call to a name that is not exported. Further tests check the built-in method list,
 * reentrant use of the helper-command double, and the stored-session monitor working over user
 * defaults.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "quillaro/app/NativeModuleDoubles.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/SessionPredicates.hpp"
#include "quillaro/app/StoredSessionMonitor.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/ModuleBridge.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;

using NativeFixture = NativeModuleDoubles;

TEST(QuillaroNativeTest, IsTheQuillaroNativeModuleSetUpOnTheMainQueue) {
    NativeFixture fixture;
    // Built with an empty definition list, which is why the methods check below expects none.
    QuillaroNative native(fixture.services(), {});
    EXPECT_EQ(native.moduleName(), "QuillaroNative");
    EXPECT_TRUE(native.requiresMainQueueSetup());
    EXPECT_TRUE(native.methods().empty());
}

TEST(QuillaroNativeTest, ExportsItsMethodsInDeclarationOrderWithTheirFirstArgument) {
    NativeFixture fixture;
    // The bodies may run on the global queue's threads, so the shared call log is written only
    // under this mutex.
    std::mutex mutex;
    std::vector<std::string> seen;
    auto record = [&](const char* label) {
        // Each body logs its label with the JSON dump of the argument it got. It checks that the
        // command directory lies under the fixture's root and resolves with the argument, so the
        // call settles.
        return [&, label](QuillaroNative& native, const LooseValue& argument,
                          platform::Promise promise) {
            {
                std::lock_guard lock(mutex);
                // For the startSession call below this records start:{"durationMinutes":5}. The
                // second array element, "ignored", never reaches the body.
                seen.push_back(std::string(label) + ":" + argument.dump());
            }
            EXPECT_EQ(native.paths().commandDirectory,
                      "/nonexistent-root/Users/Shared/Quillaro/Commands");
            promise.resolve(argument);
        };
    };
    // The list puts order 29 before order 2. The export order checked below shows that the sort
    // moved loadSavedTargets ahead. The expected exported names are the selector text before its
    // first colon.
    std::vector<QuillaroNativeMethodDefinition> definitions = {
        {29,
         {"", "startSession:(NSDictionary *)request resolve:(id)r reject:(id)j", false},
         record("start")},
        {2, {"", "loadSavedTargets:(id)r reject:(id)j", false}, record("load")},
    };
    // The registry sorts what features register; an explicit list keeps its own order.
    platform::GlobalQueue global(2);
    platform::ModuleRegistry registry;
    registry.registerModule("QuillaroNative", [&] {
        // stable_sort keeps entries with equal order in list order. With 29 and 2 it yields load,
        // then start.
        auto sorted = definitions;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.order < b.order; });
        return std::make_unique<QuillaroNative>(fixture.services(), sorted);
    });
    platform::ModuleBridge bridge(registry, global);
    bridge.start();
    EXPECT_EQ(bridge.exportedMethodNames("QuillaroNative"),
              (std::vector<std::string>{"loadSavedTargets", "startSession"}));

    // Atomic because the resolve and reject callbacks may run on different queue threads.
    std::atomic<int> settled{0};
    auto promise = [&] {
        return platform::Promise(
            [&](nlohmann::json) { ++settled; },
            [&](std::string, std::string, std::optional<NativeError>) { ++settled; });
    };
    bridge.call("QuillaroNative", "startSession",
                nlohmann::json::array({{{"durationMinutes", 5}}, "ignored"}), promise());
    bridge.call("QuillaroNative", "loadSavedTargets", nlohmann::json::array(), promise());
    // getActiveSession has no definition. Its promise is still expected to settle through one of
    // the two callbacks, and no body logs it.
    bridge.call("QuillaroNative", "getActiveSession", nlohmann::json::array(), promise());
    // Waits for the queued calls to finish before the counter and the log are read.
    global.join();
    EXPECT_EQ(settled, 3);
    // loadSavedTargets received an empty argument array, so its body saw null. The unknown method
    // adds no entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"start:{\"durationMinutes\":5}", "load:null"}));
}

TEST(QuillaroNativeTest, RegisteredMethodsAreSortedByDeclarationOrder) {
    // The built-in list must come sorted, with every order between 1 and 33, and every method
    // asynchronous and carrying a body.
    auto methods = registeredQuillaroNativeMethods();
    for (std::size_t index = 1; index < methods.size(); ++index) {
        EXPECT_LE(methods[index - 1].order, methods[index].order);
    }
    for (const auto& method : methods) {
        EXPECT_GE(method.order, 1);
        EXPECT_LE(method.order, 33);
        EXPECT_FALSE(method.record.isSync);
        EXPECT_TRUE(method.body);
    }
}

TEST(FakeHelperCommandClientTest, AHandlerMayUseTheDoubleItself) {
    FakeHelperCommandClient helper;
    // The handler calls back into the double while submitHelperCommand runs. The command is
    // already recorded by then, and the readiness change made here is still in effect after the
    // call returns.
    helper.setHandler([&](const FakeHelperCommandClient::Command& command) {
        EXPECT_EQ(helper.commands().size(), 1u);
        helper.setReady(false);
        return FakeHelperCommandClient::success({{"command", command.command}});
    });
    auto result = helper.submitHelperCommand("apply", nullptr, false);
    ASSERT_TRUE(result.status);
    EXPECT_EQ((*result.status)["command"], "apply");
    EXPECT_FALSE(helper.helperCommandChannelReady());
}

// Every query answers from what the defaults hold at that moment. restoreFromDefaults keeps a live
// session and removes anything else.
TEST(StoredSessionMonitorTest, AnswersFromTheStoredSession) {
    platform::InMemoryUserDefaults defaults;
    StoredSessionMonitor monitor(defaults);
    EXPECT_FALSE(monitor.currentSessionIsActive());
    auto future = formatISO8601Date(std::chrono::system_clock::now() + 1h);
    // An end one hour ahead counts as active, and restoring leaves the stored entry in place.
    defaults.setObject(kActiveSessionDefaultsKey, {{"id", "s"}, {"endsAt", future}});
    EXPECT_TRUE(monitor.currentSessionIsActive());
    monitor.restoreFromDefaults();
    EXPECT_TRUE(defaults.objectForKey(kActiveSessionDefaultsKey));

    // An end in the past counts as inactive, and restoring removes the key.
    defaults.setObject(kActiveSessionDefaultsKey,
                       {{"id", "s"}, {"endsAt", "2020-01-01T00:00:00Z"}});
    EXPECT_FALSE(monitor.currentSessionIsActive());
    monitor.restoreFromDefaults();
    EXPECT_FALSE(defaults.objectForKey(kActiveSessionDefaultsKey));

    // An array instead of an object is treated like no session, and restoring removes it as well.
    defaults.setObject(kActiveSessionDefaultsKey, nlohmann::json::array({future}));
    EXPECT_FALSE(monitor.currentSessionIsActive());
    monitor.restoreFromDefaults();
    EXPECT_FALSE(defaults.objectForKey(kActiveSessionDefaultsKey));
}

}  // namespace
}  // namespace quillaro::app
