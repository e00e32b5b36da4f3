// The installed desktop applications: the desktop-entry folders of a temporary XDG tree, the
// programs behind them, their recognition among running processes, and their place in the scan.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "BundleFixtures.hpp"
#include "quillaro/app/ApplicationScanner.hpp"
#include "quillaro/platform/BundleIconSource.hpp"
#include "quillaro/platform/DesktopApplicationRecognizer.hpp"
#include "quillaro/platform/FakeDesktopApplicationCatalog.hpp"
#include "quillaro/platform/FakeDesktopIconSource.hpp"
#include "quillaro/platform/FixedRunningApplicationList.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/ProcRunningApplicationList.hpp"
#include "quillaro/platform/XdgDesktopApplicationCatalog.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::scantest {
namespace {

using namespace std::chrono_literals;
using platform::DesktopApplication;

// Writes an executable file (mode 0755) with `content`.
fs::path writeProgram(const testing::TemporaryDirectory& root, const fs::path& relative,
                      const std::string& content = "#!/bin/sh\nexit 0\n") {
    // root.write returns the file's path. The permissions then make it executable for all users,
    // which the catalog needs before it treats a file as a program: bin/data, left unexecutable,
    // is dropped.
    fs::path path = root.write(relative, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

// "[Desktop Entry]" with `lines` after it.
std::string entry(const std::string& lines) {
    // Every entry gets the group header and Type=Application. The link entry, which needs another
    // type, writes its text directly.
    return "[Desktop Entry]\nType=Application\n" + lines;
}

// A temporary XDG tree: the user's data home, two system data folders and a program folder.
struct XdgTree {
    testing::TemporaryDirectory root{"quillaro-xdg"};
    // Resolved through links once, so paths built from it compare equal to resolved paths.
    fs::path base = fs::canonical(root.path());

    fs::path dataHome() const { return base / "home-data"; }
    std::vector<fs::path> dataDirs() const { return {base / "sys1", base / "sys2"}; }
    // Mixes a relative folder with the absolute bin folder. The expected results find programs
    // only in bin.
    std::string searchPath() const { return "relative/bin:" + (base / "bin").string(); }

    void desktop(const std::string& relative, const std::string& content) const {
        root.write(relative, content);
    }
    // Reads the catalog afresh for one language and keys the results by id. A repeated id fails
    // the test, since overrides must leave each id listed once.
    std::map<std::string, DesktopApplication> read(const std::string& language) const {
        platform::XdgDesktopApplicationCatalog catalog(dataHome(), dataDirs(), searchPath(),
                                                       language);
        std::map<std::string, DesktopApplication> byId;
        for (auto& application : catalog.installedApplications()) {
            EXPECT_FALSE(byId.contains(application.id)) << application.id;
            byId[application.id] = application;
        }
        return byId;
    }
};

TEST(XdgDesktopApplicationCatalogTest, ListsTheVisibleEntriesWithTheirPrograms) {
    XdgTree tree;
    const fs::path editor = writeProgram(tree.root, "bin/editor");
    const fs::path real = writeProgram(tree.root, "opt/real/realbin");
    const fs::path tool = writeProgram(tree.root, "opt/tool/tool");
    const fs::path spaced = writeProgram(tree.root, "opt/my app/run");
    const fs::path plain = writeProgram(tree.root, "bin/plain");
    // The link target is relative to bin and so resolves to opt/tool/tool, which linked.desktop
    // and player.desktop expect as their program.
    fs::create_symlink("../opt/tool/tool", tree.base / "bin/linked");
    // A wrapper of the simple form (comments and blank lines allowed) and one that does more.
    writeProgram(tree.root, "bin/wrapped",
                 "#!/bin/sh\n# Runs the real program.\n\nexec " + real.string() + " \"$@\"\n");
    // busy sets a variable before its exec, so it is not a simple wrapper and stays as its own
    // program.
    const fs::path busy = writeProgram(
        tree.root, "bin/busy", "#!/bin/sh\nexport X=1\nexec " + real.string() + " \"$@\"\n");
    // chain runs wrapped, which runs real. chain's expected program is real, so wrappers are
    // followed through more than one step.
    writeProgram(
        tree.root, "bin/chain",
        "#!/usr/bin/env bash\nexec \"" + (tree.base / "bin/wrapped").string() + "\" \"$@\"\n");
    // Written without execute permission, so data.desktop is left out.
    const fs::path notExecutable = tree.root.write("bin/data", "just data");
    // A launcher script that runs a program of its own name (as Debian's chromium does).
    const fs::path browser = writeProgram(tree.root, "lib/browser/browser");
    // Neither exec line is a simple literal path, yet browser's expected program is
    // lib/browser/browser, the file the final exec names through LIBDIR and APPNAME.
    writeProgram(tree.root, "bin/browser",
                 "#!/bin/sh\nLIBDIR=" + (tree.base / "lib").string() +
                     "\nAPPNAME=browser\nif [ -n \"$DEBUG\" ]; then\n  exec gdb $LIBDIR/$APPNAME\n"
                     "fi\nexport FLAGS=\"\"\nexec $LIBDIR/$APPNAME/$APPNAME $FLAGS \"$@\"\n");
    // Interpreters (by name) and a script they run.
    const fs::path python = writeProgram(tree.root, "bin/python3.11");
    // This sh is only a name in bin, used as the interpreter in the inline and relative-script
    // entries.
    writeProgram(tree.root, "bin/sh");
    const fs::path script = tree.root.write("opt/tool/tool.py", "print('hi')\n");

    // Localized names, and the entries every rule leaves out.
    tree.desktop("home-data/applications/editor.desktop",
                 entry("Name=Editor\nName[de]=Bearbeiter\nName[de_AT]=Editierer\nExec=editor "
                       "%F\nIcon=accessories-text-editor\n"));
    tree.desktop("sys1/applications/quiet.desktop",
                 entry("Name=Quiet\nExec=editor\nNoDisplay=true\n"));
    // no-such-program is on no search path, so this entry is dropped.
    tree.desktop("sys1/applications/gone.desktop", entry("Name=Gone\nExec=no-such-program\n"));
    tree.desktop("sys1/applications/data.desktop",
                 entry("Name=Data\nExec=" + notExecutable.string() + "\n"));
    // A relative Exec path containing a slash gives no program, and the expected results leave
    // this entry out.
    tree.desktop("sys1/applications/relative.desktop", entry("Name=Relative\nExec=bin/editor\n"));
    // A TryExec that cannot be found hides the entry even though Exec can be found. tried-ok shows
    // that a found TryExec keeps the entry, with the program still taken from Exec.
    tree.desktop("sys1/applications/tried.desktop",
                 entry("Name=Tried\nTryExec=no-such-program\nExec=editor\n"));
    tree.desktop("sys1/applications/tried-ok.desktop",
                 entry("Name=Tried OK\nTryExec=plain\nExec=editor\n"));
    tree.desktop("sys1/applications/link.desktop",
                 "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n");
    // An entry needs both Name and Exec, and only files ending in .desktop count.
    tree.desktop("sys1/applications/nameless.desktop", entry("Exec=editor\n"));
    tree.desktop("sys1/applications/noexec.desktop", entry("Name=No Exec\n"));
    tree.desktop("sys1/applications/notes.txt", entry("Name=Not an entry\nExec=editor\n"));
    // Programs behind links, wrappers, env, quotes; a sub-folder's id.
    tree.desktop("sys1/applications/wrapped.desktop",
                 entry("Name=Wrapped\nExec=wrapped %U\nCategories=Network;WebBrowser;\n"
                       "MimeType=text/html;;x-scheme-handler/https\n"));
    tree.desktop("sys1/applications/busy.desktop", entry("Name=Busy\nExec=busy\n"));
    tree.desktop("sys1/applications/browser.desktop", entry("Name=Browser\nExec=browser %U\n"));
    tree.desktop("sys1/applications/chain.desktop", entry("Name=Chain\nExec=chain\n"));
    tree.desktop("sys1/applications/linked.desktop", entry("Name=Linked\nExec=linked --new\n"));
    // env and its NAME=value assignments are skipped to reach plain, and arguments after the
    // program do not affect it.
    tree.desktop("sys1/applications/env.desktop",
                 entry("Name=Env\nExec=env GDK_BACKEND=x11 LANG=C plain --flag\n"));
    // A quoted Exec path may contain spaces, and the %u field code after it is not part of the
    // program.
    tree.desktop("sys1/applications/spaced.desktop",
                 entry("Name=Spaced\nExec=\"" + spaced.string() + "\" %u\n"));
    // A file in a sub-folder gets an id that joins the folders with dashes:
    // games/board/chess.desktop becomes games-board-chess.
    tree.desktop("sys1/applications/games/board/chess.desktop", entry("Name=Chess\nExec=plain\n"));

    // An interpreter stands for its script, never for every script it runs.
    tree.desktop("sys1/applications/script.desktop",
                 entry("Name=Script\nExec=python3.11 -u " + script.string() + " %U\n"));
    // An interpreter with no script, or with only a field code such as %f, stands for no
    // application. The expected results leave both entries out.
    tree.desktop("sys1/applications/repl.desktop", entry("Name=REPL\nExec=python3.11\n"));
    tree.desktop("sys1/applications/opener.desktop", entry("Name=Opener\nExec=python3.11 %f\n"));
    // sh -c runs an inline command, not a script file, so no program is found.
    tree.desktop("sys1/applications/inline.desktop",
                 entry("Name=Inline\nExec=sh -c \"editor --x\"\n"));
    // -m names a module, not a file, so this entry is left out too.
    tree.desktop("sys1/applications/module.desktop",
                 entry("Name=Module\nExec=python3.11 -m http.server\n"));
    // Neither a relative script path nor a missing script gives a program; both entries are absent
    // from the expected results.
    tree.desktop("sys1/applications/relative-script.desktop",
                 entry("Name=Relative Script\nExec=sh run.sh\n"));
    tree.desktop("sys1/applications/missing-script.desktop",
                 entry("Name=Missing Script\nExec=sh /no/such/run.sh\n"));
    // An interpreter with no script of its own would stand for every script the user runs.
    writeProgram(tree.root, "bin/bash");
    tree.desktop("sys1/applications/shell.desktop", entry("Name=Shell\nExec=bash\n"));
    // Reaching the interpreter through env by its absolute path still gives no entry.
    tree.desktop("sys1/applications/env-repl.desktop",
                 entry("Name=Env REPL\nExec=env FOO=1 " + python.string() + "\n"));
    // Even behind a wrapper script, a bare shell gets no entry in the expected results.
    writeProgram(tree.root, "bin/to-shell", "#!/bin/sh\nexec /usr/bin/bash \"$@\"\n");
    tree.desktop("sys1/applications/to-shell.desktop", entry("Name=To Shell\nExec=to-shell\n"));
    // Sandboxed applications run inside their own file system, under a program nobody here can
    // name; their managers run every other sandboxed application too.
    writeProgram(tree.root, "bin/flatpak");
    writeProgram(tree.root, "lib/snapd/snap");
    fs::create_symlink("../lib/snapd/snap", tree.base / "bin/snapped");
    // Neither the flatpak entry nor the one that runs through the snapped link appears in the
    // expected results.
    tree.desktop("sys1/applications/org.example.Boxed.desktop",
                 entry("Name=Boxed\nExec=flatpak run --branch=stable org.example.Boxed\n"));
    tree.desktop("sys1/applications/snapped_snapped.desktop",
                 entry("Name=Snapped\nExec=env BAMF=x snapped %U\n"));

    // The user's entry overrides the system's; an earlier data folder overrides a later one; a
    // hidden entry hides the same id further down; a broken file decides nothing.
    tree.desktop("home-data/applications/player.desktop", entry("Name=My Player\nExec=linked\n"));
    // The home entry wins, so player's program is tool, reached through linked, not plain.
    tree.desktop("sys1/applications/player.desktop", entry("Name=Player\nExec=plain\n"));
    // Viewer One from sys1 is kept because sys1 comes first in dataDirs.
    tree.desktop("sys1/applications/viewer.desktop", entry("Name=Viewer One\nExec=plain\n"));
    tree.desktop("sys2/applications/viewer.desktop", entry("Name=Viewer Two\nExec=editor\n"));
    // Hidden=true in sys1 removes the id entirely, so sys2's Shown copy is also left out.
    tree.desktop("sys1/applications/hidden.desktop",
                 entry("Name=Hidden\nExec=plain\nHidden=true\n"));
    tree.desktop("sys2/applications/hidden.desktop", entry("Name=Shown\nExec=plain\n"));
    // Unparsable text in sys1 does not block sys2's broken.desktop, which supplies Mended.
    tree.desktop("sys1/applications/broken.desktop", "this is [not a key file\n");
    tree.desktop("sys2/applications/broken.desktop", entry("Name=Mended\nExec=plain\n"));
    // NoDisplay in the earlier folder also overrides a displayable copy below it, so neither
    // dismissed entry appears.
    tree.desktop("sys1/applications/dismissed.desktop",
                 entry("Name=Dismissed\nExec=plain\nNoDisplay=true\n"));
    tree.desktop("sys2/applications/dismissed.desktop", entry("Name=Dismissed Two\nExec=plain\n"));
    // A FIFO with an entry's name is skipped without blocking.
    ASSERT_EQ(::mkfifo((tree.base / "sys2/applications/pipe.desktop").c_str(), 0644), 0);

    // The German locale makes Name[de] apply, giving Bearbeiter for editor.
    const auto found = tree.read("de_DE.UTF-8");
    std::map<std::string, std::pair<std::string, fs::path>> summary;
    for (const auto& [id, application] : found)
        summary[id] = {application.name, application.program};
    // Each pair is the display name and the resolved program. Any id missing from this map must
    // have been left out.
    const std::map<std::string, std::pair<std::string, fs::path>> expected = {
        {"editor", {"Bearbeiter", editor}}, {"tried-ok", {"Tried OK", editor}},
        {"wrapped", {"Wrapped", real}},     {"busy", {"Busy", busy}},
        {"browser", {"Browser", browser}},  {"chain", {"Chain", real}},
        {"linked", {"Linked", tool}},       {"env", {"Env", plain}},
        {"spaced", {"Spaced", spaced}},     {"games-board-chess", {"Chess", plain}},
        {"player", {"My Player", tool}},    {"viewer", {"Viewer One", plain}},
        {"broken", {"Mended", plain}},      {"script", {"Script", script}},
    };
    EXPECT_EQ(summary, expected);
    EXPECT_EQ(found.at("editor").icon, "accessories-text-editor");
    EXPECT_EQ(found.at("wrapped").categories, (std::vector<std::string>{"Network", "WebBrowser"}));
    EXPECT_EQ(found.at("wrapped").mimeTypes,
              (std::vector<std::string>{"text/html", "x-scheme-handler/https"}));
    // isWebBrowser is true for wrapped, whose categories include WebBrowser, and false for editor,
    // which has no categories.
    EXPECT_TRUE(platform::isWebBrowser(found.at("wrapped")));
    EXPECT_TRUE(found.at("editor").categories.empty());
    EXPECT_FALSE(platform::isWebBrowser(found.at("editor")));
    // An entry without an Icon key gives an empty icon.
    EXPECT_EQ(found.at("player").icon, "");

    // The language picks the closest translation; none gives the untranslated name.
    EXPECT_EQ(tree.read("de_AT.UTF-8@euro").at("editor").name, "Editierer");
    EXPECT_EQ(tree.read("fr_FR.UTF-8").at("editor").name, "Editor");
    EXPECT_EQ(tree.read("").at("editor").name, "Editor");
    EXPECT_EQ(tree.read("C").at("editor").name, "Editor");
}

TEST(XdgDesktopApplicationCatalogTest, OnlyTheSimplestWrapperIsFollowed) {
    XdgTree tree;
    const fs::path real = writeProgram(tree.root, "opt/real");
    struct Case {
        const char* name;
        std::string script;
        bool followed;
    };
    const std::string target = real.string();
    // The cases expect a script to be followed only when it has a sh-family interpreter line and
    // one exec of an existing absolute path, quoted or not, followed by exactly "$@". Comments,
    // blank lines, surrounding spaces and a missing final newline are tolerated.
    const Case cases[] = {
        {"plain", "#!/bin/sh\nexec " + target + " \"$@\"\n", true},
        {"quoted", "#!/bin/bash\n\n  exec '" + target + "' \"$@\"  \n# end\n", true},
        {"no-newline", "#!/bin/dash\nexec " + target + " \"$@\"", true},
        {"python", "#!/usr/bin/python3\nexec " + target + " \"$@\"\n", false},
        {"no-arguments", "#!/bin/sh\nexec " + target + "\n", false},
        {"more-arguments", "#!/bin/sh\nexec " + target + " --x \"$@\"\n", false},
        {"variable", "#!/bin/sh\nexec $HOME/real \"$@\"\n", false},
        {"substitution", "#!/bin/sh\nexec `which real` \"$@\"\n", false},
        {"relative", "#!/bin/sh\nexec real \"$@\"\n", false},
        {"two-commands", "#!/bin/sh\ncd /\nexec " + target + " \"$@\"\n", false},
        {"missing-target", "#!/bin/sh\nexec /no/such/program \"$@\"\n", false},
        {"no-interpreter", "exec " + target + " \"$@\"\n", false},
    };
    // A followed wrapper gives real; otherwise the script's own path comes back.
    for (const Case& each : cases) {
        const fs::path script = writeProgram(tree.root, fs::path("bin") / each.name, each.script);
        EXPECT_EQ(platform::followSimpleWrapperScripts(script), each.followed ? real : script)
            << each.name;
    }
    // A wrapper that runs itself ends the walk.
    const fs::path self = tree.base / "bin/self";
    writeProgram(tree.root, "bin/self", "#!/bin/sh\nexec " + self.string() + " \"$@\"\n");
    EXPECT_EQ(platform::followSimpleWrapperScripts(self), self);
    // A large script is not read as a wrapper.
    const fs::path large =
        writeProgram(tree.root, "bin/large",
                     "#!/bin/sh\n" + std::string(5000, '#') + "\nexec " + target + " \"$@\"\n");
    // The script is over 5000 bytes, so its valid exec line is never reached.
    EXPECT_EQ(platform::followSimpleWrapperScripts(large), large);
}

TEST(XdgDesktopApplicationCatalogTest, EnvironmentGivesTheFoldersSearchPathAndLanguage) {
    const auto defaults = platform::XdgDesktopApplicationCatalog::forEnvironment(
        {{"LANG", "pt_BR.UTF-8"}}, "/home/ada");
    // With only LANG set, the home's .local/share/applications comes first, followed by the two
    // default system folders, and LANG supplies the language.
    EXPECT_EQ(defaults.applicationFolders(),
              (std::vector<fs::path>{"/home/ada/.local/share/applications",
                                     "/usr/local/share/applications", "/usr/share/applications"}));
    EXPECT_EQ(defaults.language(), "pt_BR.UTF-8");

    const auto custom = platform::XdgDesktopApplicationCatalog::forEnvironment(
        {{"XDG_DATA_HOME", "/data/home"},
         {"XDG_DATA_DIRS", "/a:relative:/b/:/a"},
         {"LC_ALL", ""},
         {"LC_MESSAGES", "de_DE.UTF-8"},
         {"LANG", "en_US.UTF-8"}},
        "/home/ada");
    // The relative entry is dropped, and /b/ and the repeated /a add no extra folders. Each folder
    // appears once, in first-seen order.
    EXPECT_EQ(
        custom.applicationFolders(),
        (std::vector<fs::path>{"/data/home/applications", "/a/applications", "/b/applications"}));
    // An empty LC_ALL is skipped, so LC_MESSAGES wins over LANG.
    EXPECT_EQ(custom.language(), "de_DE.UTF-8");

    // A relative data home counts as unset.
    const auto relative = platform::XdgDesktopApplicationCatalog::forEnvironment(
        {{"XDG_DATA_HOME", "data"}, {"XDG_DATA_DIRS", "relative"}}, "/home/ada");
    EXPECT_EQ(relative.applicationFolders().front(), "/home/ada/.local/share/applications");
    // The relative XDG_DATA_DIRS also falls back, to the two default system folders.
    EXPECT_EQ(relative.applicationFolders().size(), 3u);
}

TEST(XdgDesktopApplicationCatalogTest, TheChangeStampFollowsTheFolders) {
    XdgTree tree;
    writeProgram(tree.root, "bin/plain");
    tree.desktop("sys1/applications/a.desktop", entry("Name=A\nExec=plain\n"));
    platform::XdgDesktopApplicationCatalog catalog(tree.dataHome(), tree.dataDirs(),
                                                   tree.searchPath(), "C");
    const std::string first = catalog.changeStamp();
    // Reading the stamp twice with nothing changed gives the same value.
    EXPECT_EQ(catalog.changeStamp(), first);
    // A new sub-folder with an entry changes it (the folder's time may keep its second, the
    // new folder is part of the stamp).
    tree.desktop("sys1/applications/more/b.desktop", entry("Name=B\nExec=plain\n"));
    EXPECT_NE(catalog.changeStamp(), first);
    // Both entries are listed, including the one in the new sub-folder.
    EXPECT_EQ(catalog.installedApplications().size(), 2u);
}

// Builds a catalog entry with only the fields that the recognizer and scanner tests look at.
DesktopApplication desktopApplication(std::string id, std::string name, fs::path program,
                                      std::string icon = {}) {
    DesktopApplication application;
    application.id = std::move(id);
    application.name = std::move(name);
    application.program = std::move(program);
    application.icon = std::move(icon);
    return application;
}

// The first argument does not name the program, so recognition has to rest on executablePath.
platform::ProcessInfo processRunning(const fs::path& executable) {
    platform::ProcessInfo process;
    process.pid = 4242;
    process.executablePath = executable;
    process.arguments = {"renamed"};
    return process;
}

TEST(DesktopApplicationRecognizerTest, AProcessIsTheApplicationWhoseProgramItRuns) {
    testing::TemporaryDirectory folder("quillaro-desktop-folder");
    auto catalog = std::make_shared<platform::FakeDesktopApplicationCatalog>();
    catalog->set({desktopApplication("org.example.Writer", "Writer", "/opt/writer/writer"),
                  desktopApplication("z-second", "Second", "/opt/shared/run"),
                  desktopApplication("a-first", "First", "/opt/shared/run"),
                  desktopApplication("folder", "Folder App", folder.path())});
    // With both durations at one hour, the catalog is not read again in this test, as the read
    // count at the end confirms.
    platform::DesktopApplicationRecognizer recognizer(catalog, 1h, 1h);

    auto writer = recognizer.recognize(processRunning("/opt/writer/writer"));
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->bundleIdentifier, "org.example.Writer");
    EXPECT_EQ(writer->localizedName, "Writer");
    EXPECT_EQ(writer->executablePath, "/opt/writer/writer");
    // A desktop application has no bundle folder.
    EXPECT_TRUE(writer->bundlePath.empty());
    // A shared program is the application whose id sorts first, and also the others.
    auto shared = recognizer.recognize(processRunning("/opt/shared/run"));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->bundleIdentifier, "a-first");
    EXPECT_EQ(shared->localizedName, "First");
    // Other applications sharing the program are listed under alsoKnownAs; writer's program is
    // unique, so it has none.
    EXPECT_EQ(shared->alsoKnownAs,
              (std::vector<platform::ApplicationIdentity>{{"z-second", "Second"}}));
    EXPECT_TRUE(writer->alsoKnownAs.empty());
    // Below a folder program, at any depth; its neighbours are not.
    EXPECT_EQ(recognizer.recognize(processRunning(folder.path() / "lib/helper"))->bundleIdentifier,
              "folder");
    // A path that only starts with the folder's name is not below the folder.
    EXPECT_FALSE(recognizer.recognize(processRunning(folder.path().string() + "-other/x")));
    // A longer program name, a parent folder, an unrelated program and an empty path all match
    // nothing.
    for (const char* other : {"/opt/writer/writer2", "/opt/writer", "/usr/bin/sleep", ""}) {
        EXPECT_FALSE(recognizer.recognize(processRunning(other))) << other;
    }
    // Every process of every listing is asked: the catalog was read once for all of them.
    for (int index = 0; index < 1000; ++index) recognizer.recognize(processRunning("/x"));
    EXPECT_EQ(catalog->reads(), 1);
}

TEST(DesktopApplicationRecognizerTest, ReadsTheCatalogAgainWhenItChanges) {
    auto catalog = std::make_shared<platform::FakeDesktopApplicationCatalog>(
        std::vector<DesktopApplication>{desktopApplication("one", "One", "/opt/one")});
    // Checked on every call, refreshed only on a changed stamp.
    platform::DesktopApplicationRecognizer recognizer(catalog, 0ms, 1h);
    EXPECT_TRUE(recognizer.recognize(processRunning("/opt/one")));
    EXPECT_TRUE(recognizer.recognize(processRunning("/opt/one")));
    // Two lookups with an unchanged stamp read the catalog only once.
    EXPECT_EQ(catalog->reads(), 1);
    catalog->set({desktopApplication("two", "Two", "/opt/two")});
    // set changes the fake's contents, and with them its stamp, so this call rereads the catalog
    // and one is no longer known.
    EXPECT_FALSE(recognizer.recognize(processRunning("/opt/one")));
    EXPECT_EQ(recognizer.recognize(processRunning("/opt/two"))->bundleIdentifier, "two");
    EXPECT_EQ(catalog->reads(), 2);
    // After the reread only the new application is held.
    EXPECT_EQ(recognizer.applications().size(), 1u);
}

// Copies /bin/sleep to `path` (mode 0755).
fs::path copySleep(const fs::path& path) {
    // Copies a real binary, so the started process's executable path is this copy.
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

TEST(DesktopApplicationRecognizerTest, TheRunningListSeesARealDesktopApplication) {
    XdgTree tree;
    const fs::path program = copySleep(tree.base / "opt/sleeper/sleeper");
    fs::create_directories(tree.base / "bin");
    fs::create_symlink(program, tree.base / "bin/sleeper");
    tree.desktop("sys1/applications/org.example.Sleeper.desktop",
                 entry("Name=Sleeper\nExec=sleeper 600\n"));
    auto catalog = std::make_shared<platform::XdgDesktopApplicationCatalog>(
        tree.dataHome(), tree.dataDirs(), tree.searchPath(), "C");
    // The list asks the recognizer about each process it finds under /proc.
    platform::ProcRunningApplicationList list(
        "/proc", {std::make_shared<platform::DesktopApplicationRecognizer>(catalog)});

    // Started through the link, with another argument zero.
    testing::ChildProcess sleeper(
        {"/bin/bash", "-c", "exec -a renamed \"$0\" 600", (tree.base / "bin/sleeper").string()});
    // The sleeper was started by bash replacing itself under the argument zero renamed, so only
    // its executable path can identify it. A plain sleep runs alongside and must never be
    // reported.
    testing::ChildProcess plain({"/bin/sleep", "600"});
    std::optional<platform::RunningApplication> found;
    // Polls for up to 30 seconds, because the child may not have replaced itself yet when listing
    // starts.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        for (auto& application : list.runningApplications()) {
            EXPECT_NE(application.processIdentifier, plain.pid());
            if (application.processIdentifier == sleeper.pid()) found = application;
        }
        if (!found) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(found) << "the desktop application was not seen running";
    EXPECT_EQ(found->bundleIdentifier, "org.example.Sleeper");
    EXPECT_EQ(found->localizedName, "Sleeper");
    // The reported path is the copied file, not the link in bin.
    EXPECT_EQ(found->executablePath, program);
    EXPECT_NE(found->startTime, 0u);
}

// `name=path` of each entry, in order.
std::vector<std::string> namesAndPaths(const Json& entries) {
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        lines.push_back(entry["name"].get<std::string>() + "=" + entry["path"].get<std::string>());
    }
    return lines;
}

