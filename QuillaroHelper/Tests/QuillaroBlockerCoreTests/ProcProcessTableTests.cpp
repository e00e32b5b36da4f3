#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessTestSupport.hpp"
#include "QuillaroBlockerCore/PidfdProcessSignaller.hpp"
#include "QuillaroBlockerCore/ProcProcessFiles.hpp"
#include "QuillaroBlockerCore/ProcProcessTable.hpp"
#include "QuillaroBlockerCore/ProcessListing.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/support/Utf8.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper {
namespace {

using processtesting::ChildProcess;
using processtesting::pollUntil;
using processtesting::ScopedEnvironmentVariable;

// A line of "<pid>/stat" with the fields the listing reads.
std::string statLine(int pid, const std::string& name, char state, int ppid,
                     std::uint64_t startTime) {
    std::string line =
        std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(ppid);
    for (int field = 5; field <= 21; ++field) line += " 0";
    return line + " " + std::to_string(startTime) + " 0 0\n";
}

procfs::ProcessStat statOf(std::string name, char state = 'S') {
    procfs::ProcessStat stat;
    stat.name = std::move(name);
    stat.state = state;
    return stat;
}

TEST(ProcProcessFilesTest, ReadsTheStatLineWhateverTheProgramIsCalled) {
    const auto stat = procfs::parseStat(statLine(42, "we) ird (name", 'Z', 7, 123456));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "we) ird (name");
    EXPECT_EQ(stat->state, 'Z');
    EXPECT_EQ(stat->ppid, 7);
    EXPECT_EQ(stat->startTime, 123456u);
    EXPECT_FALSE(procfs::parseStat("42 (short) S 1 2 3"));
    EXPECT_FALSE(procfs::parseStat("no parentheses"));

    EXPECT_EQ(procfs::parseRealUserID("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t5\n"), 1000u);
    EXPECT_EQ(procfs::parseRealUserID("Name:\tx\n"), std::nullopt);
    EXPECT_EQ(procfs::parseRealUserID("Uid:\tabc\t0\n"), std::nullopt);
}

