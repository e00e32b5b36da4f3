#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillaro/platform/FixedDesktopIconSource.hpp"
#include "quillaro/platform/IconThemeIconSource.hpp"
#include "quillaro/testing/DecodedPng.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRed = 0xFF0000FF;
constexpr std::uint32_t kGreen = 0x00FF00FF;
constexpr std::uint32_t kBlue = 0x0000FFFF;
constexpr std::uint32_t kYellow = 0xFFFF00FF;
constexpr std::uint32_t kPurple = 0x800080FF;
constexpr std::uint32_t kCyan = 0x00FFFFFF;

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

using testing::pngBytes;

// An SVG document of the given size filled with one colour ("#rrggbb"), plus `extra` markup.
std::string svgBytes(const std::string& colour, int width = 16, int height = 16,
                     const std::string& extra = "") {
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    return "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
           "width='" +
           w + "' height='" + h + "' viewBox='0 0 " + w + " " + h + "'><rect width='" + w +
           "' height='" + h + "' fill='" + colour + "'/>" + extra + "</svg>";
}

using Decoded = testing::DecodedPng;
using testing::decodePng;

std::string hicolorIndex() {
    return "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,64x64/apps,128x128/apps,"
           "scalable/apps\n\n"
           "[48x48/apps]\nSize=48\nType=Fixed\n\n"
           "[64x64/apps]\nSize=64\nType=Fixed\n\n"
           "[128x128/apps]\nSize=128\nType=Fixed\n\n"
           "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n";
}

