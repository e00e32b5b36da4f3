// The shared folder and its command folder are writable by every local user, who may swap either
// for a symbolic link at any moment. These tests swap them after the helper opened them and check
// that every later step still acts on the folders that were opened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "QuillaroBlockerCore/LocalHelperFileSystem.hpp"
#include "ServiceTestSupport.hpp"

namespace quillaro::helper {
namespace {

namespace fs = std::filesystem;
using namespace servicetesting;
using std::chrono::seconds;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Moves the folder at `path` to `path` + ".moved" and plants a link to `target` in its place.
void swapForLink(const fs::path& path, const fs::path& target) {
    fs::rename(path, fs::path(path.string() + ".moved"));
    fs::create_symlink(target, path);
}

int errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

// ---- The real opened folder ----------------------------------------------------------------

TEST(LocalHelperDirectoryTest, KeepsActingOnTheFolderItOpened) {
    testing::TemporaryDirectory folder("quillaro-directory");
    folder.write("shared/in.request.json", "mine");
    folder.write("shared/old.json", "old");
    fs::create_directories(folder / "shared" / "empty");
    folder.write("elsewhere/in.request.json", "theirs");
    folder.write("elsewhere/old.json", "theirs");
    fs::create_directories(folder / "elsewhere" / "empty");
    ::chmod((folder / "elsewhere").c_str(), 0700);

    LocalHelperFileSystem fileSystem;
    const auto shared = fileSystem.openDirectoryWithoutFollowing(folder / "shared");
    swapForLink(folder / "shared", folder / "elsewhere");
    const fs::path moved = folder / "shared.moved";

    EXPECT_EQ(shared->list().size(), 3u);
    EXPECT_EQ(shared->list().size(), 3u) << "a second listing starts at the first entry again";
    EXPECT_EQ(shared->readFileWithoutFollowing("in.request.json", 1024).bytes, "mine");
    shared->writeFileAtomically("out.json", "{}", 0644);
    shared->removeFile("old.json");
    shared->removeEmptyDirectory("empty");
    shared->createDirectory("Commands");
    shared->createDirectory("Commands");  // an existing folder is no error
    shared->openDirectory("Commands")->writeFileAtomically("r.response.json", "{}", 0644);
    shared->setPermissions(0777);

    EXPECT_EQ(namesIn(moved),
              (std::vector<std::string>{"Commands", "in.request.json", "out.json"}));
    EXPECT_EQ(testing::readFile(moved / "Commands" / "r.response.json"), "{}");
    EXPECT_EQ(modeOf(moved), 0777u);
    EXPECT_EQ(namesIn(folder / "elsewhere"),
              (std::vector<std::string>{"empty", "in.request.json", "old.json"}));
    EXPECT_EQ(modeOf(folder / "elsewhere"), 0700u);
}

TEST(LocalHelperDirectoryTest, RefusesLinksWhatIsNoFolderAndNamesOutsideIt) {
    testing::TemporaryDirectory folder("quillaro-directory");
    fs::create_directories(folder / "shared" / "Commands");
    fs::create_directories(folder / "target");
    folder.write("shared/file", "x");
    fs::create_symlink(folder / "target", folder / "shared" / "link");
    fs::create_symlink(folder / "target", folder / "link");

    LocalHelperFileSystem fileSystem;
    try {
        fileSystem.openDirectoryWithoutFollowing(folder / "link/");
        ADD_FAILURE() << "opened the folder through a link";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
        EXPECT_NE(std::string(error.what())
                      .find("Refusing the symbolic link at \"" + (folder / "link").string() + "\""),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(errorOf([&] { fileSystem.openDirectoryWithoutFollowing(folder / "missing"); }),
              ENOENT);
    EXPECT_EQ(errorOf([&] { fileSystem.openDirectoryWithoutFollowing(folder / "shared/file"); }),
              ENOTDIR);

    const auto shared = fileSystem.openDirectoryWithoutFollowing(folder / "shared");
    EXPECT_EQ(errorOf([&] { shared->openDirectory("link"); }), ELOOP);
    EXPECT_EQ(errorOf([&] { shared->openDirectory("file"); }), ENOTDIR);
    EXPECT_EQ(shared->entryType("link"), HelperFileType::symbolicLink);
    EXPECT_EQ(shared->entryType("missing"), HelperFileType::none);
    for (const std::string name : {"", ".", "..", "../target", "Commands/x"}) {
        EXPECT_EQ(errorOf([&] { shared->writeFileAtomically(name, "x", 0644); }), EINVAL) << name;
        EXPECT_EQ(errorOf([&] { shared->removeFile(name); }), EINVAL) << name;
        EXPECT_EQ(errorOf([&] { shared->openDirectory(name); }), EINVAL) << name;
    }
    shared->removeFile("link");  // the link itself, not its target
    EXPECT_TRUE(fs::is_directory(folder / "target"));
    EXPECT_TRUE(fs::is_empty(folder / "target"));
}

// ---- The service, with the folders swapped right after it opened them ----------------------

class SharedFolderSwapTest : public ::testing::Test {
  protected:
    fs::path sharedFolder() const { return fixture.paths.sharedDirectory(); }
    fs::path commandFolder() const { return fixture.paths.commandDirectory(); }

    // Swaps the folder at `path` for a link to `target` the first time the helper opens it.
    void swapOnceWhenOpened(const fs::path& path, const fs::path& target) {
        fixture.fileSystem->onDirectoryOpened([this, path, target](const fs::path& opened) {
            if (opened != path || swapped) return;
            swapped = true;
            swapForLink(path, target);
        });
    }

    ServiceFixture fixture;
    bool swapped = false;
};

TEST_F(SharedFolderSwapTest, ACommandPassStaysInTheFoldersItOpened) {
    const std::string missingSession = "Missing helper argument: session";
    const std::string elsewhereRequest = HelperJSONEncoder().encode(
        servicetesting::makeRequest("x", HelperCommandKind::apply, std::nullopt, std::nullopt));
    struct Case {
        const char* name;
        bool swapSharedFolder;
    };
    for (const Case& testCase : {Case{"command folder", false}, Case{"shared folder", true}}) {
        SCOPED_TRACE(testCase.name);
        // Each case its own id: an id is carried out once.
        const std::string id = testCase.swapSharedFolder ? "a2" : "a1";
        fixture.folder.write("shared/Commands/" + id + ".request.json",
                             HelperJSONEncoder().encode(servicetesting::makeRequest(
                                 id, HelperCommandKind::apply, std::nullopt, std::nullopt)));
        // What the link points to: a folder laid out like the one swapped away.
        const fs::path elsewhere = fixture.folder / "elsewhere";
        const fs::path elsewhereCommands =
            testCase.swapSharedFolder ? elsewhere / "Commands" : elsewhere;
        fixture.folder.write(
            fs::relative(elsewhereCommands / "x.request.json", fixture.folder.path()),
            elsewhereRequest);
        ::chmod(elsewhere.c_str(), 0700);
        ::chmod(elsewhereCommands.c_str(), 0700);

        const fs::path swappedPath = testCase.swapSharedFolder ? sharedFolder() : commandFolder();
        swapOnceWhenOpened(swappedPath, elsewhere);
        fixture.service->processPendingCommands();
        ASSERT_TRUE(swapped);

        const fs::path movedShared = testCase.swapSharedFolder
                                         ? fs::path(sharedFolder().string() + ".moved")
                                         : sharedFolder();
        const fs::path movedCommands = testCase.swapSharedFolder
                                           ? movedShared / "Commands"
                                           : fs::path(commandFolder().string() + ".moved");
        EXPECT_EQ(namesIn(movedCommands), (std::vector<std::string>{id + ".response.json"}));
        EXPECT_EQ(HelperJSONDecoder()
                      .decode<HelperCommandResponse>(
                          testing::readFile(movedCommands / (id + ".response.json")))
                      .error,
                  missingSession);
        EXPECT_EQ(modeOf(movedCommands), 01777u);
        EXPECT_EQ(modeOf(movedShared), 01777u);
        EXPECT_EQ(testing::readFile(movedShared / "helper-protocol-v1"), "3\n");

        // Nothing reached the folder the link points to.
        EXPECT_EQ(namesIn(elsewhereCommands), (std::vector<std::string>{"x.request.json"}));
        EXPECT_EQ(testing::readFile(elsewhereCommands / "x.request.json"), elsewhereRequest);
        EXPECT_EQ(modeOf(elsewhere), 0700u);
        EXPECT_EQ(modeOf(elsewhereCommands), 0700u);
        EXPECT_FALSE(fs::exists(elsewhere / "helper-protocol-v1"));

        // The next pass finds the link: at the shared folder it is refused; at the command
        // folder it is replaced by a real folder, and what it pointed to stays untouched.
        if (testCase.swapSharedFolder) {
            EXPECT_EQ(errorOf([&] { fixture.service->processPendingCommands(); }), ELOOP);
        } else {
            EXPECT_NO_THROW(fixture.service->processPendingCommands());
            EXPECT_EQ(fs::symlink_status(commandFolder()).type(), fs::file_type::directory);
            EXPECT_EQ(namesIn(elsewhereCommands), (std::vector<std::string>{"x.request.json"}));
        }

        fixture.fileSystem->onDirectoryOpened({});
        swapped = false;
        fs::remove_all(fixture.folder / "shared");
        fs::remove_all(fixture.folder / "shared.moved");
        fs::remove_all(elsewhere);
    }
}

TEST_F(SharedFolderSwapTest, TheEventLogStaysInTheSharedFolderItOpened) {
    const fs::path elsewhere = fixture.folder / "elsewhere";
    fixture.folder.write("elsewhere/blocked-app-events.json", "[]");
    fs::create_directories(commandFolder());
    fixture.storeSession(makeSession("s1", seconds(3600), {makeApp("com.foo", "/Apps/Foo.app")}));
    fixture.setProcesses({RunningProcess(7, "/Apps/Foo.app")});

    swapOnceWhenOpened(sharedFolder(), elsewhere);
    fixture.service->enforceActiveSession();
    ASSERT_TRUE(swapped);

    const fs::path moved = sharedFolder().string() + ".moved";
    const auto logged = HelperJSONDecoder().decode<std::vector<HelperBlockedAppEvent>>(
        testing::readFile(moved / "blocked-app-events.json"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].bundleIdentifier, "com.foo");
    EXPECT_EQ(modeOf(moved / "blocked-app-events.json"), 0644u);
    EXPECT_EQ(namesIn(elsewhere), (std::vector<std::string>{"blocked-app-events.json"}));
    EXPECT_EQ(testing::readFile(elsewhere / "blocked-app-events.json"), "[]");
}

TEST_F(SharedFolderSwapTest, RestoreRemovesTheEventLogOnlyFromTheSharedFolderItOpened) {
    const fs::path elsewhere = fixture.folder / "elsewhere";
    fixture.folder.write("elsewhere/blocked-app-events.json", "[]");
    fixture.folder.write("shared/blocked-app-events.json", "[]");

    swapOnceWhenOpened(sharedFolder(), elsewhere);
    // The event log goes from the opened folder; the preparation after it meets the link.
    EXPECT_EQ(errorOf([&] { fixture.service->restore(false); }), ELOOP);
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(fs::exists(sharedFolder().string() + ".moved/blocked-app-events.json"));
    EXPECT_EQ(testing::readFile(elsewhere / "blocked-app-events.json"), "[]");
}

// A real swap, racing the daemon: another thread keeps exchanging the command folder and a link
// to another folder while command passes run. Whatever the timing, nothing may reach that folder.
TEST_F(SharedFolderSwapTest, AConcurrentSwapNeverRedirectsACommandPass) {
    const fs::path elsewhere = fixture.folder / "elsewhere";
    const std::string elsewhereRequest = HelperJSONEncoder().encode(
        servicetesting::makeRequest("x", HelperCommandKind::apply, std::nullopt, std::nullopt));
    fixture.folder.write("elsewhere/x.request.json", elsewhereRequest);
    ::chmod(elsewhere.c_str(), 0700);
    fs::create_directories(commandFolder());
    const fs::path spare = fixture.folder / "shared" / "Spare";
    fs::create_symlink(elsewhere, spare);
    auto exchange = [&] {
        return ::renameat2(AT_FDCWD, commandFolder().c_str(), AT_FDCWD, spare.c_str(),
                           RENAME_EXCHANGE) == 0;
    };
    if (!exchange()) GTEST_SKIP() << "this file system cannot exchange entries";
    ASSERT_TRUE(exchange());

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Paced so that a good share of the passes get past the check and are caught mid-way.
        while (!stop.load()) {
            exchange();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int refusals = 0;
    for (int pass = 0; pass < 300; ++pass) {
        try {
            fixture.service->processPendingCommands();
        } catch (const std::system_error& error) {
            // A link met by the check or the opening (which sees a link as "not a folder" when
            // it is swapped back before it can tell): either way the pass is refused.
            EXPECT_TRUE(error.code().value() == ELOOP || error.code().value() == ENOTDIR)
                << error.what();
            ++refusals;
        }
    }
    stop = true;
    swapper.join();

    EXPECT_EQ(namesIn(elsewhere), (std::vector<std::string>{"x.request.json"}));
    EXPECT_EQ(testing::readFile(elsewhere / "x.request.json"), elsewhereRequest);
    EXPECT_EQ(modeOf(elsewhere), 0700u);
    RecordProperty("refusedPasses", refusals);
}

}  // namespace
}  // namespace quillaro::helper