TEST(ProcProcessFilesTest, ShowsACommandLineTheWayPsDoes) {
    struct Case {
        const char* name;
        std::string bytes;
        bool truncated;
        procfs::ProcessStat stat;
        std::string expected;
    };
    const Case cases[] = {
        {"arguments joined by spaces", std::string("/bin/x\0-a\0b c\0", 14), false, statOf("x"),
         "/bin/x -a b c"},
        {"an empty argument keeps its space", std::string("/bin/x\0\0y\0", 10), false, statOf("x"),
         "/bin/x  y"},
        {"line feeds are spaces, other controls are marks",
         std::string("/bin/x\0a\nb\0c\td\0\x01\x7f\xC2\x85\0", 20), false, statOf("x"),
         "/bin/x a b c?d ???"},
        {"ill-formed bytes are marks, good text stays",
         std::string("/bin/x\0\xFF\xFE\0\xC3\xA9t\xC3\xA9\0", 15), false, statOf("x"),
         "/bin/x ?? \xC3\xA9t\xC3\xA9"},
        {"a title set over the arguments", "nginx: worker process", false, statOf("nginx"),
         "nginx: worker process"},
        {"no command line: the name in brackets", "", false, statOf("kworker/0:1"),
         "[kworker/0:1]"},
        {"a zombie", "", false, statOf("sleep", 'Z'), "[sleep] <defunct>"},
        {"only NULs", std::string("\0\0\0", 3), false, statOf("x"), "[x]"},
        {"cut inside a character drops its start", std::string("/bin/x\0\xC3", 8), true,
         statOf("x"), "/bin/x"},
        {"a whole ill-formed byte at the cut stays a mark", std::string("/bin/x\0\xFF", 8), true,
         statOf("x"), "/bin/x ?"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(procfs::displayCommand(testCase.bytes, testCase.truncated, testCase.stat),
                  testCase.expected)
            << testCase.name;
    }
}

// The listing of ps, run with a UTF-8 locale, by pid.
std::map<std::int32_t, RunningProcess> psRowsByPid() {
    ScopedEnvironmentVariable locale("LC_ALL", "C.UTF-8");
    support::SystemToolRunner runner;
    const support::ToolResult result =
        runner.run("/bin/ps", {"-axo", "pid=,ppid=,command="}, processListingToolOptions());
    EXPECT_TRUE(result.launched);
    std::map<std::int32_t, RunningProcess> rows;
    for (auto& row : parseProcessListing(support::decodeUtf8Lenient(result.output))) {
        rows.emplace(row.pid, row);
    }
    return rows;
}

std::map<std::int32_t, RunningProcess> rowsByPid(const std::vector<RunningProcess>& rows) {
    std::map<std::int32_t, RunningProcess> byPid;
    for (const auto& row : rows) byPid.emplace(row.pid, row);
    return byPid;
}

// None once the process has ended.
std::optional<procfs::ProcessStat> statOfProcess(pid_t pid) {
    return procfs::parseStat(testing::readFile("/proc/" + std::to_string(pid) + "/stat"));
}

// Processes this test starts itself, each with an awkward command line, listed by the table and
// by ps: the same parent and the same command, row for row.
TEST(ProcProcessTableTest, GivesTheRowsPsGivesForTheTestsOwnProcesses) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"/bin/sh", "-c", "sleep 600; :", "plain"},
        {"/bin/sh", "-c", "sleep 600; :", "with spaces", "  and more  "},
        {"/bin/sh", "-c", "sleep 600; :", "tab\there"},
        {"/bin/sh", "-c", "sleep 600; :", "new\nline", "trailing\n"},
        {"/bin/sh", "-c", "sleep 600; :", "", "empty before"},
        {"/bin/sh", "-c", "sleep 600; :", "\xC3\xA9t\xC3\xA9 unicode"},
        {"/bin/sh", "-c", "sleep 600; :", "bad bytes \xFF\xFE"},
    };
    // Each shell leads a group of its own, so its sleep ends with it.
    ChildProcess::Options group;
    group.ownProcessGroup = true;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& commandLine : commandLines) {
        children.push_back(std::make_unique<ChildProcess>(commandLine, group));
    }
    // A zombie: a child that has ended and is not reaped yet.
    ChildProcess zombie({"/bin/true"});
    ASSERT_TRUE(pollUntil([&] {
        const auto stat = statOfProcess(zombie.pid());
        return stat && stat->state == 'Z';
    }));
    // Every shell has started its sleep, so neither listing catches one half-started.
    ASSERT_TRUE(pollUntil([&] {
        const auto rows = psRowsByPid();
        std::size_t sleeping = 0;
        for (const auto& [pid, row] : rows) {
            for (const auto& child : children) {
                if (row.ppid == child->pid() && row.command == "sleep 600") ++sleeping;
            }
        }
        return sleeping == children.size();
    }));

    ProcProcessTable::Options options;
    options.useProcessEvents = false;  // a first snapshot reads everything either way
    ProcProcessTable table(options);
    const auto listed = rowsByPid(table.snapshot());
    const auto reference = psRowsByPid();

    std::vector<pid_t> pids = {zombie.pid()};
    for (const auto& child : children) pids.push_back(child->pid());
    for (const auto& [pid, row] : reference) {
        for (const auto& child : children) {
            if (row.ppid == child->pid()) pids.push_back(pid);  // the sleeps
        }
    }
    for (const pid_t pid : pids) {
        ASSERT_EQ(listed.count(pid), 1u) << pid;
        ASSERT_EQ(reference.count(pid), 1u) << pid;
        const RunningProcess& ours = listed.at(pid);
        const RunningProcess& theirs = reference.at(pid);
        EXPECT_EQ(ours.ppid, theirs.ppid) << theirs.command;
        EXPECT_EQ(ours.command, theirs.command);
        EXPECT_EQ(ours.realUserID, ::getuid());
        EXPECT_EQ(ours.startTime, statOfProcess(pid)->startTime);
    }
    EXPECT_EQ(listed.at(zombie.pid()).command, "[true] <defunct>");
    EXPECT_EQ(listed.at(children[3]->pid()).command, "/bin/sh -c sleep 600; : new line trailing");
}

