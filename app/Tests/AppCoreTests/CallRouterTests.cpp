/*
 * Checks that a call whose promise a native module still holds at shutdown is settled anyway, with
 * a rejection written as an output line. RouterFixture wires the program's objects in order: a
 * registry whose factory records the module it makes, a bridge over that registry and a two-thread
 * global queue, a script host, an app delegate and the router, all writing lines through one
 * JsonLineWriter into a temporary file. The test sends one call and waits for the queue to run it.
 * It then tears the objects down router first and reads the file back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CallRouter.hpp"
#include "JsonLineWriter.hpp"
#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/app/RecordingApplicationMonitor.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/ModuleBridge.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;

// A module whose one method keeps its promise for later, as a method that waits for the user
// (a sign-in) does.
class PromiseKeepingModule final : public platform::NativeModule {
  public:
    std::string moduleName() const override { return "QuillaroNative"; }
    std::vector<platform::NativeMethod> methods() override {
        // The selector ends in resolve and reject parts, so the bridge hands the handler a
        // promise; the handler stores it unsettled, which keeps the call open.
        return {{{"", "waitForUser:(id)resolve reject:(id)reject", false},
                 [this](const nlohmann::json&, platform::Promise promise) {
                     // The handler runs on the bridge's side while keptCount is read from the test
                     // thread, so both take the lock.
                     std::lock_guard lock(mutex_);
                     kept_.push_back(std::move(promise));
                 }}};
    }
    std::size_t keptCount() {
        std::lock_guard lock(mutex_);
        return kept_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<platform::Promise> kept_;
};

// The program's objects around the router, torn down in the program's order: the router first,
// then the bridge with its modules.
struct RouterFixture {
    std::FILE* output = std::tmpfile();
    JsonLineWriter writer{output};
    platform::MainRunLoop loop;
    platform::GlobalQueue global{2};
    platform::NotificationCenter center;
    RecordingApplicationMonitor monitor;
    platform::Application application{writer};
    platform::HostUpdaterController updater{writer};
    platform::ModuleRegistry registry;
    // Set by the registry's factory when the bridge makes the module; null until then, which the
    // test checks before using it.
    PromiseKeepingModule* module = nullptr;
    std::unique_ptr<platform::ModuleBridge> bridge;
    std::unique_ptr<platform::ScriptHost> host;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<CallRouter> router;

    RouterFixture() {
        registry.registerModule("QuillaroNative", [this] {
            auto made = std::make_unique<PromiseKeepingModule>();
            module = made.get();
            return made;
        });
        bridge = std::make_unique<platform::ModuleBridge>(registry, global);
        host = std::make_unique<platform::ScriptHost>(application, *bridge);
        delegate = std::make_unique<AppDelegate>(AppDelegateCollaborators{
            application, *host, loop.mainQueue(), center, updater, monitor, "/res"});
        application.setDelegate(delegate.get());
        host->setDelegate(delegate.get());
        router = std::make_unique<CallRouter>(
            CallRouter::Collaborators{writer, loop.mainQueue(), application, *host, *delegate,
                                      center, updater, *bridge, [this] { loop.stop(); }});
        // Draining runs the launch work queued on the main queue, so the objects are settled
        // before a test sends any call.
        application.finishLaunching();
        loop.drain();
    }
    // Closing a tmpfile stream also removes the file.
    ~RouterFixture() { std::fclose(output); }

    // Every settlement line written so far.
    std::vector<nlohmann::json> settlements() {
        // The flush makes buffered writes visible to the read. Seeking back to the end afterwards
        // is needed before the stream is written again, and it makes new lines append.
        std::fflush(output);
        std::rewind(output);
        std::vector<nlohmann::json> lines;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, output) != nullptr) {
            auto line = nlohmann::json::parse(buffer);
            // Lines without an id, such as events, are not settlements and are skipped.
            if (line.contains("id")) lines.push_back(line);
        }
        std::fseek(output, 0, SEEK_END);
        return lines;
    }
};

TEST(CallRouterTest, APromiseStillHeldWhenTheProgramEndsSettlesOnItsLine) {
    RouterFixture fixture;
    fixture.router->handleLine(R"({"id":7,"method":"waitForUser","args":[]})");
    // Joining the global queue makes sure the handler has run and stored the promise before the
    // counts are checked.
    fixture.global.join();
    ASSERT_NE(fixture.module, nullptr);
    ASSERT_EQ(fixture.module->keptCount(), 1u);
    // Nothing has settled yet because the module still holds the promise.
    EXPECT_TRUE(fixture.settlements().empty());

    // The program's teardown: the router goes before the bridge and its modules.
    fixture.router->beginShutdown();
    fixture.router.reset();
    fixture.application.setDelegate(nullptr);
    fixture.host->setDelegate(nullptr);
    fixture.delegate.reset();
    fixture.host.reset();
    // Only after this whole teardown is a settlement expected: one line for id 7, rejected with
    // promise_abandoned, even though the router is gone by then.
    fixture.bridge.reset();

    auto lines = fixture.settlements();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["id"], 7);
    EXPECT_EQ(lines[0]["reject"]["code"], "promise_abandoned");
}

}  // namespace
}  // namespace quillaro::app
