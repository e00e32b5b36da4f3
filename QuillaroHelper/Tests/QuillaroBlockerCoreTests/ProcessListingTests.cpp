/*
 * Tests the process-listing parser, the listing calls built on it, and the Unicode trimming and
 * canonical-form helpers. parseProcessListingLine reads a row of pid, parent pid and command, and
 * parseProcessListingLineWithRealUser reads a row with a real user id before the command.
 * parseProcessListing splits whole text into such rows. listRunningProcesses and
 * listRunningProcessCommands are driven through a RecordingToolRunner, which scripts the output of
 * /bin/ps and records the exact call. One test runs the real ps through SystemToolRunner against a
 * child process it starts itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "ProcessTestSupport.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/ProcessListing.hpp"
#include "QuillaroBlockerCore/UnicodeText.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper {
namespace {

using support::RecordingToolRunner;

// One table row: a label that is printed on failure, the input line, and the parse result it must
// give, where nullopt means the line is skipped.
struct LineCase {
    const char* name;
    std::string line;
    std::optional<RunningProcess> expected;
};

TEST(ProcessListingTest, ParsesOrSkipsEachLineShape) {
    // Valid rows allow any mix of blanks between fields and keep the command's inner spacing, but
    // drop its outer blanks. Signs are accepted on both numbers and the limits of a 32-bit int are
    // enforced. A row without a non-blank command is rejected.
    const LineCase cases[] = {
        {"padded with blanks and a tab", "  42\t 1   /Applications/Foo.app/Contents/MacOS/Foo  ",
         RunningProcess(42, 1, "/Applications/Foo.app/Contents/MacOS/Foo")},
        {"arguments keep their inner spacing", "7 3 /bin/x  --a   b",
         RunningProcess(7, 3, "/bin/x  --a   b")},
        {"signs", "+5 -1 cmd", RunningProcess(5, -1, "cmd")},
        {"pid zero parses", "0 0 [kernel]", RunningProcess(0, 0, "[kernel]")},
        {"largest pid", "2147483647 1 cmd", RunningProcess(2147483647, 1, "cmd")},
        {"smallest ppid", "5 -2147483648 cmd", RunningProcess(5, -2147483648, "cmd")},
        {"no-break space separates",
         "9\xC2\xA0"
         "2\xC2\xA0/bin/y",
         RunningProcess(9, 2, "/bin/y")},
        {"numbers but no command", "42 1", std::nullopt},
        {"numbers and blanks only", "42 1    ", std::nullopt},
        {"first field not a number", "abc 1 /bin/x", std::nullopt},
        {"pid too large", "2147483648 1 /bin/x", std::nullopt},
        {"sign alone", "- 1 /bin/x", std::nullopt},
        {"double sign", "--5 1 /bin/x", std::nullopt},
        {"one field", "42", std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks only", " \t ", std::nullopt},
    };
    // EXPECT rather than ASSERT, so every failing case is reported, each tagged with its name.
    for (const auto& testCase : cases) {
        EXPECT_EQ(parseProcessListingLine(testCase.line), testCase.expected) << testCase.name;
    }
}

TEST(ProcessListingTest, RowsWithTheRealUserCarryIt) {
    // The real user id is unsigned: 4294967295 parses, one more overflows, and any sign rejects
    // the row, unlike the pid fields.
    const LineCase cases[] = {
        {"padded", "  42\t 1   501  /A/Foo.app/Contents/MacOS/Foo --x ",
         RunningProcess(42, 1, "/A/Foo.app/Contents/MacOS/Foo --x", 501u)},
        {"root", "1 0 0 /sbin/init", RunningProcess(1, 0, "/sbin/init", 0u)},
        {"largest id", "5 1 4294967295 cmd", RunningProcess(5, 1, "cmd", 4294967295u)},
        {"id too large", "5 1 4294967296 cmd", std::nullopt},
        {"signed id", "5 1 -1 cmd", std::nullopt},
        {"id not a number", "5 1 root cmd", std::nullopt},
        {"no command", "5 1 1000", std::nullopt},
        {"three numbers and blanks", "5 1 1000   ", std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(parseProcessListingLineWithRealUser(testCase.line), testCase.expected)
            << testCase.name;
    }
}

TEST(ProcessListingTest, SplitsAtEveryNewlineCharacter) {
    // Eight rows joined by seven different line separators, some of them multibyte, so each row
    // survives only if every separator splits.
    const std::string text =
        "1 0 a\r\n2 1 b\x0B"
        "3 1 c\x0C"
        "4 1 d\r5 1 e\xC2\x85"
        "6 1 f\xE2\x80\xA8"
        "7 1 g\xE2\x80\xA9"
        "8 1 h";
    auto processes = parseProcessListing(text);
    // Exactly eight rows proves no separator was missed and none left an extra empty row.
    ASSERT_EQ(processes.size(), 8u);
    for (int index = 0; index < 8; ++index) EXPECT_EQ(processes[index].pid, index + 1);
    // The last row has no trailing separator and must still be parsed.
    EXPECT_EQ(processes[7].command, "h");
}

TEST(ProcessListingTest, OneBadlyEncodedArgumentCostsNothingButItsOwnBytes) {
    RecordingToolRunner runner;
    // The middle row carries two bytes that are not UTF-8. The other rows are there to show that
    // they parse unaffected.
    runner.enqueue(RecordingToolRunner::success(
        "  1     0     0 /sbin/init\n 200     1  1000 /usr/bin/odd \xFF\xFE argument\n"
        " 300     1  1001 /Applications/Foo.app/Contents/MacOS/Foo\n"));
    auto processes = listRunningProcesses(runner);
    ASSERT_EQ(processes.size(), 3u);
    EXPECT_EQ(processes[0].realUserID, 0u);
    // Each bad byte becomes its own three-byte replacement sequence; the rest of the command is
    // kept byte for byte.
    EXPECT_EQ(processes[1].command, "/usr/bin/odd \xEF\xBF\xBD\xEF\xBF\xBD argument");
    EXPECT_EQ(processes[1].realUserID, 1000u);
    EXPECT_EQ(processes[2].command, "/Applications/Foo.app/Contents/MacOS/Foo");
    EXPECT_EQ(processes[2].realUserID, 1001u);

    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].executable, "/bin/ps");
    // The listing asks ps for four header-less columns in a fixed order, which is the row shape
    // parseProcessListingLineWithRealUser reads.
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"-axo", "pid=,ppid=,ruid=,command="}));
    // COLUMNS is removed from ps's environment, which the real-ps test below depends on.
    EXPECT_EQ(calls[0].options.unsetVariables, std::vector<std::string>{"COLUMNS"});
}

TEST(ProcessListingTest, FailuresOfTheListingToolPropagate) {
    RecordingToolRunner runner;
    // A nonzero exit status turns into commandFailed, with the tool's output as the message.
    runner.enqueue(RecordingToolRunner::success("ps: bad option", 1));
    try {
        listRunningProcesses(runner);
        FAIL() << "expected commandFailed";
    } catch (const HelperCommandError& error) {
        EXPECT_EQ(error.errorCase(), HelperCommandError::Case::commandFailed);
        EXPECT_STREQ(error.what(), "ps: bad option");
    }

    // A default ToolResult with only launchError set models a tool that never started; that
    // failure surfaces as a std::runtime_error or a type derived from it.
    support::ToolResult notLaunched;
    notLaunched.launchError = "Could not launch /bin/ps: No such file or directory";
    runner.enqueue(notLaunched);
    EXPECT_THROW(listRunningProcesses(runner), std::runtime_error);
}

TEST(ProcessListingTest, CommandListingTrimsAndDropsEmptyLinesAndIgnoresExitStatus) {
    RecordingToolRunner runner;
    // The output has an exit status of 1 and blank or whitespace-only lines, to show that this
    // listing keeps only trimmed non-empty commands and ignores the status.
    runner.enqueue(RecordingToolRunner::success(
        "  /sbin/init  \n\n\t\r\n/Applications/Quillaro.app/Contents/MacOS/Quillaro -x\n", 1));
    EXPECT_EQ(listRunningProcessCommands(runner),
              (std::vector<std::string>{"/sbin/init",
                                        "/Applications/Quillaro.app/Contents/MacOS/Quillaro -x"}));
    EXPECT_EQ(runner.calls()[0].arguments, (std::vector<std::string>{"-axo", "command="}));
}

// The real ps, with a narrow COLUMNS in our own environment and a process whose command line
// is long and holds bytes that are not UTF-8: the listing still holds every process whole.
TEST(ProcessListingTest, RealListingIsWholeDespiteColumnsAndOddBytes) {
    // A 300-character marker makes the child's command line far longer than the 40 columns set
    // below.
    const std::string marker = "--marker-" + std::string(300, 'x') + "-end";
    // The variable is set in this test process; listRunningProcesses must still return whole
    // command lines.
    processtesting::ScopedEnvironmentVariable columns("COLUMNS", "40");
    // Its own process group, so the sleep below the shell goes with it at the end.
    processtesting::ChildProcess::Options options;
    options.ownProcessGroup = true;
    // The shell's own arguments after the script include two non-UTF-8 bytes and the marker, so
    // they appear in its ps row.
    processtesting::ChildProcess odd(
        {"/bin/sh", "-c", "sleep 30; :", "odd", std::string("\xFF\xFE"), marker}, options);
    // The shell has started once its command line is readable.
    ASSERT_TRUE(processtesting::pollUntil([&] {
        // Reads the child's command line from /proc. The marker ends in "-end", so finding it
        // means the whole command line is in place.
        return testing::readFile("/proc/" + std::to_string(odd.pid()) + "/cmdline").find("-end") !=
               std::string::npos;
    }));

    support::SystemToolRunner runner;
    auto processes = listRunningProcesses(runner);
    // Looks up both the child and this test process, so the listing is shown to include the caller
    // as well.
    std::optional<RunningProcess> oddRow, ownRow;
    for (const auto& process : processes) {
        if (process.pid == odd.pid()) oddRow = process;
        if (process.pid == ::getpid()) ownRow = process;
    }
    ASSERT_TRUE(oddRow);
    EXPECT_TRUE(ownRow);
    // The child's parent is this test process, and its real user is the test's own.
    EXPECT_EQ(oddRow->ppid, ::getpid());
    EXPECT_EQ(oddRow->realUserID, ::getuid());
    EXPECT_NE(oddRow->command.find(marker), std::string::npos) << oddRow->command;
    // More than the two looked-up processes shows the listing was not cut short.
    EXPECT_GT(processes.size(), 2u);
}

TEST(UnicodeTextTest, TrimsOnlyTheGivenClass) {
    // isBlank strips the blanks and tab at both ends but leaves inner spaces.
    EXPECT_EQ(unicode::trim("\xE3\x80\x80 a b\t", unicode::isBlank), "a b");
    // isBlank does not cover newlines, so nothing is removed here.
    EXPECT_EQ(unicode::trim("\na\n", unicode::isBlank), "\na\n");
    // isWhiteSpace also strips newlines and multibyte line separators.
    EXPECT_EQ(unicode::trim("\n a \xE2\x80\xA8", unicode::isWhiteSpace), "a");
    // An all-whitespace input trims to an empty string.
    EXPECT_EQ(unicode::trim("   ", unicode::isWhiteSpace), "");
}

TEST(UnicodeTextTest, CanonicalFormComposesAndKeepsWhatItCannotRead) {
    EXPECT_EQ(unicode::canonicalForm("/Applications/Foo.app"), "/Applications/Foo.app");
    // A base letter followed by a combining mark composes into one precomposed character.
    EXPECT_EQ(unicode::canonicalForm("Cafe\xCC\x81"), "Caf\xC3\xA9");
    EXPECT_EQ(unicode::canonicalForm("Caf\xC3\xA9"), "Caf\xC3\xA9");
    // A singleton decomposition: the Angstrom sign is the letter A with a ring above.
    EXPECT_EQ(unicode::canonicalForm("\xE2\x84\xAB"), "\xC3\x85");
    // A byte that is not UTF-8 makes canonicalForm return the input unchanged, without composing
    // the mark after it.
    EXPECT_EQ(unicode::canonicalForm("a\xFF\xCC\x81"), "a\xFF\xCC\x81");
    // canonicallyEqual compares canonical forms, so decomposed and precomposed spellings match
    // while different letters do not.
    EXPECT_TRUE(unicode::canonicallyEqual("Cafe\xCC\x81", "Caf\xC3\xA9"));
    EXPECT_FALSE(unicode::canonicallyEqual("Cafe", "Caf\xC3\xA9"));
    EXPECT_FALSE(unicode::canonicallyEqual("abc", "abd"));
}

}  // namespace
}  // namespace quillaro::helper