// Three base folders in a temporary folder, as a user's data home, the system data folder and
// the pixmaps folder:
// - hicolor (system): a = 48 px red, b = 64 px green and 128 px blue, c = SVG blue,
//   d = broken 64 px and 128 px cyan, e = broken PNG only, f = broken SVG only,
//   g = 48 px red and 128 px blue (no 64), h = FIFO, i = link to b's 64 px image,
//   k = 64 px green;
// - "Current" (user's data home) inheriting "Parent": b = 64 px yellow, k = 33 MB;
// - "Parent" (system) inheriting "Current" (a cycle) and "Missing": p = 32 px purple, and 64 px
//   green in folders its index lists unusably (outside the theme, absurd or no size);
// - "Loose" (user's data home) without index: l = 48 px red and 64 px green, m = SVG purple;
// - pixmaps: pix = 20 x 10 red, b = purple (never reached: hicolor has b).
class IconThemeTree : public ::testing::Test {
  protected:
    IconThemeTree()
        : userIcons(root.path() / "home" / ".local" / "share" / "icons"),
          systemIcons(root.path() / "usr" / "share" / "icons"),
          pixmaps(root.path() / "usr" / "share" / "pixmaps") {
        const fs::path hicolor = systemIcons / "hicolor";
        writeFile(hicolor / "index.theme", hicolorIndex());
        writeFile(hicolor / "48x48/apps/a.png", pngBytes(48, 48, kRed));
        writeFile(hicolor / "64x64/apps/b.png", pngBytes(64, 64, kGreen));
        writeFile(hicolor / "128x128/apps/b.png", pngBytes(128, 128, kBlue));
        writeFile(hicolor / "scalable/apps/c.svg", svgBytes("#0000ff"));
        writeFile(hicolor / "64x64/apps/d.png", pngBytes(64, 64, kRed).substr(0, 70));
        writeFile(hicolor / "128x128/apps/d.png", pngBytes(128, 128, kCyan));
        writeFile(hicolor / "64x64/apps/e.png", "\x89PNG\r\n\x1a\nnot really");
        writeFile(hicolor / "scalable/apps/f.svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect");
        writeFile(hicolor / "64x64/apps/k.png", pngBytes(64, 64, kGreen));
        writeFile(hicolor / "48x48/apps/g.png", pngBytes(48, 48, kRed));
        writeFile(hicolor / "128x128/apps/g.png", pngBytes(128, 128, kBlue));
        if (::mkfifo((hicolor / "64x64/apps/h.png").c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        fs::create_symlink(hicolor / "64x64/apps/b.png", hicolor / "64x64/apps/i.png");

        const fs::path current = userIcons / "Current";
        writeFile(current / "index.theme",
                  "[Icon Theme]\nName=Current\nInherits=Parent\nDirectories=64x64/apps\n\n"
                  "[64x64/apps]\nSize=64\n");
        writeFile(current / "64x64/apps/b.png", pngBytes(64, 64, kYellow));
        writeFile(current / "64x64/apps/k.png", "");
        fs::resize_file(current / "64x64/apps/k.png", 33 * 1024 * 1024);  // sparse

        const fs::path parent = systemIcons / "Parent";
        writeFile(parent / "index.theme",
                  "[Icon Theme]\nName=Parent\nInherits=Current, Missing,../hicolor\n"
                  "Directories=32x32/apps,../../../escape,huge,nosize,/abs\n\n"
                  "[32x32/apps]\nSize=32\n\n[../../../escape]\nSize=64\n\n"
                  "[huge]\nSize=2147483647\nScale=2147483647\nType=Scalable\n"
                  "MinSize=-2147483648\nMaxSize=2147483647\n\n"
                  "[nosize]\nType=Fixed\n\n[/abs]\nSize=64\n");
        writeFile(parent / "32x32/apps/p.png", pngBytes(32, 32, kPurple));
        for (const char* unusable : {"huge", "nosize", "../../../escape"}) {
            writeFile(parent / unusable / "p.png", pngBytes(64, 64, kGreen));
        }

        const fs::path loose = userIcons / "Loose";
        writeFile(loose / "48x48/apps/l.png", pngBytes(48, 48, kRed));
        writeFile(loose / "64x64/apps/l.png", pngBytes(64, 64, kGreen));
        writeFile(loose / "scalable/apps/m.svg", svgBytes("#800080"));
        writeFile(loose / "notasize/apps/n.png", pngBytes(64, 64, kGreen));

        writeFile(pixmaps / "pix.png", pngBytes(20, 10, kRed));
        writeFile(pixmaps / "b.png", pngBytes(16, 16, kPurple));
    }

    std::vector<fs::path> baseFolders() const {
        return {userIcons, root.path() / "home" / ".icons", systemIcons, pixmaps};
    }

    testing::TemporaryDirectory root{"quillaro-icon-theme"};
    fs::path userIcons;
    fs::path systemIcons;
    fs::path pixmaps;
};

TEST_F(IconThemeTree, ThemeIconsAreFoundThroughTheThemeChain) {
    struct Case {
        const char* theme;
        std::string icon;
        int pixels;
        std::uint32_t centre;  // 0: no icon
    };
    const Case cases[] = {
        {"Current", "a", 64, kRed},     // only in hicolor, 48 px scaled up
        {"Current", "b", 64, kYellow},  // the current theme overrides hicolor
        {"Current", "b.png", 64, kYellow},
        {"Current", " b\t", 64, kYellow},  // spaces around the name are dropped  // a file
                                           // extension in the name is dropped
        {"Current", "p", 64, kPurple},     // from the inherited theme
        {"Current", "c", 64, kBlue},       // SVG rendered
        {"Current", "c", 200, kBlue},      // at any size
        {"Current", "pix", 64, kRed},      // loose in the pixmaps folder
        {"Current", "k", 64, kGreen},      // too large in the theme: the next candidate
        {"", "b", 64, kGreen},             // hicolor alone: its exact 64 px image
        {"", "b", 32, kGreen},             // nearest to 32 px is the 64 px image
        {"", "b", 128, kBlue},             // exact match at 128 px
        {"", "b", 96, kBlue},              // 64 and 128 px are equally near: the larger
        {"", "g", 64, kRed},               // 48 px is nearer to 64 than 128 px
        {"", "d", 64, kCyan},              // broken best image: the next one is used
        {"", "i", 64, kGreen},             // a symbolic link in the theme is followed
        {"Parent", "b", 64, kYellow},      // the cycle back to Current is followed once
        {"Missing", "b", 64, kGreen},      // an unknown theme: hicolor
        {"Loose", "l", 64, kGreen},        // no index: size folders found on disk
        {"Loose", "m", 64, kPurple},       // no index: scalable folder
        {"Loose", "n", 64, 0},             // no index: only size-named folders count
        {"Current", "e", 64, 0},           // broken PNG only
        {"Current", "f", 64, 0},           // broken SVG only
        {"Current", "h", 64, 0},           // a FIFO is not read (and does not block)
        {"Current", "unknown", 64, 0},     // missing everywhere
        {"Current", "a", 0, 0},            // no size
        {"Current", "a", -64, 0},          // negative size
        {"Current", "a", 100000, 0},       // absurd size
    };
    for (const auto& item : cases) {
        IconThemeIconSource icons(baseFolders(), item.theme);
        const std::string label =
            std::string(item.theme) + " " + item.icon + " " + std::to_string(item.pixels);
        Decoded icon = decodePng(icons.pngIconNamed(item.icon, item.pixels));
        if (item.centre == 0) {
            EXPECT_EQ(icon.width, 0) << label;
            continue;
        }
        EXPECT_EQ(icon.width, item.pixels) << label;
        EXPECT_EQ(icon.height, item.pixels) << label;
        EXPECT_EQ(icon.centre, item.centre) << label;
    }
}

TEST_F(IconThemeTree, WideImagesAreCentredOnATransparentSquare) {
    IconThemeIconSource icons(baseFolders(), "Current");
    Decoded png = decodePng(icons.pngIconNamed("pix", 64));
    EXPECT_EQ(png.width, 64);
    EXPECT_EQ(png.height, 64);
    EXPECT_EQ(png.centre, kRed);
    EXPECT_EQ(png.corner & 0xFF, 0u);

    writeFile(root.path() / "wide.svg", svgBytes("#00ff00", 32, 16));
    Decoded svg = decodePng(icons.pngIconNamed((root.path() / "wide.svg").string(), 64));
    EXPECT_EQ(svg.width, 64);
    EXPECT_EQ(svg.height, 64);
    EXPECT_EQ(svg.centre, kGreen);
    EXPECT_EQ(svg.corner & 0xFF, 0u);
}

TEST_F(IconThemeTree, AbsolutePathsAreReadDirectlyAndOtherPathsRefused) {
    const fs::path outside = root.path() / "outside";
    writeFile(outside / "icon.png", pngBytes(30, 30, kBlue));
    writeFile(outside / "ICON2.PNG", pngBytes(30, 30, kGreen));
    writeFile(outside / "icon.svg", svgBytes("#ff0000"));
    writeFile(outside / "icon.xpm", "/* XPM */");
    writeFile(outside / "icon.txt", pngBytes(30, 30, kBlue));
    writeFile(outside / "empty.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    fs::create_directories(outside / "folder.png");
    // Loaded without a base location, an SVG cannot pull in a file beside it.
    writeFile(outside / "red.png", pngBytes(16, 16, kRed));
    writeFile(outside / "external.svg",
              svgBytes("#0000ff", 16, 16,
                       "<image x='0' y='0' width='16' height='16' xlink:href='red.png'/>"
                       "<image x='0' y='0' width='16' height='16' xlink:href='file://" +
                           (outside / "red.png").string() + "'/>"));
    // An image embedded in the document is drawn.
    const std::string red = pngBytes(16, 16, kRed);
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(red.data()), red.size());
    writeFile(outside / "embedded.svg", svgBytes("#0000ff", 16, 16,
                                                 "<image x='0' y='0' width='16' height='16' "
                                                 "xlink:href='data:image/png;base64," +
                                                     std::string(encoded) + "'/>"));
    g_free(encoded);
    // A theme icon reached by a relative path is refused even though the file exists.
    const std::string hicolor = (systemIcons / "hicolor").string();

    struct Case {
        std::string icon;
        std::uint32_t centre;  // 0: no icon
    };
    const Case cases[] = {
        {(outside / "icon.png").string(), kBlue},
        {(outside / "ICON2.PNG").string(), kGreen},
        {(outside / "icon.svg").string(), kRed},
        {(outside / "external.svg").string(), kBlue},
        {(outside / "embedded.svg").string(), kRed},
        {(outside / "icon.xpm").string(), 0},
        {(outside / "icon.txt").string(), 0},
        {(outside / "empty.svg").string(), 0},
        {(outside / "folder.png").string(), 0},
        {(outside / "missing.png").string(), 0},
        {(outside / ".." / "outside" / "icon.png").string(), 0},
        {"/", 0},
        {"", 0},
        {".", 0},
        {"..", 0},
        {"../a", 0},
        {"a/../a", 0},
        {"apps/a", 0},
        {"48x48/apps/a", 0},
        {"hicolor/48x48/apps/a", 0},
        {"..a", 0},
        {std::string("a\0b", 3), 0},
        {std::string(300, 'a'), 0},
    };
    IconThemeIconSource icons(baseFolders(), "Current");
    for (const auto& item : cases) {
        Decoded icon = decodePng(icons.pngIconNamed(item.icon, 64));
        if (item.centre == 0) {
            EXPECT_EQ(icon.width, 0) << item.icon;
            continue;
        }
        EXPECT_EQ(icon.width, 64) << item.icon;
        EXPECT_EQ(icon.centre, item.centre) << item.icon;
    }
    // A name that would only be found by walking into the theme folder.
    writeFile(systemIcons / "hicolor" / "x.png", pngBytes(8, 8, kRed));
    EXPECT_EQ(icons.pngIconNamed("hicolor/x", 64), "");
}

TEST_F(IconThemeTree, ThemesChangedAfterTheFirstLookupAreReadAgain) {
    IconThemeIconSource icons(baseFolders(), "Later");
    EXPECT_EQ(decodePng(icons.pngIconNamed("b", 64)).centre, kGreen);
    EXPECT_EQ(decodePng(icons.pngIconNamed("q", 64)).width, 0);

    const fs::path later = userIcons / "Later";
    writeFile(later / "index.theme",
              "[Icon Theme]\nName=Later\nDirectories=64x64/apps\n\n[64x64/apps]\nSize=64\n");
    writeFile(later / "64x64/apps/b.png", pngBytes(64, 64, kYellow));
    EXPECT_EQ(decodePng(icons.pngIconNamed("b", 64)).centre, kYellow);

    // A folder added to the index.
    writeFile(later / "index.theme",
              "[Icon Theme]\nName=Later\nDirectories=64x64/apps,32x32/apps\n\n"
              "[64x64/apps]\nSize=64\n\n[32x32/apps]\nSize=32\n");
    writeFile(later / "32x32/apps/q.png", pngBytes(32, 32, kPurple));
    EXPECT_EQ(decodePng(icons.pngIconNamed("q", 64)).centre, kPurple);
}

TEST_F(IconThemeTree, IconsAddedToAKnownFolderAreSeenAfterTheFolderCheckInterval) {
    IconThemeIconSource checkedAlways(baseFolders(), "Current", std::chrono::milliseconds(0));
    IconThemeIconSource checkedHourly(baseFolders(), "Current", std::chrono::hours(1));
    EXPECT_EQ(checkedAlways.pngIconNamed("new", 64), "");
    EXPECT_EQ(checkedHourly.pngIconNamed("new", 64), "");
    writeFile(systemIcons / "hicolor" / "48x48/apps/new.png", pngBytes(48, 48, kCyan));
    EXPECT_EQ(decodePng(checkedAlways.pngIconNamed("new", 64)).centre, kCyan);
    EXPECT_EQ(checkedHourly.pngIconNamed("new", 64), "");  // the folder's names are still trusted
    // An icon removed is never used, whatever the cache holds.
    fs::remove(userIcons / "Current" / "64x64/apps/b.png");
    EXPECT_EQ(decodePng(checkedHourly.pngIconNamed("b", 64)).centre, kGreen);
}

TEST_F(IconThemeTree, ConcurrentLookupsAgree) {
    IconThemeIconSource icons(baseFolders(), "Current");
    std::vector<std::future<std::vector<std::uint32_t>>> workers;
    for (int worker = 0; worker < 4; ++worker) {
        workers.push_back(std::async(std::launch::async, [&icons] {
            std::vector<std::uint32_t> centres;
            for (int round = 0; round < 5; ++round) {
                for (const char* name : {"a", "b", "c", "p", "unknown"}) {
                    centres.push_back(decodePng(icons.pngIconNamed(name, 48)).centre);
                }
            }
            return centres;
        }));
    }
    for (auto& worker : workers) {
        auto centres = worker.get();
        ASSERT_EQ(centres.size(), 25u);
        for (std::size_t i = 0; i < centres.size(); i += 5) {
            EXPECT_EQ(centres[i], kRed);
            EXPECT_EQ(centres[i + 1], kYellow);
            EXPECT_EQ(centres[i + 2], kBlue);
            EXPECT_EQ(centres[i + 3], kPurple);
            EXPECT_EQ(centres[i + 4], 0u);
        }
    }
}

TEST(IconThemeLocationsTest, BaseFoldersFollowTheEnvironment) {
    using Paths = std::vector<fs::path>;
    EXPECT_EQ(IconThemeIconSource::baseFoldersFor("", "", "/home/u"),
              (Paths{"/home/u/.local/share/icons", "/home/u/.icons", "/usr/local/share/icons",
                     "/usr/share/icons", "/usr/share/pixmaps"}));
    EXPECT_EQ(IconThemeIconSource::baseFoldersFor("/data", "/a:relative::/b/:/usr/share", "/h"),
              (Paths{"/data/icons", "/h/.icons", "/a/icons", "/b/icons", "/usr/share/icons",
                     "/usr/share/pixmaps"}));
    EXPECT_EQ(IconThemeIconSource::baseFoldersFor("relative", "/a", ""),
              (Paths{"/a/icons", "/usr/share/pixmaps"}));
    EXPECT_EQ(IconThemeIconSource::gtkSettingsFilesFor("", "", "/home/u"),
              (Paths{"/home/u/.config/gtk-3.0/settings.ini", "/home/u/.config/gtk-4.0/settings.ini",
                     "/etc/xdg/gtk-3.0/settings.ini"}));
    EXPECT_EQ(IconThemeIconSource::gtkSettingsFilesFor("/c", "/x:/y", ""),
              (Paths{"/c/gtk-3.0/settings.ini", "/c/gtk-4.0/settings.ini",
                     "/x/gtk-3.0/settings.ini", "/y/gtk-3.0/settings.ini"}));
}

TEST(IconThemeLocationsTest, ThemeNameComesFromTheFirstSettingsFileThatSetsOne) {
    testing::TemporaryDirectory root("quillaro-gtk-settings");
    const fs::path none = root.path() / "none.ini";
    const fs::path broken = root.path() / "broken.ini";
    const fs::path other = root.path() / "other.ini";
    const fs::path unsafe = root.path() / "unsafe.ini";
    const fs::path set = root.path() / "set.ini";
    const fs::path second = root.path() / "second.ini";
    writeFile(broken, "this is [not a key file");
    writeFile(other, "[Settings]\ngtk-theme-name=Adwaita-dark\n");
    writeFile(unsafe, "[Settings]\ngtk-icon-theme-name=../../etc\n");
    writeFile(set, "# chosen\n[Settings]\ngtk-icon-theme-name = Papirus-Dark \n");
    writeFile(second, "[Settings]\ngtk-icon-theme-name=Other\n");
    EXPECT_EQ(
        IconThemeIconSource::themeNameFromSettings({none, broken, other, unsafe, set, second}),
        "Papirus-Dark");
    EXPECT_EQ(IconThemeIconSource::themeNameFromSettings({none, broken, other}),
              IconThemeIconSource::kDefaultThemeName);
    EXPECT_EQ(IconThemeIconSource::themeNameFromSettings({}),
              IconThemeIconSource::kDefaultThemeName);
}

TEST(FixedDesktopIconSourceTest, AnswersTheGivenBytesAndRecordsCalls) {
    FixedDesktopIconSource icons(std::map<std::string, std::string>{{"firefox", "PNG"}});
    EXPECT_EQ(icons.pngIconNamed("firefox", 64), "PNG");
    EXPECT_EQ(icons.pngIconNamed("other", 32), "");
    icons.set("other", "SVG?");
    EXPECT_EQ(icons.pngIconNamed("other", 64), "SVG?");
    EXPECT_EQ(icons.calls(), (std::vector<FixedDesktopIconSource::Call>{
                                 {"firefox", 64}, {"other", 32}, {"other", 64}}));
}

}  // namespace
}  // namespace quillaro::platform
