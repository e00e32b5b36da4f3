// The controller trust of this machine over real files: program files of root's and of another
// user, with and without the installer's record, reached through a link that stands in for
// /proc/self/exe.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/ExecutableControllerProgramTrust.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 61999;

class ExecutableControllerProgramTrustTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of root's and others'";
        base_ = fs::canonical(root_.path());
    }

    // A program file at `relative` below the folder, with `mode` and `owner`.
    fs::path program(const std::string& relative, mode_t mode = 0755, uid_t owner = 0) {
        const fs::path path = base_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // The installer's record naming `controller`, with `mode` and `owner`.
    void record(const fs::path& controller, mode_t mode = 0644, uid_t owner = 0) {
        fs::create_directories(recordPath().parent_path());
        std::ofstream(recordPath()) << controller.string() << "\n";
        EXPECT_EQ(::chown(recordPath().c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(recordPath().c_str(), mode), 0);
    }
    fs::path recordPath() const { return AppPaths::rootedAt(base_).controllerRecordPath(); }

    // What the trust answers for a process whose executable is `executable`.
    std::optional<fs::path> answerFor(const fs::path& executable) {
        const fs::path link = base_ / ("exe-" + std::to_string(++links_));
        fs::create_symlink(executable, link);
        return ExecutableControllerProgramTrust(recordPath(), link).trustedControllerProgram();
    }

    quillaro::testing::TemporaryDirectory root_{"quillaro-controller-trust"};
    fs::path base_;
    int links_ = 0;
};

TEST_F(ExecutableControllerProgramTrustTest, WithoutARecordARootOwnedQuillaroIsTrusted) {
    const fs::path quillaro = program("build/Quillaro");
    EXPECT_EQ(answerFor(quillaro), quillaro);
    // An executable-only program: its status is taken without reading it.
    const fs::path executableOnly = program("only/Quillaro", 0711);
    EXPECT_EQ(answerFor(executableOnly), executableOnly);
}

TEST_F(ExecutableControllerProgramTrustTest, WithoutARecordEveryOtherProgramIsNot) {
    EXPECT_FALSE(answerFor(program("build/Quillaro-dev")));
    EXPECT_FALSE(answerFor(program("group/Quillaro", 0775)));
    EXPECT_FALSE(answerFor(program("others/Quillaro", 0757)));
    // The copy a person built as themselves.
    EXPECT_FALSE(answerFor(program("home/Quillaro", 0755, kOtherUser)));
    fs::create_directories(base_ / "folder/Quillaro");
    EXPECT_FALSE(answerFor(base_ / "folder/Quillaro"));
    EXPECT_FALSE(answerFor(base_ / "missing/Quillaro"));
}

TEST_F(ExecutableControllerProgramTrustTest, ARecordedControllerIsTheOnlyOneTrusted) {
    const fs::path installed = program("usr/local/lib/quillaro/Quillaro");
    const fs::path other = program("build/Quillaro");
    record(installed);
    EXPECT_EQ(answerFor(installed), installed);
    // A root-owned Quillaro that the daemon was not told of: the daemon spares it no more.
    EXPECT_FALSE(answerFor(other));
    // The recorded program under another name is the same file: trusted.
    const fs::path renamed = program("opt/focus/focus-app");
    record(renamed);
    EXPECT_EQ(answerFor(renamed), renamed);
    // The recorded program must pass the test itself.
    const fs::path writable = program("writable/Quillaro", 0775);
    record(writable);
    EXPECT_FALSE(answerFor(writable));
}

TEST_F(ExecutableControllerProgramTrustTest, ARecordThatIsNotRootsOwnCountsAsNone) {
    const fs::path named = program("build/Quillaro");
    const fs::path elsewhere = program("opt/focus/focus-app");
    record(elsewhere, 0644, kOtherUser);
    EXPECT_EQ(answerFor(named), named);
    EXPECT_FALSE(answerFor(elsewhere));
    record(elsewhere, 0666);
    EXPECT_EQ(answerFor(named), named);
    // A link standing at the record is never followed.
    const fs::path real = base_ / "real-record";
    std::ofstream(real) << elsewhere.string() << "\n";
    fs::remove(recordPath());
    fs::create_symlink(real, recordPath());
    EXPECT_EQ(answerFor(named), named);
    EXPECT_FALSE(answerFor(elsewhere));
}

TEST_F(ExecutableControllerProgramTrustTest, ThisTestProgramIsNoController) {
    // Its own executable, through /proc/self/exe: not called "Quillaro".
    EXPECT_FALSE(ExecutableControllerProgramTrust(recordPath()).trustedControllerProgram());
}

}  // namespace
}  // namespace quillaro::platform
