/*
 * Tests the bundle readers against bundles built in temporary folders. Info.plist must be read in
 * both formats and refused when it is unreadable, not a dictionary, a link or a folder. An
 * executable path must map to its enclosing .app. BundleIconSource must turn a bundle's named PNG
 * or icns icon into a 64-pixel square PNG. Each icon case builds a fresh bundle through iconOf,
 * and the output is checked by decoding it and comparing its size and sampled colours. An expected
 * colour of zero marks a case where no icon may be produced.
 */
#include <gtest/gtest.h>

#include "BundleFixtures.hpp"
#include "quillaro/platform/BundleIconSource.hpp"
#include "quillaro/platform/BundleInfo.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::scantest {
namespace {

using platform::BundleIconSource;

// Packed colours passed to pngBytes and compared with decoded centre pixels. Giving the icns
// entries different colours lets a test tell which entry was chosen.
constexpr std::uint32_t kRed = 0xFF0000FF;
constexpr std::uint32_t kGreen = 0x00FF00FF;
constexpr std::uint32_t kBlue = 0x0000FFFF;

TEST(BundleInfoTest, ReadsXmlAndBinaryPropertyLists) {
    const Json info = {{"CFBundleIdentifier", "org.example.app"},
                       {"CFBundleName", "Example"},
                       {"LSUIElement", true},
                       {"Count", 3},
                       {"Nested", {{"List", {"a", 2.5}}}}};
    // The read dictionary must equal the input exactly, including the boolean, the integer and the
    // nested real, so both formats keep value types.
    for (auto format : {PlistFormat::xml, PlistFormat::binary}) {
        testing::TemporaryDirectory root("quillaro-bundle-info");
        auto bundle = makeBundle(root.path() / "Example.app", info, format);
        auto read = platform::readBundleInfoDictionary(bundle);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, info);
    }
    // An empty data value reads back as null, the reverse of how plistOf encodes null.
    EXPECT_EQ(platform::propertyListFromBytes(plistBytes({{"Data", nullptr}}, PlistFormat::xml)),
              (Json{{"Data", nullptr}}));
}

TEST(BundleInfoTest, UnreadableListsGiveNothing) {
    testing::TemporaryDirectory root("quillaro-bundle-info");
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"not a list", "hello, world"},
        {"truncated binary list",
         plistBytes({{"CFBundleIdentifier", "a.b"}}, PlistFormat::binary).substr(0, 20)},
        {"an array, not a dictionary", plistBytes(Json::array({"a"}), PlistFormat::xml)},
        {"a string", plistBytes("text", PlistFormat::binary)},
    };
    // Every case rewrites the same Info.plist, so each read sees only that case's bytes.
    for (const auto& item : cases) {
        writeFile(root.path() / "B.app" / "Contents" / "Info.plist", item.bytes);
        EXPECT_FALSE(platform::readBundleInfoDictionary(root.path() / "B.app")) << item.name;
    }
    // A bundle folder with no Info.plist at all also gives nothing.
    EXPECT_FALSE(platform::readBundleInfoDictionary(root.path() / "Missing.app"));
    // A link at Info.plist is not followed; a folder there is no list.
    makeBundle(root.path() / "Real.app", {{"CFBundleIdentifier", "real"}});
    fs::create_directories(root.path() / "Linked.app" / "Contents");
    // The link's target is a valid list, so the read fails only because the link itself is
    // refused.
    fs::create_symlink(root.path() / "Real.app" / "Contents" / "Info.plist",
                       root.path() / "Linked.app" / "Contents" / "Info.plist");
    EXPECT_FALSE(platform::readBundleInfoDictionary(root.path() / "Linked.app"));
    fs::create_directories(root.path() / "Folder.app" / "Contents" / "Info.plist");
    EXPECT_FALSE(platform::readBundleInfoDictionary(root.path() / "Folder.app"));
}

TEST(BundleInfoTest, BundleOfAnExecutableIsTheAppAboveContentsMacOS) {
    struct Case {
        const char* executable;
        const char* expected;  // empty: none
    };
    // The cases expect a bundle only when the executable sits directly in Contents/MacOS of a
    // folder with a non-empty name ending in .app, in either case. For nested bundles the
    // innermost one is returned.
    const Case cases[] = {
        {"/Applications/Notes.app/Contents/MacOS/Notes", "/Applications/Notes.app"},
        {"/x/Outer.app/Contents/Helpers/Inner.APP/Contents/MacOS/inner",
         "/x/Outer.app/Contents/Helpers/Inner.APP"},
        {"/x/Notes.app/Contents/Resources/tool", ""},
        {"/x/Notes.app/Contents/MacOS/sub/tool", ""},
        {"/x/Notes/Contents/MacOS/tool", ""},
        {"/x/.app/Contents/MacOS/tool", ""},
        {"/usr/bin/sleep", ""},
        {"tool", ""},
    };
    for (const auto& item : cases) {
        auto bundle = platform::bundlePathOfExecutable(item.executable);
        // A missing result compares as an empty string, matching an empty expected value.
        EXPECT_EQ(bundle ? bundle->string() : std::string(), item.expected) << item.executable;
    }
}

// The icon made for a bundle whose Info.plist names `iconName` and whose resources hold `files`.
DecodedImage iconOf(const Json& iconName,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    // Each call gets a fresh folder, so one case's resources never leak into the next. The folder
    // is removed when iconOf returns, after the PNG has been produced.
    testing::TemporaryDirectory root("quillaro-bundle-icon");
    auto bundle = makeBundle(root.path() / "Icon.app", {{"CFBundleIdentifier", "org.example.icon"},
                                                        {"CFBundleIconFile", iconName}});
    for (const auto& [name, bytes] : files)
        writeFile(bundle / "Contents" / "Resources" / name, bytes);
    BundleIconSource icons;
    // An empty string means no icon. The cases that expect none check for zero width.
    std::string png = icons.pngIconForApplication(bundle, 64);
    return png.empty() ? DecodedImage{} : decodePng(png);
}

