// A controller program the daemon trusts is trusted only while it runs trusted code: a library
// preloaded into it or a debugger attached to it would let the person run their own code as the
// controller and start a browser that the daemon spares but nothing enforces.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ProcessTestSupport.hpp"
#include "QuillaroBlockerCore/ControlledBrowserExemption.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper {
namespace {

using processtesting::ChildProcess;
using processtesting::pollUntil;

// A small library of the system's that changes nothing when preloaded.
const std::filesystem::path harmlessLibrary = "/usr/lib/x86_64-linux-gnu/libdl.so.2";

// True once the child has mapped `library` (the loader is done with it).
bool hasMapped(pid_t pid, const std::filesystem::path& library) {
    return testing::readFile("/proc/" + std::to_string(pid) + "/maps").find(library.string()) !=
           std::string::npos;
}

TEST(ControllerCodeTrustTest, APreloadedLibraryCountsOnlyWhenRootAloneMayChangeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the copies";
    if (!std::filesystem::exists(harmlessLibrary)) GTEST_SKIP() << harmlessLibrary << " missing";
    testing::TemporaryDirectory folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);

    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool trusted;
    };
    const Case cases[] = {
        {"a copy of root's that only root may write", 0, 0644, true},
        {"a copy of an ordinary user's", processtesting::ordinaryTestUserID, 0644, false},
        {"a copy of root's that others may write", 0, 0666, false},
        {"a copy of root's that its group may write", 0, 0664, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto library = folder.path() / (std::to_string(&testCase - cases) + "-libdl.so.2");
        std::filesystem::copy_file(harmlessLibrary, library);
        ASSERT_EQ(::chown(library.c_str(), testCase.owner, testCase.owner), 0);
        ASSERT_EQ(::chmod(library.c_str(), testCase.mode), 0);

        ChildProcess::Options options;
        options.setVariables["LD_PRELOAD"] = library.string();
        ChildProcess child({"/bin/sleep", "60"}, options);
        ASSERT_TRUE(pollUntil([&] { return hasMapped(child.pid(), library); }));
        EXPECT_EQ(runsOnlyTrustedCode("/proc", child.pid()), testCase.trusted);
    }

    ChildProcess plain({"/bin/sleep", "60"});
    ASSERT_TRUE(pollUntil([&] { return hasMapped(plain.pid(), "/usr/bin/sleep"); }));
    EXPECT_TRUE(runsOnlyTrustedCode("/proc", plain.pid()));
}

TEST(ControllerCodeTrustTest, AProcessUnderADebuggerOrGoneIsNotTrusted) {
    const pid_t traced = ::fork();
    ASSERT_GE(traced, 0);
    if (traced == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stopped at its exec, and traced by this process.
    int status = 0;
    ASSERT_EQ(::waitpid(traced, &status, 0), traced);
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_FALSE(runsOnlyTrustedCode("/proc", traced));
    ::kill(traced, SIGKILL);
    ::waitpid(traced, &status, 0);

    EXPECT_FALSE(runsOnlyTrustedCode("/proc", traced));
    EXPECT_FALSE(runsOnlyTrustedCode("/proc", 0));
    testing::TemporaryDirectory empty;
    EXPECT_FALSE(runsOnlyTrustedCode(empty.path().string(), ::getpid()));
}

}  // namespace
}  // namespace quillaro::helper