// The row carries the program file the process runs: the real file behind the link it was
// started through, whatever name its command line gives it, and the name it had once it was
// removed while running.
TEST(ProcProcessTableTest, GivesEachProcessItsProgramFile) {
    testing::TemporaryDirectory folder{"quillaro-exe"};
    const auto program = folder / "apps" / "MyApp" / "myapp";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const auto link = folder / "myapp-link";
    std::filesystem::create_symlink(program, link);
    const std::string real = std::filesystem::canonical(program).string();

    ChildProcess renamed({"/bin/bash", "-c", "exec -a renamed " + link.string() + " 600"});
    ProcProcessTable::Options options;
    options.useProcessEvents = false;
    ProcProcessTable table(options);
    ASSERT_TRUE(pollUntil([&] {
        const auto rows = rowsByPid(table.snapshot());
        return rows.count(renamed.pid()) != 0 && rows.at(renamed.pid()).command == "renamed 600";
    }));
    EXPECT_EQ(rowsByPid(table.snapshot()).at(renamed.pid()).executable, real);

    // Removed while it runs: the kernel names it "<path> (deleted)"; a fresh table reads it.
    std::filesystem::remove(program);
    ProcProcessTable fresh(options);
    EXPECT_EQ(rowsByPid(fresh.snapshot()).at(renamed.pid()).executable, real);

    // A process whose program cannot be named (a kernel thread) has none.
    const auto rows = rowsByPid(fresh.snapshot());
    if (rows.count(2) != 0 && rows.at(2).command == "[kthreadd]") {
        EXPECT_EQ(rows.at(2).executable, "");
    }
}

TEST(ProcProcessFilesTest, ReadsTheProgramNameOfARemovedProgram) {
    testing::TemporaryDirectory folder{"quillaro-exe-link"};
    const std::string kept = folder.write("really (deleted)", "x").string();
    struct Case {
        std::string linkText;
        std::string expected;
    };
    const Case cases[] = {
        {"/opt/app/bin/app", "/opt/app/bin/app"},
        {"/opt/app/bin/app (deleted)", "/opt/app/bin/app"},
        {"/opt/app/bin/app (deleted) (deleted)", "/opt/app/bin/app (deleted)"},
        {kept, kept},  // a program really called so
        {" (deleted)", " (deleted)"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(procfs::executableFromLink(testCase.linkText), testCase.expected)
            << testCase.linkText;
    }
}

// A command line is read up to the limit and no further.
TEST(ProcProcessTableTest, ReadsACommandLineOnlyUpToTheLimit) {
    // 200 KiB of arguments (one argument may hold at most 128 KiB).
    const std::string part(50 * 1024, 'x');
    ChildProcess::Options group;  // the shell's sleep ends with it
    group.ownProcessGroup = true;
    ChildProcess child({"/bin/sh", "-c", "sleep 600; :", part, part, part, part}, group);
    const std::string whole =
        "/bin/sh -c sleep 600; : " + part + " " + part + " " + part + " " + part;

    for (const std::size_t limit : {std::size_t{1024}, ProcProcessTable::defaultCommandLineLimit}) {
        ProcProcessTable::Options options;
        options.commandLineLimit = limit;
        options.useProcessEvents = false;
        ProcProcessTable table(options);
        const auto rows = rowsByPid(table.snapshot());
        ASSERT_EQ(rows.count(child.pid()), 1u);
        const std::string& command = rows.at(child.pid()).command;
        EXPECT_EQ(command.size(), limit);
        EXPECT_EQ(command, whole.substr(0, limit));
    }
}

// A process that runs another program after it was listed shows the new program in the next
// snapshot, a process started after the first snapshot shows, and one that ended goes, with
// and without the kernel's events (with them, /proc's folder is listed once only, so the events
// alone carry the changes).
TEST(ProcProcessTableTest, SeesExecsNewProcessesAndEndsAfterTheFirstSnapshot) {
    for (const bool events : {false, true}) {
        ProcProcessTable::Options options;
        options.useProcessEvents = events;
        options.fullListingInterval = std::chrono::hours(24);
        ProcProcessTable table(options);
        if (events && !table.listensToProcessEvents()) continue;  // not allowed here

        ChildProcess::Options childOptions;
        childOptions.standardInput = ChildProcess::Stream::pipe();
        ChildProcess child({"/bin/sh", "-c", "read line; exec /bin/sleep 600"}, childOptions);
        ASSERT_TRUE(pollUntil([&] {
            const auto rows = rowsByPid(table.snapshot());
            return rows.count(child.pid()) != 0 &&
                   rows.at(child.pid()).command == "/bin/sh -c read line; exec /bin/sleep 600";
        })) << "events "
            << events;

        ASSERT_TRUE(child.writeStandardInput("go\n"));
        EXPECT_TRUE(pollUntil([&] {
            const auto rows = rowsByPid(table.snapshot());
            return rows.count(child.pid()) != 0 && rows.at(child.pid()).command == "/bin/sleep 600";
        })) << "events "
            << events;

        ChildProcess later({"/bin/sleep", "601"});
        EXPECT_TRUE(pollUntil([&] {
            const auto rows = rowsByPid(table.snapshot());
            return rows.count(later.pid()) != 0 && rows.at(later.pid()).command == "/bin/sleep 601";
        })) << "events "
            << events;
        later.stop();
        EXPECT_TRUE(pollUntil([&] { return rowsByPid(table.snapshot()).count(later.pid()) == 0; }))
            << "events " << events;
    }
}

// Over a stand-in for /proc: a row is read once and kept while pid and start time stand; a new
// start time (the pid was given to another process) reads it anew; a process whose files vanish
// while it is read is left out; a process that is gone from the folder is gone from the rows.
class FakeProcTest : public ::testing::Test {
  protected:
    void writeProcess(int pid, const std::string& name, const std::string& commandLine,
                      std::uint64_t startTime, int ppid = 1, char state = 'S') {
        const auto folder = root.path() / std::to_string(pid);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "stat") << statLine(pid, name, state, ppid, startTime);
        std::ofstream(folder / "cmdline") << commandLine;
        std::ofstream(folder / "status") << "Name:\t" << name << "\nUid:\t1000\t1000\t1000\t1000\n";
    }
    ProcProcessTable makeTable(std::chrono::milliseconds unsettledLimit = std::chrono::seconds(1),
                               std::chrono::milliseconds retitleSettleTime = {}) {
        ProcProcessTable::Options options;
        options.procRoot = root.path();
        options.useProcessEvents = false;
        options.unsettledLimit = unsettledLimit;
        options.retitleSettleTime = retitleSettleTime;
        return ProcProcessTable(options);
    }
    static std::vector<std::string> commands(const std::vector<RunningProcess>& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) result.push_back(std::to_string(row.pid) + " " + row.command);
        return result;
    }

    testing::TemporaryDirectory root{"quillaro-fake-proc"};
};

