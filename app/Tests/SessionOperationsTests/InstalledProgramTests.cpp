// Quillaro installed for daily use with scripts/install into a temporary root, then run as an
// ordinary user: the installed program runs a website session whose controlled Chromium the real
// helper daemon (root, enforcing, named the installed program as its controller by the install)
// spares, while a copy of the program that the user owns is refused such a session up front,
// without a browser started and without a lock applied.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "InstalledProgramFixture.hpp"
#include "quillaro/app/SessionMethods.hpp"

namespace quillaro::app::installed {
namespace {

TEST_F(InstalledProgramTest, TheInstalledProgramEnforcesWebsitesAndAUsersCopyIsToldToInstall) {
    ASSERT_EQ(install(), 0) << testing::readFile(base_ / "install.log");
    const fs::path bundle = base_ / "usr/local/lib/quillaro";
    const fs::path program = bundle / "Quillaro";
    // Root's, writable by root alone, with its resources beside it; the daemon was told of it.
    for (const fs::path& file :
         {program, bundle / "Info.plist",
          bundle / "Resources/QuillaroHelper/at.vorn.quillaro.helper",
          bundle / "Resources/QuillaroHelper/at.vorn.quillaro.helper.plist",
          bundle / "scripts/install-helper.sh", base_ / "usr/local/bin/QuillaroHelper", bundle,
          base_ / "usr/local/bin"}) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_uid, 0u) << file;
        EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << file;
    }
    EXPECT_EQ(fs::canonical(base_ / "usr/local/bin/Quillaro"), program);
    EXPECT_EQ(testing::readFile(paths_.controllerRecordPath()), program.string() + "\n");
    const fs::path statePath = base_ / "state/active-session.json";

    // A copy the person owns: refused up front, no browser, no lock.
    const fs::path copy = base_ / "home/build/Quillaro";
    fs::create_directories(copy.parent_path());
    fs::copy_file(program, copy);
    fs::copy_file(bundle / "Info.plist", copy.parent_path() / "Info.plist");
    for (const fs::path& entry : {copy.parent_path(), copy, copy.parent_path() / "Info.plist"}) {
        ASSERT_EQ(::chown(entry.c_str(), kPerson, kPerson), 0);
    }
    {
        RunningProgram& own = run(copy);
        const Json refused = own.call("startSession", websiteSession());
        ASSERT_TRUE(refused.contains("reject")) << refused.dump();
        EXPECT_EQ(refused["reject"]["code"], "controlled_browser_launch_failed");
        EXPECT_EQ(refused["reject"]["message"], std::string(kUntrustedControllerMessage));
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_TRUE(personsChromium().empty()) << "the copy started a browser";
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_FALSE(fs::exists(statePath))
            << "the helper applied a lock: " << testing::readFile(statePath);
        EXPECT_EQ(own.call("getActiveSession")["resolve"], Json());
        programs_.clear();
    }

    // The installed program with a library of the person's preloaded: the daemon does not take
    // it for the controller, so the browser it starts is stopped like any other and the start
    // is rolled back.
    {
        const fs::path library = base_ / "home/build/libdl.so.2";
        fs::copy_file("/usr/lib/x86_64-linux-gnu/libdl.so.2", library);
        ASSERT_EQ(::chown(library.c_str(), kPerson, kPerson), 0);
        std::string sanitizerOptions = "verify_asan_link_order=0";
        if (const char* asan = ::getenv("ASAN_OPTIONS")) {
            sanitizerOptions = std::string(asan) + ":" + sanitizerOptions;
        }
        RunningProgram& preloaded =
            run(program, {{"LD_PRELOAD", library.string()}, {"ASAN_OPTIONS", sanitizerOptions}});
        const Json refused = preloaded.call("startSession", websiteSession());
        ASSERT_TRUE(refused.contains("reject")) << refused.dump();
        EXPECT_EQ(refused["reject"]["code"], "controlled_browser_launch_failed");
        EXPECT_FALSE(fs::exists(statePath)) << "the lock stayed: " << testing::readFile(statePath);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!personsChromium().empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(personsChromium().empty()) << "a browser of the preloaded program runs";
        programs_.clear();
    }

    // The installed program, run through its link: the session comes up and stays enforcing
    // while the daemon stops the person's other browsers.
    RunningProgram& installed = run(base_ / "usr/local/bin/Quillaro");
    const Json started = installed.call("startSession", websiteSession());
    // Its memory is root's alone: the person cannot attach a debugger to it.
    struct stat memory {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(installed.pid()) + "/mem").c_str(), &memory), 0);
    EXPECT_EQ(userOf(installed.pid()), kPerson);
    EXPECT_EQ(memory.st_uid, 0u);
    ASSERT_TRUE(started.contains("resolve"))
        << started.dump() << testing::readFile(base_ / "daemon.log");
    ASSERT_TRUE(fs::exists(statePath));
    std::this_thread::sleep_for(3s);  // many passes of the daemon
    const Json status = installed.call("getBlockerStatus");
    EXPECT_EQ(status["resolve"]["phase"], "active") << status.dump();
    EXPECT_EQ(status["resolve"]["activeSession"]["id"], started["resolve"]["id"]);
    EXPECT_EQ(status["resolve"]["controlledBrowser"]["phase"], "active") << status.dump();
    EXPECT_EQ(status["resolve"]["controlledBrowser"]["message"],
              "Controlled Chrome is enforcing website rules.");
    EXPECT_FALSE(personsChromium().empty());
}

}  // namespace
}  // namespace quillaro::app::installed
