// Removal of the legacy network blocks: hosts block, packet-filter anchor and resolver files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/FaultInjectingHelperFileSystem.hpp"
#include "QuillaroBlockerCore/HelperToolRunning.hpp"
#include "QuillaroBlockerCore/LegacyNetworkBlockCleanup.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

const std::string kBlock =
    "# BEGIN QUILLARO BLOCK s1\n0.0.0.0\ta.com\n::\ta.com\n0.0.0.0\tb.com\n::\tb.com\n"
    "# END QUILLARO BLOCK";
// A resolver file body wrapped in its own markers. Resolver files that contain it are removed by
// the cleanup; files without it are left alone.
const std::string kResolverBlock =
    "# BEGIN QUILLARO RESOLVER BLOCK s1\ndomain x.com\nnameserver 127.0.0.1\nport 9\n"
    "timeout 1\noptions attempts:1\n# END QUILLARO RESOLVER BLOCK\n";

// lstat reports a symbolic link's own mode rather than its target's. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits, so the result compares
// directly with values such as 0604. A failed lstat is recorded as a test failure and yields 0
// from the zeroed struct.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every path points into a fresh temporary folder. File operations go through a fault-injecting
// file system, and tool launches go through a runner that records each call.
class LegacyCleanupTest : public ::testing::Test {
  protected:
    // The HelperPaths constructor takes, in order: hosts, pf.conf, anchor file, token, resolver
    // folder, state folder, command folder and the dry-run flag. The anchor sits in its own
    // subfolder so a test can check that the folder is never created.
    HelperPaths makePaths(bool dryRun) const {
        return HelperPaths(folder / "hosts", folder / "pf.conf", folder / "pf.anchors" / "anchor",
                           folder / "pf-token", folder / "resolver", folder / "state",
                           folder / "shared" / "Commands", dryRun);
    }
    // Each call builds a new cleanup from the current file-system and tool pointers. Replacing
    // `tools` therefore affects only cleanups built after the replacement.
    LegacyNetworkBlockCleanup cleanup(bool dryRun = false) const {
        return LegacyNetworkBlockCleanup(makePaths(dryRun), fileSystem, tools);
    }
    // Returns the argument lists of all recorded calls in order, and flags any call to an
    // executable other than pfctl.
    std::vector<std::vector<std::string>> pfctlRuns() const {
        std::vector<std::vector<std::string>> runs;
        for (const auto& call : tools->calls()) {
            EXPECT_EQ(call.executable, "/sbin/pfctl");
            runs.push_back(call.arguments);
        }
        return runs;
    }
    // The permissions are set explicitly after writing, so the file's mode does not depend on the
    // process umask.
    void write(const fs::path& relative, const std::string& content, mode_t mode = 0644) const {
        const fs::path path = folder.write(relative, content);
        fs::permissions(path, static_cast<fs::perms>(mode));
    }

    testing::TemporaryDirectory folder{"quillaro-legacy"};
    std::shared_ptr<FaultInjectingHelperFileSystem> fileSystem =
        std::make_shared<FaultInjectingHelperFileSystem>();
    std::shared_ptr<support::RecordingToolRunner> tools =
        std::make_shared<support::RecordingToolRunner>();
};

// ---- Hosts ---------------------------------------------------------------------------------