TEST(ApplicationScannerDesktopTest, DesktopApplicationsFollowTheBundlesSortedTogether) {
    testing::TemporaryDirectory root("quillaro-scan-desktop");
    makeBundle(root.path() / "Applications/Mail.app",
               {{"CFBundleIdentifier", "org.mail"}, {"CFBundleName", "Mail"}}, PlistFormat::xml);
    makeBundle(root.path() / "Applications/Zoo.app",
               {{"CFBundleIdentifier", "org.zoo"}, {"CFBundleName", "Zoo"}}, PlistFormat::xml);
    // The entry with an empty id is dropped; it is absent from the result.
    platform::FakeDesktopApplicationCatalog catalog({
        desktopApplication("org.example.atlas", "atlas", "/opt/atlas/atlas", "atlas-icon"),
        desktopApplication("notes", "Notes", "/usr/bin/notes", "missing-icon"),
        desktopApplication("bare", "Bare", "/usr/bin/bare"),
        desktopApplication("", "No Id", "/usr/bin/none"),
    });
    // Only atlas-icon has bytes. missing-icon is still requested but gets none.
    platform::FakeDesktopIconSource icons({{"atlas-icon", std::string("\x89PNG-bytes", 10)}});
    platform::FixedRunningApplicationList running;
    platform::RunningApplication notes;
    notes.processIdentifier = 12;
    notes.bundleIdentifier = "another-notes";
    // The running process has a different id but lists notes under alsoKnownAs, which is enough to
    // mark Notes as running.
    notes.alsoKnownAs = {{"notes", "Notes"}};
    running.set({notes});
    platform::BundleIconSource bundleIcons;
    platform::GlobalQueue global(1);
    // Bundles come from root/Applications only; desktop applications come from the fake catalog
    // and their icons from the fake source.
    app::ApplicationScanner scanner({root.path() / "Applications"}, running, bundleIcons, global,
                                    &catalog, &icons);
    const Json entries = scanner.scanApplicationsPayload();

    // Bundles and desktop applications are sorted together by name, ignoring case. Lower-case
    // atlas comes first, before Bare, Mail, Notes and Zoo.
    EXPECT_EQ(namesAndPaths(entries),
              (std::vector<std::string>{"atlas=/opt/atlas/atlas", "Bare=/usr/bin/bare",
                                        "Mail=" + (root.path() / "Applications/Mail.app").string(),
                                        "Notes=/usr/bin/notes",
                                        "Zoo=" + (root.path() / "Applications/Zoo.app").string()}));
    const Json& atlas = entries[0];
    EXPECT_EQ(atlas["id"], "org.example.atlas");
    // For a desktop application, both id and bundleIdentifier are the catalog id.
    EXPECT_EQ(atlas["bundleIdentifier"], "org.example.atlas");
    EXPECT_EQ(atlas["isRunning"], false);
    // The icon bytes are wrapped unchanged as a base64 PNG data URI.
    EXPECT_EQ(atlas["iconDataUri"], "data:image/png;base64,iVBORy1ieXRlcw==");
    // entries[3] is Notes, running through alsoKnownAs, with no icon because missing-icon had
    // none. entries[1] is Bare, which names no icon.
    EXPECT_EQ(entries[3]["isRunning"], true);
    EXPECT_FALSE(entries[3].contains("iconDataUri"));
    EXPECT_FALSE(entries[1].contains("iconDataUri"));
    // Icons are asked at the scan's size, only for entries that name one.
    EXPECT_EQ(icons.requests(), (std::vector<std::string>{"atlas-icon@64", "missing-icon@64"}));
}

}  // namespace
}  // namespace quillaro::scantest
