// Reading a process's files under /proc while the process lives, after it ended and when the
// path names something that cannot be read.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>

#include "quillaro/support/ProcessFile.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::support {
namespace {

using namespace std::string_literals;
using testing::ChildProcess;
using testing::TemporaryDirectory;
using Status = ProcessFile::Status;

}  // namespace

// Names the outcome in a failure message.
void PrintTo(ProcessFile::Status status, std::ostream* out) {
    // The array is indexed by the status's integer value, so its order must follow the order of
    // the Status enumerators.
    static const char* const names[] = {"read", "gone", "failed"};
    *out << names[static_cast<int>(status)];
}

namespace {

// /proc/<pid>/cmdline holds the process's arguments, each one ended by a NUL byte.
std::filesystem::path commandLineOf(const ChildProcess& child) {
    return "/proc/" + std::to_string(child.pid()) + "/cmdline";
}

TEST(ProcessFileTest, ReadsWholeTextAndTellsAnEndedProcessFromAReadError) {
    struct Case {
        const char* what;
        // Reads a file of `child` (a sleeping process of this test) or of `folder`.
        std::function<ProcessFile::Contents(ChildProcess& child, const TemporaryDirectory& folder)>
            read;
        Status status;
        std::string text;
        int errorNumber;
    };
    const Case cases[] = {
        {"a running process's command line, its NUL bytes kept",
         [](ChildProcess& child, const TemporaryDirectory&) {
             // The std::string literals with the s suffix keep the embedded NUL bytes that a plain
             // char pointer would cut off.
             return readProcessFile(commandLineOf(child));
         },
         Status::read,
         "/bin/sleep\0"s
         "1000\0"s,
         0},
        {"a process that ends between the open and the read of its file",
         [](ChildProcess& child, const TemporaryDirectory&) {
             // The file is opened while the process lives. stop() then kills and reaps it, so the
             // later read finds the process gone and reports ESRCH as gone, not failed.
             ProcessFile file(commandLineOf(child));
             child.stop();  // killed and reaped
             return file.read();
         },
         Status::gone, "", ESRCH},
        {"a process that ended before its file is opened",
         [](ChildProcess& child, const TemporaryDirectory&) {
             child.stop();
             // Once the process is reaped its /proc entry no longer exists, so the open gets
             // ENOENT and this too counts as gone.
             return readProcessFile(commandLineOf(child));
         },
         Status::gone, "", ENOENT},
        {"a folder: a read error of a file that is there",
         [](ChildProcess&, const TemporaryDirectory& folder) {
             // A folder exists but cannot be read as a file. EISDIR is a genuine failure, not an
             // ended process.
             return readProcessFile(folder.path());
         },
         Status::failed, "", EISDIR},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // Each case gets a fresh child, because some cases stop it.
        ChildProcess child({"/bin/sleep", "1000"});
        TemporaryDirectory folder("quillaro-process-file");
        ProcessFile::Contents contents;
        // Every outcome, failures included, must come back in Contents instead of being thrown.
        ASSERT_NO_THROW(contents = each.read(child, folder));
        EXPECT_EQ(contents.status, each.status);
        EXPECT_EQ(contents.text, each.text);
        EXPECT_EQ(contents.errorNumber, each.errorNumber);
        switch (each.status) {
            case Status::read:
                EXPECT_EQ(contents.textUnlessGone(), each.text);
                break;
            case Status::gone:
                EXPECT_EQ(contents.textUnlessGone(), std::nullopt);
                break;
            case Status::failed:
                // The error names the file and what went wrong, for the caller to report.
                EXPECT_NE(contents.error.find(folder.path().string()), std::string::npos)
                    << contents.error;
                // textUnlessGone gives the text when it was read and nullopt when the process is
                // gone. A failed read makes it throw std::system_error carrying the saved errno.
                try {
                    (void)contents.textUnlessGone();
                    ADD_FAILURE() << "a read error was taken for text or an ended process";
                } catch (const std::system_error& error) {
                    EXPECT_EQ(error.code().value(), each.errorNumber);
                }
                break;
        }
    }
}

}  // namespace
}  // namespace quillaro::support