TEST_F(LegacyCleanupTest, StripBlockTable) {
    // stripBlock works on a string alone, so the table checks the text rules without any file.
    const HostsBlocker blocker(makePaths(false), fileSystem);
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::string begin = "# BEGIN QUILLARO BLOCK s";
    const std::string end = "# END QUILLARO BLOCK";
    // A block is removed together with at most one line break on each side. For example, "A\n\n" +
    // block + "\n" loses one "\n" before and one after, leaving "A\n". Unmatched markers, such as
    // a begin without an end or an end before a begin, are left as they are. CR LF, U+2028 and
    // U+0085 each count as a single break.
    const Case cases[] = {
        {"empty line before, line feed after", "A\n\n" + kBlock + "\n", "A\n"},
        {"two blocks", "A\n" + kBlock + "\nB\n" + kBlock + "\nC\n", "ABC\n"},
        {"no block", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n"},
        {"begin without end", "A\n" + begin + "\nx\n", "A\n" + begin + "\nx\n"},
        {"end only before begin", "A\n" + end + "\nB\n" + begin + "\n",
         "A\n" + end + "\nB\n" + begin + "\n"},
        {"complete block then a dangling begin", "A\n" + kBlock + "\nB\n" + begin, "AB\n" + begin},
        {"CR LF pairs go as one line break each", "A\r\n" + begin + "\r\nx\r\n" + end + "\r\nB",
         "AB"},
        {"block at the very start", kBlock + "\nA\n", "A\n"},
        {"block at the very end", "A\n" + kBlock, "A"},
        {"line separator and next line count as line breaks",
         "A\xE2\x80\xA8" + kBlock + "\xC2\x85" + "B", "AB"},
        {"bytes that are not UTF-8 pass through", "\xFF\xFE\n" + kBlock + "\n\xC3", "\xFF\xFE\xC3"},
        {"only one line break on each side", "A\n\n\n" + kBlock + "\n\nB", "A\n\n\nB"},
    };
    // The case name is printed so that a failure identifies which row broke.
    for (const Case& testCase : cases) {
        EXPECT_EQ(blocker.stripBlock(testCase.input), testCase.expected) << testCase.name;
    }
}

// The file is rewritten in place, so its mode 0604 survives. The empty line before the block goes
// with the block.
TEST_F(LegacyCleanupTest, HostsFileIsRewrittenInPlaceKeepingItsMode) {
    write("hosts", "127.0.0.1 localhost\n\n" + kBlock + "\n", 0604);
    const HostsBlocker blocker(makePaths(false), fileSystem);
    blocker.restore();
    EXPECT_EQ(readFile(folder / "hosts"), "127.0.0.1 localhost\n");
    EXPECT_EQ(modeOf(folder / "hosts"), 0604u);

    // A hosts file that is not UTF-8 is still cleaned, its other bytes kept.
    write("hosts", "\xFF 127.0.0.1 x\n" + kBlock + "\n", 0644);
    blocker.restore();
    EXPECT_EQ(readFile(folder / "hosts"), "\xFF 127.0.0.1 x");
    EXPECT_EQ(modeOf(folder / "hosts"), 0644u);
}

TEST_F(LegacyCleanupTest, MissingHostsFileIsCreatedWithTheDefaultText) {
    // With neither a hosts file nor a backup, restore writes the two-line localhost text with mode
    // 0644.
    HostsBlocker(makePaths(false), fileSystem).restore();
    EXPECT_EQ(readFile(folder / "hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
    EXPECT_EQ(modeOf(folder / "hosts"), 0644u);
}

// A backup in the state folder replaces the hosts file whole, whatever its block text. The backup
// itself is gone afterwards, and the mode ends at 0644 even though the backup was 0600. No remove
// of the hosts path appears among the recorded mutations.
TEST_F(LegacyCleanupTest, BackupIsMovedOverTheHostsFileByOneRename) {
    write("hosts", "current\n" + kBlock + "\n", 0644);
    write("state/hosts.backup", "original hosts\n", 0600);
    HostsBlocker(makePaths(false), fileSystem).restore();
    EXPECT_EQ(readFile(folder / "hosts"), "original hosts\n");
    EXPECT_FALSE(fs::exists(folder / "state" / "hosts.backup"));
    EXPECT_EQ(modeOf(folder / "hosts"), 0644u);  // readable by every user, as before
    for (const std::string& mutation : fileSystem->mutations()) {
        EXPECT_NE(mutation, "remove " + (folder / "hosts").string());
    }
}

// failOn makes the read of the hosts file throw. restore propagates std::system_error before
// touching pf.conf or running pfctl, so the hosts step comes first.
TEST_F(LegacyCleanupTest, UnreadableHostsFileStopsTheCleanupBeforeThePacketFilter) {
    write("hosts", "x\n" + kBlock);
    write("pf.conf", "anchor \"at.vorn.quillaro\"\n");
    fileSystem->failOn(FaultInjectingHelperFileSystem::Operation::readFile, folder / "hosts");
    EXPECT_THROW(cleanup().restore(false), std::system_error);
    EXPECT_EQ(readFile(folder / "hosts"), "x\n" + kBlock);
    EXPECT_EQ(readFile(folder / "pf.conf"), "anchor \"at.vorn.quillaro\"\n");
    EXPECT_TRUE(tools->calls().empty());
}

// ---- Packet filter -------------------------------------------------------------------------

TEST_F(LegacyCleanupTest, AnchorLinesAreDroppedAndThePacketFilterReloaded) {
    // Every line that mentions the anchor goes, including the comment line, and the trailing empty
    // lines are trimmed. Only the first line is kept.
    write("pf.conf",
          "scrub-anchor \"com.apple/*\"\n# at.vorn.quillaro rules\nanchor \"at.vorn.quillaro\"\n"
          "load anchor \"at.vorn.quillaro\" from \"/etc/pf.anchors/at.vorn.quillaro\"\n\n\n",
          0640);
    write("pf.anchors/anchor", "set block-policy drop\nset skip on lo0\n");
    cleanup().restore(false);

    EXPECT_EQ(readFile(folder / "pf.conf"), "scrub-anchor \"com.apple/*\"\n");
    EXPECT_EQ(modeOf(folder / "pf.conf"), 0640u);
    EXPECT_EQ(readFile(folder / "pf.anchors" / "anchor"), "");
    // With no stored token, the filter is disabled and the rewritten pf.conf is loaded. The anchor
    // file is emptied, not deleted, and pf.conf keeps its mode 0640.
    EXPECT_EQ(pfctlRuns(),
              (std::vector<std::vector<std::string>>{{"-d", "-f", (folder / "pf.conf").string()}}));
}

// The stored token is read with its whitespace trimmed, so " 1234567890\n" becomes "1234567890".
// Without force only that token is released with -X; with force the filter is disabled with -d.
// Either way the token file is deleted and pf.conf is rewritten.
TEST_F(LegacyCleanupTest, TokenReleasesOnlyItsReferenceUnlessForced) {
    const std::string conf = (folder / "pf.conf").string();
    for (const bool force : {false, true}) {
        write("pf.conf", "pass all\nanchor \"at.vorn.quillaro\"\n");
        write("pf-token", " 1234567890\n");
        // A fresh runner for each pass keeps the recorded calls of the two passes apart. cleanup()
        // is built afterwards, so it picks up the new runner.
        tools = std::make_shared<support::RecordingToolRunner>();
        cleanup().restore(force);
        const std::vector<std::string> expected =
            force ? std::vector<std::string>{"-d", "-f", conf}
                  : std::vector<std::string>{"-X", "1234567890", "-f", conf};
        EXPECT_EQ(pfctlRuns(), std::vector<std::vector<std::string>>{expected}) << force;
        EXPECT_FALSE(fs::exists(folder / "pf-token")) << force;
        EXPECT_EQ(readFile(folder / "pf.conf"), "pass all\n");
    }
}

TEST_F(LegacyCleanupTest, NothingIsTouchedWithoutALegacyBlock) {
    // No pf.conf, no anchor file, no token: no file is created and pfctl does not run.
    cleanup().restore(true);
    EXPECT_FALSE(fs::exists(folder / "pf.conf"));
    EXPECT_FALSE(fs::exists(folder / "pf.anchors"));
    EXPECT_TRUE(tools->calls().empty());

    // A pf.conf without anchor lines keeps its bytes, trailing empty lines included.
    write("pf.conf", "pass all\n\n\n");
    cleanup().restore(false);
    EXPECT_EQ(readFile(folder / "pf.conf"), "pass all\n\n\n");
    EXPECT_TRUE(tools->calls().empty());
}

// With no configuration, only -X is run and no -f follows. The missing pf.conf is not created.
TEST_F(LegacyCleanupTest, StoredTokenWithoutConfigurationIsReleasedWithoutCreatingOne) {
    write("pf-token", "42");
    cleanup().restore(false);
    EXPECT_EQ(pfctlRuns(), (std::vector<std::vector<std::string>>{{"-X", "42"}}));
    EXPECT_FALSE(fs::exists(folder / "pf.conf"));
    EXPECT_FALSE(fs::exists(folder / "pf-token"));
}

// In dry run the files are rewritten and the anchor is emptied, but pfctl is never launched and
// the token file stays as it was.
TEST_F(LegacyCleanupTest, DryRunRewritesFilesButRunsNoPfctlAndKeepsTheToken) {
    write("pf.conf", "anchor \"at.vorn.quillaro\"\npass\n");
    write("pf.anchors/anchor", "block return out proto tcp from any to 1.2.3.4\n");
    write("pf-token", "7");
    cleanup(/*dryRun=*/true).restore(false);
    EXPECT_EQ(readFile(folder / "pf.conf"), "pass\n");
    EXPECT_EQ(readFile(folder / "pf.anchors" / "anchor"), "");
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_EQ(readFile(folder / "pf-token"), "7");
}

TEST_F(LegacyCleanupTest, ConfigurationThatIsNotUTF8IsStillCleaned) {
    write("pf.conf", "\xFF\xFE rule\r\nanchor \"at.vorn.quillaro\"\r\n");
    cleanup().restore(false);
    // CR and LF split separately: the pair leaves an empty line, trimmed at the end.
    EXPECT_EQ(readFile(folder / "pf.conf"), "\xFF\xFE rule\n");
    // One run only, because without a token the cleanup disables the filter and loads pf.conf
    // together in a single call.
    EXPECT_EQ(pfctlRuns().size(), 1u);
}

// A pfctl run that starts but exits with status 1 still counts as done, and its token file is
// deleted. A run that cannot start throws HelperToolLaunchError and the token is kept.
TEST_F(LegacyCleanupTest, PfctlExitStatusIsIgnoredButALaunchFailureIsThrown) {
    write("pf.conf", "anchor \"at.vorn.quillaro\"\n");
    write("pf-token", "9");
    // The queued result is handed to the next tool call: a launched run whose exit status is 1.
    tools->enqueue(support::RecordingToolRunner::success("pfctl: error", 1));
    cleanup().restore(false);
    EXPECT_FALSE(fs::exists(folder / "pf-token"));

    write("pf.conf", "anchor \"at.vorn.quillaro\"\n");
    write("pf-token", "9");
    // A ToolResult with launchError set stands for a process that never started.
    support::ToolResult unlaunched;
    unlaunched.launchError = "No such file or directory";
    tools->enqueue(unlaunched);
    EXPECT_THROW(cleanup().restore(false), HelperToolLaunchError);
    EXPECT_TRUE(fs::exists(folder / "pf-token"));  // kept for the next restore
}

// ---- Resolver files ------------------------------------------------------------------------

TEST_F(LegacyCleanupTest, ResolverBlockFilesAreRemovedAndBackupsMovedBack) {
    // The manifest lists three domains, and a scan of the folder also finds unlisted and hidden
    // files. Files with the marker are removed, and b.com is restored from its backup. kept.com
    // has no marker and stays. The manifest is deleted, and the backup folder, once empty, is
    // removed.
    write("state/resolver-manifest.json", R"({"domains":["a.com","kept.com","b.com"]})");
    write("resolver/a.com", kResolverBlock);
    write("resolver/kept.com", "nameserver 10.0.0.1\n");  // no marker: stays
    write("resolver/unlisted.com", kResolverBlock);       // found by the folder scan
    write("resolver/.hidden", kResolverBlock);            // hidden entries count
    write("resolver/b.com", kResolverBlock);
    write("state/resolver-backups/b.com.backup", "nameserver 192.168.1.1\n");
    cleanup().restore(false);

    EXPECT_FALSE(fs::exists(folder / "resolver" / "a.com"));
    EXPECT_FALSE(fs::exists(folder / "resolver" / "unlisted.com"));
    EXPECT_FALSE(fs::exists(folder / "resolver" / ".hidden"));
    EXPECT_EQ(readFile(folder / "resolver" / "kept.com"), "nameserver 10.0.0.1\n");
    EXPECT_EQ(readFile(folder / "resolver" / "b.com"), "nameserver 192.168.1.1\n");
    EXPECT_FALSE(fs::exists(folder / "state" / "resolver-manifest.json"));
    EXPECT_FALSE(fs::exists(folder / "state" / "resolver-backups"));  // left empty: removed
}

// The resolver folder does not exist, so restoring x.com's backup creates it. The backup folder
// keeps ".keep" and is therefore not removed.
TEST_F(LegacyCleanupTest, BackupRecreatesAMissingResolverFolder) {
    write("state/resolver-manifest.json", R"({"domains":["x.com"]})");
    write("state/resolver-backups/x.com.backup", "nameserver 1.1.1.1\n");
    write("state/resolver-backups/.keep", "");
    cleanup().restore(false);
    EXPECT_EQ(readFile(folder / "resolver" / "x.com"), "nameserver 1.1.1.1\n");
    EXPECT_TRUE(fs::exists(folder / "state" / "resolver-backups" / ".keep"));  // not empty
}

// Entries that are not plain file names are skipped, so the file outside the folder and its backup
// stay untouched. The JSON escape puts a NUL inside the last entry. The folder scan still removes
// the marked "inner" file, and the manifest is deleted.
TEST_F(LegacyCleanupTest, ManifestDomainsThatAreNotFileNamesAreRefused) {
    write("victim", kResolverBlock);
    write("state/victim.backup", "backup outside");
    write("resolver/inner", kResolverBlock);
    write("state/resolver-manifest.json",
          R"({"domains":["../victim", "..", ".", "", "a/b", "x\u0000/../../victim"]})");
    cleanup().restore(false);
    EXPECT_EQ(readFile(folder / "victim"), kResolverBlock);
    EXPECT_EQ(readFile(folder / "state" / "victim.backup"), "backup outside");
    // The resolver folder itself stays after it is emptied, unlike the backup folder.
    EXPECT_TRUE(fs::is_directory(folder / "resolver"));
    EXPECT_FALSE(fs::exists(folder / "resolver" / "inner"));
    EXPECT_FALSE(fs::exists(folder / "state" / "resolver-manifest.json"));
}

// The bad forms are a wrong type, text that is not JSON, a top-level array and an array with a
// number in it. Each manifest is deleted anyway, and the unmarked resolver file stays.
TEST_F(LegacyCleanupTest, UndecodableManifestIsIgnoredAndRemoved) {
    for (const char* manifest :
         {R"({"domains": 3})", "not json", R"(["a.com"])", R"({"domains": ["a.com", 1]})"}) {
        write("state/resolver-manifest.json", manifest);
        write("resolver/a.com", "nameserver 10.0.0.1\n");  // unmarked: untouched either way
        cleanup().restore(false);
        EXPECT_FALSE(fs::exists(folder / "state" / "resolver-manifest.json")) << manifest;
        EXPECT_TRUE(fs::exists(folder / "resolver" / "a.com")) << manifest;
    }
}

// Only exact "." and ".." are refused, so "..example" passes. Empty names, any "/" and any NUL are
// refused. The string_view with length 3 keeps its NUL inside.
TEST(WildcardResolverBlockerTest, SafeDomainFileNames) {
    EXPECT_TRUE(WildcardResolverBlocker::isSafeDomainFileName("example.com"));
    EXPECT_TRUE(WildcardResolverBlocker::isSafeDomainFileName("..example"));
    for (std::string_view unsafe :
         {std::string_view(""), std::string_view("."), std::string_view(".."),
          std::string_view("a/b"), std::string_view("/etc"), std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(WildcardResolverBlocker::isSafeDomainFileName(unsafe)) << unsafe;
    }
}

}  // namespace
}  // namespace quillaro::helper