TEST_F(FakeProcTest, ReadsARowOnceAndAgainOnlyWhenTheProcessChanged) {
    writeProcess(10, "a", std::string("/bin/a\0", 7), 100);
    writeProcess(20, "b", std::string("/bin/b\0", 7), 200);
    std::filesystem::create_directories(root.path() / "self");  // not a pid
    ProcProcessTable table = makeTable();

    EXPECT_EQ(commands(table.snapshot()), (std::vector<std::string>{"10 /bin/a", "20 /bin/b"}));
    EXPECT_EQ(table.filesRead(), 6u);  // stat, command line and status of each

    // Nothing changed: one stat per process, the command lines are not read again.
    std::ofstream(root.path() / "10" / "cmdline") << "/bin/changed";
    EXPECT_EQ(commands(table.snapshot()), (std::vector<std::string>{"10 /bin/a", "20 /bin/b"}));
    EXPECT_EQ(table.filesRead(), 8u);

    // Pid 10 given to another process (new start time), pid 20 runs another program (new name),
    // pid 30 is new, and its files vanish mid-read for pid 40.
    writeProcess(10, "c", std::string("/bin/c\0", 7), 150);
    writeProcess(20, "d", std::string("/bin/d\0", 7), 200);
    writeProcess(30, "e", std::string("/bin/e\0-x\0", 10), 300, 20);
    std::filesystem::create_directories(root.path() / "40");
    const auto rows = table.snapshot();
    EXPECT_EQ(commands(rows), (std::vector<std::string>{"10 /bin/c", "20 /bin/d", "30 /bin/e -x"}));
    EXPECT_EQ(rows[2].ppid, 20);
    EXPECT_EQ(rows[2].startTime, 300u);
    EXPECT_EQ(rows[2].realUserID, 1000u);

    std::filesystem::remove_all(root.path() / "20");
    EXPECT_EQ(commands(table.snapshot()), (std::vector<std::string>{"10 /bin/c", "30 /bin/e -x"}));
}