TEST(BundleIconSourceTest, PngAndIcnsIconsBecome64PixelPngs) {
    struct Case {
        const char* name;
        Json iconName;
        std::vector<std::pair<std::string, std::string>> files;
        std::uint32_t centre;  // 0: no icon
    };
    // A 512-pixel source, so a 64-pixel result shows that the image was scaled down.
    const std::string redPng = pngBytes(512, 512, kRed);
    // In the icns cases the centre colour shows which entry was picked. 64 exactly beats 128 and
    // 1024. 32 and 96 are both 32 away from 64, and the larger, 96, wins. Unknown types are judged
    // by decoded size, so 70 beats 300.
    const Case cases[] = {
        {"png named with its extension", "AppIcon.png", {{"AppIcon.png", redPng}}, kRed},
        {"png named without extension", "AppIcon", {{"AppIcon.png", redPng}}, kRed},
        {"file without extension holding a png", "AppIcon", {{"AppIcon", redPng}}, kRed},
        {"icns: nearest to 64 px is chosen",
         "AppIcon",
         {{"AppIcon.icns", icnsBytes({{"ic10", pngBytes(1024, 1024, kBlue)},
                                      {"icp6", pngBytes(64, 64, kGreen)},
                                      {"ic07", pngBytes(128, 128, kRed)}})}},
         kGreen},
        {"icns: the larger of two equally near",
         "AppIcon.icns",
         {{"AppIcon.icns", icnsBytes({{"icp5", pngBytes(32, 32, kRed)},
                                      {"ic11", pngBytes(32, 32, kRed)},
                                      {"icp6", pngBytes(96, 96, kBlue)}})}},
         kBlue},
        {"icns: images of unknown types by decoded size",
         "AppIcon",
         {{"AppIcon.icns",
           icnsBytes({{"xxx1", pngBytes(300, 300, kRed)}, {"xxx2", pngBytes(70, 70, kGreen)}})}},
         kGreen},
        {"icns: a broken image is passed over",
         "AppIcon",
         {{"AppIcon.icns",
           icnsBytes({{"icp6", "\x89PNG\r\n\x1a\nbroken"}, {"ic07", pngBytes(128, 128, kRed)}})}},
         kRed},
        {"icns without png images",
         "AppIcon",
         {{"AppIcon.icns", icnsBytes({{"is32", std::string(300, 'x')}})}},
         0},
        {"icns with a lying length",
         "AppIcon",
         {{"AppIcon.icns", "icns" + bigEndian(4000) + "ic07" + bigEndian(90000) + "\x89PNG"}},
         0},
        {"png wider than 4096 px", "AppIcon.png", {{"AppIcon.png", pngBytes(4097, 2, kRed)}}, 0},
        {"broken png", "AppIcon.png", {{"AppIcon.png", redPng.substr(0, 60)}}, 0},
        {"png cut in half",
         "AppIcon.png",
         {{"AppIcon.png", redPng.substr(0, redPng.size() / 2)}},
         0},
        {"another format", "AppIcon.gif", {{"AppIcon.gif", "GIF89a\x01\x00\x01\x00"}}, 0},
        {"missing file", "AppIcon", {}, 0},
        {"no icon name", nullptr, {{"AppIcon.png", redPng}}, 0},
        {"name of another kind", 5, {{"AppIcon.png", redPng}}, 0},
        {"name leaving the resources", "../Secret.png", {{"../Secret.png", redPng}}, 0},
        {"name that is a folder", "Folder", {{"Folder/x", redPng}}, 0},
    };
    // Cases that expect no icon check only the width, since there is nothing else to compare.
    for (const auto& item : cases) {
        DecodedImage icon = iconOf(item.iconName, item.files);
        if (item.centre == 0) {
            EXPECT_EQ(icon.width, 0) << item.name;
            continue;
        }
        // Every accepted source, whatever its size, must come out at exactly 64 by 64.
        EXPECT_EQ(icon.width, 64) << item.name;
        EXPECT_EQ(icon.height, 64) << item.name;
        EXPECT_EQ(icon.centre, item.centre) << item.name;
    }
}

TEST(BundleIconSourceTest, WideImagesKeepTheirProportionsOnATransparentSquare) {
    // A 200 by 100 source keeps its 2:1 shape, becoming 64 by 32 centred on the square, with
    // transparent rows above and below.
    std::string png = BundleIconSource::pngIconFromImageBytes(pngBytes(200, 100, kRed), 64);
    DecodedImage icon = decodePng(png);
    EXPECT_EQ(icon.width, 64);
    EXPECT_EQ(icon.height, 64);
    EXPECT_EQ(icon.centre, kRed);
    EXPECT_EQ(icon.corner & 0xFF, 0u);  // transparent above the image
    // The largest accepted side; small images are scaled up.
    EXPECT_EQ(
        decodePng(BundleIconSource::pngIconFromImageBytes(pngBytes(4096, 8, kBlue), 64)).width, 64);
    EXPECT_EQ(
        decodePng(BundleIconSource::pngIconFromImageBytes(pngBytes(16, 16, kBlue), 64)).centre,
        kBlue);
    // Empty input gives empty output, the same no-icon signal that pngIconForApplication uses.
    EXPECT_EQ(BundleIconSource::pngIconFromImageBytes("", 64), "");
}

}  // namespace
}  // namespace quillaro::scantest
