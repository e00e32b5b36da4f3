/*
 * Tests Promise, ExportRecord and ModuleBridge. Copies of a Promise share one settlement, so only
 * the first resolve or reject counts, even across threads, and a promise dropped unsettled rejects
 * with promise_abandoned. ModuleBridge gets its modules from a ModuleRegistry after start(), runs
 * calls through a GlobalQueue and turns each failure into one rejection code. Settlements gathers
 * the outcomes as text lines so tests can count them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/ModuleBridge.hpp"
#include "quillaro/platform/Promise.hpp"

namespace quillaro::platform {
namespace {

// Collects every settlement of the promises it makes.
struct Settlements {
    // Locked because settlements can arrive from bridge workers and helper threads at the same
    // time.
    std::mutex mutex;
    std::vector<std::string> lines;

    Promise make(const std::string& id) {
        return Promise(
            [this, id](nlohmann::json value) {
                std::lock_guard lock(mutex);
                // Lines read "<id> resolve <json>" or "<id> reject <code>", for example "a resolve
                // 1".
                lines.push_back(id + " resolve " + value.dump());
            },
            [this, id](std::string code, std::string, std::optional<app::NativeError>) {
                std::lock_guard lock(mutex);
                lines.push_back(id + " reject " + code);
            });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(PromiseTest, TheFirstSettlementWinsAndAnAbandonedPromiseRejects) {
    Settlements settlements;
    {
        Promise promise = settlements.make("a");
        Promise copy = promise;
        copy.resolve(1);
        // The copy already resolved with 1, so this reject and the resolve below are dropped, and
        // the original reports being settled.
        promise.reject("late", "ignored");
        promise.resolve(2);
        EXPECT_TRUE(promise.isSettled());
    }
    { Promise dropped = settlements.make("b"); }
    // Also fixes the order: "a" settles inside its own block, before "b" is dropped.
    EXPECT_EQ(settlements.snapshot(),
              (std::vector<std::string>{"a resolve 1", "b reject promise_abandoned"}));
}

TEST(PromiseTest, RacingSettlersSettleOnce) {
    Settlements settlements;
    {
        Promise promise = settlements.make("r");
        std::vector<std::thread> threads;
        for (int index = 0; index < 8; ++index) {
            // Each thread holds its own copy; four threads resolve and four reject, yet exactly
            // one line may appear.
            threads.emplace_back([promise, index] {
                if (index % 2 == 0) {
                    promise.resolve(index);
                } else {
                    promise.reject("x", "y");
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(settlements.snapshot().size(), 1u);
}

TEST(ExportRecordTest, TheNameIsTheFirstPartOfTheDeclarationUnlessGiven) {
    // Without a given name, the name is the declaration's text before the first colon; a
    // declaration with no colon is the whole name; a nonempty first field overrides both.
    EXPECT_EQ(
        (ExportRecord{"", "saveSavedTargets:(NSDictionary *)targets resolve:(id)r reject:(id)j",
                      false})
            .exportedName(),
        "saveSavedTargets");
    EXPECT_EQ((ExportRecord{"", "scanApplications", false}).exportedName(), "scanApplications");
    EXPECT_EQ((ExportRecord{"custom", "other:(id)x", false}).exportedName(), "custom");
}

// A module whose methods record the thread that ran them and can misbehave on request.
class TestModule final : public NativeModule {
  public:
    std::string moduleName() const override { return "TestModule"; }
    std::vector<NativeMethod> methods() override {
        auto record = [](const char* declaration) { return ExportRecord{"", declaration, false}; };
        return {
            {record("echo:(id)value resolve:(id)r reject:(id)j"),
             [this](const nlohmann::json& arguments, Promise promise) {
                 // Counts each echo that starts while another is still running; the 1 ms sleep
                 // widens that window, and the test expects zero overlaps even with many calls
                 // queued.
                 if (running.fetch_add(1) != 0) overlaps++;
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 running.fetch_sub(1);
                 // An empty argument list resolves null; otherwise the first argument is echoed
                 // back.
                 promise.resolve(arguments.empty() ? nlohmann::json(nullptr) : arguments[0]);
             }},
            {record("explode:(id)r reject:(id)j"),
             [](const nlohmann::json&, Promise) { throw std::runtime_error("boom"); }},
            {record("forget:(id)r reject:(id)j"), [](const nlohmann::json&, Promise) {}},
            {record("later:(id)r reject:(id)j"),
             [this](const nlohmann::json&, Promise promise) {
                 std::lock_guard lock(helpersMutex);
                 // Settles only after the method has returned, from a thread that the destructor
                 // joins.
                 helpers.emplace_back([promise] { promise.resolve("late"); });
             }},
        };
    }
    ~TestModule() override {
        for (auto& helper : helpers) helper.join();
    }
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::mutex helpersMutex;
    std::vector<std::thread> helpers;
};

TEST(ModuleBridgeTest, EveryCallSettlesExactlyOnce) {
    GlobalQueue global(4);
    ModuleRegistry registry;
    TestModule* module = nullptr;
    // The factory keeps a raw pointer so the test can read `overlaps` later; the made module
    // itself is handed to the registry.
    registry.registerModule("TestModule", [&] {
        auto made = std::make_unique<TestModule>();
        module = made.get();
        return made;
    });
    ModuleBridge bridge(registry, global);
    bridge.start();
    // start() must already have called the factory.
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(bridge.exportedMethodNames("TestModule"),
              (std::vector<std::string>{"echo", "explode", "forget", "later"}));

    Settlements settlements;
    bridge.call("TestModule", "echo", nlohmann::json::array({{{"k", 1}}}), settlements.make("1"));
    bridge.call("TestModule", "explode", nlohmann::json::array(), settlements.make("2"));
    bridge.call("TestModule", "forget", nlohmann::json::array(), settlements.make("3"));
    bridge.call("TestModule", "missing", nlohmann::json::array(), settlements.make("4"));
    bridge.call("Nope", "echo", nlohmann::json::array(), settlements.make("5"));
    // A string instead of an argument array is rejected, whereas null below is treated like no
    // arguments.
    bridge.call("TestModule", "echo", nlohmann::json("not a list"), settlements.make("6"));
    bridge.call("TestModule", "echo", nullptr, settlements.make("7"));
    bridge.call("TestModule", "later", nlohmann::json::array(), settlements.make("8"));
    // Fifty more echoes give the bridge many chances to run two echoes at once.
    for (int index = 0; index < 50; ++index) {
        bridge.call("TestModule", "echo", nlohmann::json::array({index}),
                    settlements.make("n" + std::to_string(index)));
    }
    // 58 lines are expected: 8 single calls plus 50 echoes; polling ends early once all have
    // arrived, or after 10 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (settlements.snapshot().size() < 58 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    global.join();
    auto lines = settlements.snapshot();
    ASSERT_EQ(lines.size(), 58u);
    auto has = [&](const std::string& line) {
        // Requires exactly one matching line, so a call that settled twice fails as well.
        return std::count(lines.begin(), lines.end(), line) == 1;
    };
    EXPECT_TRUE(has("1 resolve {\"k\":1}"));
    EXPECT_TRUE(has("2 reject native_exception"));
    EXPECT_TRUE(has("3 reject promise_abandoned"));
    EXPECT_TRUE(has("4 reject unknown_method"));
    EXPECT_TRUE(has("5 reject unknown_module"));
    EXPECT_TRUE(has("6 reject invalid_arguments"));
    EXPECT_TRUE(has("7 resolve null"));
    EXPECT_TRUE(has("8 resolve \"late\""));
    EXPECT_EQ(module->overlaps, 0);
}

}  // namespace
}  // namespace quillaro::platform