// The program's link is read with the rest of a row: once, and again when the process runs
// another program; without a link the program is unknown.
TEST_F(FakeProcTest, ReadsTheProgramLinkWithTheRow) {
    writeProcess(10, "a", std::string("renamed\0", 8), 100);
    std::filesystem::create_symlink("/opt/a/bin/a (deleted)", root.path() / "10" / "exe");
    writeProcess(20, "b", std::string("/bin/b\0", 7), 200);
    ProcProcessTable table = makeTable();
    auto rows = table.snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].executable, "/opt/a/bin/a");
    EXPECT_EQ(rows[1].executable, "");

    // Unchanged process: the link is not read again.
    std::filesystem::remove(root.path() / "10" / "exe");
    std::filesystem::create_symlink("/opt/other", root.path() / "10" / "exe");
    EXPECT_EQ(table.snapshot()[0].executable, "/opt/a/bin/a");
    // Another program (a new name): read again.
    writeProcess(10, "c", std::string("c\0", 2), 100);
    EXPECT_EQ(table.snapshot()[0].executable, "/opt/other");
}

// A process that runs a program but whose command line reads empty is caught in an exec or
// while it retitles itself: its row is unsettled and read again at every snapshot, until its
// command line is there or it has read empty for the limit (then it is taken as it is, and kept
// like any other row). A zombie, and a process without a program (a kernel thread), are settled.
TEST_F(FakeProcTest, AnEmptyCommandLineOfAProcessWithAProgramIsReadAgainUntilItSettles) {
    writeProcess(10, "chromium", "", 100);
    std::filesystem::create_symlink("/bin/sh", root.path() / "10" / "exe");
    writeProcess(20, "kworker", "", 200);
    writeProcess(30, "gone", "", 300, 1, 'Z');
    std::filesystem::create_symlink("/bin/sh", root.path() / "30" / "exe");
    ProcProcessTable table = makeTable(std::chrono::hours(1));

    auto rows = table.snapshot();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].commandLineUnsettled);
    EXPECT_EQ(rows[0].command, "[chromium]");
    EXPECT_FALSE(rows[1].commandLineUnsettled);
    EXPECT_FALSE(rows[2].commandLineUnsettled);

    // Nothing in its stat changes as it writes its title; it is read again all the same.
    std::ofstream(root.path() / "10" / "cmdline") << std::string("/bin/x --type=zygote\0", 21);
    rows = table.snapshot();
    EXPECT_FALSE(rows[0].commandLineUnsettled);
    EXPECT_EQ(rows[0].command, "/bin/x --type=zygote");
    // Settled: not read again.
    const std::uint64_t read = table.filesRead();
    std::ofstream(root.path() / "10" / "cmdline") << "";
    EXPECT_EQ(table.snapshot()[0].command, "/bin/x --type=zygote");
    EXPECT_EQ(table.filesRead(), read + 3);  // one stat each

    // A command line that stays empty is taken as it is once the limit has passed.
    ProcProcessTable brief = makeTable(std::chrono::milliseconds(50));
    writeProcess(10, "chromium", "", 100);
    EXPECT_TRUE(brief.snapshot()[0].commandLineUnsettled);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    rows = brief.snapshot();
    EXPECT_FALSE(rows[0].commandLineUnsettled);
    EXPECT_EQ(rows[0].command, "[chromium]");
    const std::uint64_t settled = brief.filesRead();
    brief.snapshot();
    EXPECT_EQ(brief.filesRead(), settled + 3);
}

// A process that starts another program while its row is read (the exec lands between the reads)
// would show the old program's command line beside the new program: its row is unsettled and
// read again, and stands once one read sees one program throughout. Here the exec lands while the
// command line is read (a FIFO holds the read until the test has swapped the program).
TEST_F(FakeProcTest, ARowReadAcrossAnExecIsReadAgain) {
    writeProcess(5, "Quillaro", std::string("/opt/Quillaro\0", 14), 50);
    std::filesystem::create_symlink("/bin/bash", root.path() / "5" / "exe");
    const auto folder = root.path() / "10";
    writeProcess(10, "sh", "", 100, 5);
    std::filesystem::remove(folder / "cmdline");
    ASSERT_EQ(::mkfifo((folder / "cmdline").c_str(), 0600), 0);
    std::filesystem::create_symlink("/bin/sh", folder / "exe");
    std::thread exec([&] {
        // Opened once the table opens it to read, after it has looked at the program.
        const int descriptor = ::open((folder / "cmdline").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        std::filesystem::remove(folder / "exe");
        std::filesystem::create_symlink("/bin/sleep", folder / "exe");
        const std::string old("/bin/sh\0/usr/bin/wrapper\0--user-data-dir=/p\0", 44);
        EXPECT_EQ(::write(descriptor, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        ::close(descriptor);
    });
    ProcProcessTable table = makeTable(std::chrono::hours(1));
    auto rows = table.snapshot();
    exec.join();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[1].commandLineUnsettled) << rows[1].command;

    std::filesystem::remove(folder / "cmdline");
    std::ofstream(folder / "cmdline") << std::string(
        "/bin/sleep\0"
        "600\0",
        15);
    rows = table.snapshot();
    EXPECT_FALSE(rows[1].commandLineUnsettled);
    EXPECT_EQ(rows[1].command, "/bin/sleep 600");
    EXPECT_EQ(rows[1].executable, "/bin/sleep");
}

// A fork that retitles itself clears its old title and writes the new one over it, its program's
// path first, so a read in between shows the path alone or beside what is left of the old
// title. A process of its parent's program is unconfirmed until its command line has read the
// same, read after read, for the settle time (none: two reads in a row agree); one of another
// program than its parent's stands at once. (Whose reader waits for that is the
// reader's to judge: the trusted browser programs'.)
TEST_F(FakeProcTest, AForkOfItsParentsProgramIsReadAgainUntilTwoReadsAgree) {
    const auto runs = [&](int pid, const char* program) {
        std::filesystem::create_symlink(program, root.path() / std::to_string(pid) / "exe");
    };
    writeProcess(5, "chromium", std::string("/bin/x\0--user-data-dir=/p\0", 24), 50);
    runs(5, "/bin/sh");
    writeProcess(11, "chromium", std::string("/bin/x\0\0\0\0ir=/p\0", 15), 110, 5);
    runs(11, "/bin/sh");
    writeProcess(12, "chromium", std::string("/bin/x\0--flag\0", 14), 120, 5);
    runs(12, "/bin/sh");
    writeProcess(13, "sleep", std::string("sleep\0", 6), 130, 5);
    runs(13, "/bin/sleep");
    ProcProcessTable table = makeTable(std::chrono::hours(1));
    const auto unsettled = [](const std::vector<RunningProcess>& rows) {
        std::vector<std::int32_t> pids;
        for (const auto& row : rows) {
            EXPECT_FALSE(row.commandLineUnsettled) << row.pid << " has a command line";
            if (row.commandLineUnconfirmed) pids.push_back(row.pid);
        }
        return pids;
    };

    EXPECT_EQ(unsettled(table.snapshot()), (std::vector<std::int32_t>{11, 12}));
    // Its title written since: it differs from the first read, so it is read once more.
    std::ofstream(root.path() / "11" / "cmdline")
        << std::string("/bin/x --type=renderer\0\0\0", 25);
    auto rows = table.snapshot();
    EXPECT_EQ(unsettled(rows), (std::vector<std::int32_t>{11}));
    EXPECT_EQ(rows[2].command, "/bin/x --flag");
    rows = table.snapshot();
    EXPECT_EQ(unsettled(rows), (std::vector<std::int32_t>{}));
    EXPECT_EQ(rows[1].command, "/bin/x --type=renderer");
    // Settled: not read again.
    const std::uint64_t read = table.filesRead();
    table.snapshot();
    EXPECT_EQ(table.filesRead(), read + 4);  // one stat each

    // A title must read the same for the settle time: a fork preempted halfway through its
    // retitle shows the same half title to reads that come close together.
    ProcProcessTable patient = makeTable(std::chrono::hours(1), std::chrono::milliseconds(100));
    EXPECT_EQ(unsettled(patient.snapshot()), (std::vector<std::int32_t>{11, 12}));
    EXPECT_EQ(unsettled(patient.snapshot()), (std::vector<std::int32_t>{11, 12}));
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    EXPECT_EQ(unsettled(patient.snapshot()), (std::vector<std::int32_t>{}));
}

// With the kernel's events, a process carries the processes it was forked from, even after its
// parent has ended and it was handed to another: here a program a shell started in the
// background before it exited.
TEST(ProcProcessTableTest, KnowsWhatADetachedProcessWasForkedFrom) {
    ProcProcessTable table;
    if (!table.listensToProcessEvents()) GTEST_SKIP() << "the kernel's events need root here";
    table.snapshot();
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::pipe();
    ChildProcess shell({"/bin/sh", "-c", "/bin/sleep 600 & echo $!"}, options);
    std::string output;
    ASSERT_TRUE(pollUntil([&] {
        shell.readStandardOutput(output, std::chrono::milliseconds(10));
        return output.find('\n') != std::string::npos;
    }));
    const pid_t detached = std::stoi(output);
    EXPECT_TRUE(shell.waitForExit());
    std::optional<RunningProcess> row;
    EXPECT_TRUE(pollUntil([&] {
        const auto rows = rowsByPid(table.snapshot());
        if (rows.count(detached) != 0) row = rows.at(detached);
        return row && row->ppid != shell.pid() && row->command == "/bin/sleep 600";
    }));
    ::kill(detached, SIGKILL);
    ASSERT_TRUE(row);
    ASSERT_GE(row->forkAncestors.size(), 2u);
    EXPECT_EQ(row->forkAncestors[0], shell.pid());
    EXPECT_EQ(row->forkAncestors[1], ::getpid());
    // A process forked before the table listened: not known.
    EXPECT_TRUE(rowsByPid(table.snapshot()).at(::getpid()).forkAncestors.empty());
}

// With the kernel's events, a row tells how many of the processes it was forked from it still
// runs the code of: a fork that started no program is an unchanged fork of its parent and of what
// its parent was one of; a process that started a program is one of none, and its own forks are
// unchanged forks of it alone.
TEST(ProcProcessTableTest, KnowsWhatAForkStillRunsTheCodeOf) {
    ProcProcessTable table;
    if (!table.listensToProcessEvents()) GTEST_SKIP() << "the kernel's events need root here";
    table.snapshot();
    testing::TemporaryDirectory folder;
    const auto idle = folder / "idle.fifo";
    ASSERT_EQ(::mkfifo(idle.c_str(), 0600), 0);
    const std::string waitIdly = "while :; do read -r x <> '" + idle.string() + "' || true; done";
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::pipe();
    options.ownProcessGroup = true;
    // A subshell (a fork that runs no program), a program, and a shell started as a program whose
    // own subshell waits; each prints its pid.
    ChildProcess shell({"/bin/sh", "-c",
                        "( " + waitIdly +
                            " ) & echo fork $!; /bin/sleep 600 & echo program $!; "
                            "/bin/sh -c '( " +
                            waitIdly + " ) & echo inner $!; wait' & wait"},
                       options);
    std::map<std::string, pid_t> pids;
    std::string output;
    ASSERT_TRUE(pollUntil([&] {
        shell.readStandardOutput(output, std::chrono::milliseconds(10));
        std::istringstream lines(output.substr(0, output.rfind('\n') + 1));
        std::string name;
        pid_t pid = 0;
        while (lines >> name >> pid) pids[name] = pid;
        return pids.size() == 3;
    })) << output;
    std::map<std::int32_t, RunningProcess> rows;
    EXPECT_TRUE(pollUntil([&] {
        rows = rowsByPid(table.snapshot());
        return rows.count(pids["fork"]) && rows.count(pids["program"]) &&
               rows.at(pids["program"]).command == "/bin/sleep 600" && rows.count(pids["inner"]);
    }));
    shell.stop();
    struct Expected {
        const char* name;
        std::int32_t forkedFrom;
        std::size_t unchanged;
    };
    const pid_t innerShell = rows.count(pids["inner"]) ? rows.at(pids["inner"]).ppid : 0;
    const Expected expected[] = {
        {"fork", shell.pid(), 1}, {"program", shell.pid(), 0}, {"inner", innerShell, 1}};
    for (const auto& entry : expected) {
        ASSERT_EQ(rows.count(pids[entry.name]), 1u) << entry.name;
        const RunningProcess& row = rows.at(pids[entry.name]);
        ASSERT_GE(row.forkAncestors.size(), 2u) << entry.name;
        EXPECT_EQ(row.forkAncestors[0], entry.forkedFrom) << entry.name;
        EXPECT_EQ(row.unchangedForkAncestors, entry.unchanged) << entry.name;
    }
    // The shell itself started a program (it is the test's fork that ran /bin/sh).
    EXPECT_EQ(rows.at(pids["inner"]).forkAncestors[1], shell.pid());
}

// When a thread other than a process's first starts a program, the kernel reports the first
// thread's end as the end of the process, and leaves the process out of /proc's folder listing for
// a moment; the start of the program is reported once it is in place. The process lives on
// throughout: its row never leaves the table. Each round a Python process starts `sleep` from a
// second thread while snapshots are taken back to back.
TEST(ProcProcessTableTest, AProcessWhoseOtherThreadStartsAProgramStaysListed) {
    ProcProcessTable table;
    if (!table.listensToProcessEvents()) GTEST_SKIP() << "the kernel's events need root here";
    const std::string script =
        "import os, sys, threading, time\n"
        "threading.Thread(target=lambda: (sys.stdin.read(1),"
        " os.execv('/bin/sleep', ['sleep', '600']))).start()\n"
        "time.sleep(600)\n";
    for (int round = 0; round < 20; ++round) {
        ChildProcess::Options options;
        options.standardInput = ChildProcess::Stream::pipe();
        ChildProcess python({"/usr/bin/python3", "-c", script}, options);
        ASSERT_TRUE(
            pollUntil([&] { return rowsByPid(table.snapshot()).count(python.pid()) != 0; }));
        ASSERT_TRUE(python.writeStandardInput("x"));
        bool sleeping = false;
        for (int look = 0; look < 100000 && !sleeping; ++look) {
            const auto rows = rowsByPid(table.snapshot());
            const auto row = rows.find(python.pid());
            ASSERT_NE(row, rows.end()) << "round " << round << ", look " << look;
            sleeping = row->second.command == "sleep 600";
        }
        EXPECT_TRUE(sleeping) << "round " << round;
    }
}

// The row of the test's own `/bin/sleep 600` child as a listing gives it, with its start time.
RunningProcess listedRowOf(const ChildProcess& child) {
    EXPECT_TRUE(pollUntil([&] { return statOfProcess(child.pid()).has_value(); }));
    RunningProcess row(child.pid(), ::getpid(), "/bin/sleep 600", ::getuid());
    const auto stat = statOfProcess(child.pid());
    if (stat) row.startTime = stat->startTime;
    return row;
}

// The signal goes through a process descriptor to the listed process only: a row whose start
// time is not the running process's (the pid was reused) reaches nothing.
TEST(PidfdProcessSignallerTest, SignalsOnlyTheProcessThatWasListed) {
    PidfdProcessSignaller signaller;
    {
        ChildProcess child({"/bin/sleep", "600"});
        const RunningProcess row = listedRowOf(child);

        RunningProcess reused = row;
        reused.startTime += 1;
        signaller.signal(reused, SIGTERM);  // must not arrive
        signaller.signal(row, SIGKILL);
        const auto status = child.waitForExit();
        ASSERT_TRUE(status);
        // Had the TERM arrived, it would have ended the process first.
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    }
    {
        ChildProcess child({"/bin/sleep", "600"});
        const RunningProcess row = listedRowOf(child);
        signaller.signal(row, SIGTERM);
        const auto status = child.waitForExit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    }
}

// Whether the listed process has ended, through a process descriptor: not while it runs; once
// it has exited, as a zombie and once reaped; and at once for a row whose start time is another
// process's (its own has ended, whatever holds the pid now).
TEST(PidfdProcessSignallerTest, TellsWhenTheListedProcessHasEnded) {
    PidfdProcessSignaller signaller;
    ChildProcess child({"/bin/sleep", "600"});
    const RunningProcess row = listedRowOf(child);
    RunningProcess reused = row;
    reused.startTime += 1;
    RunningProcess withoutStartTime = row;
    withoutStartTime.startTime = 0;

    EXPECT_EQ(signaller.hasEnded(row), false);
    EXPECT_EQ(signaller.hasEnded(withoutStartTime), false);
    EXPECT_EQ(signaller.hasEnded(reused), true);

    signaller.signal(row, SIGKILL);
    ASSERT_TRUE(pollUntil([&] {
        const auto stat = statOfProcess(child.pid());
        return stat && stat->state == 'Z';
    }));
    EXPECT_EQ(signaller.hasEnded(row), true) << "a zombie has ended";
    EXPECT_EQ(signaller.hasEnded(withoutStartTime), true);
    ASSERT_TRUE(child.waitForExit());
    EXPECT_EQ(signaller.hasEnded(row), true);
}

}  // namespace
}  // namespace quillaro::helper
