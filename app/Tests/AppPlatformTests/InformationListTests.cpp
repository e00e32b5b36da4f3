/*
 * Tests reading property lists into loose JSON values. readInformationList takes a file path and
 * parseInformationList takes text; both give an optional list, and the reader can fill an error
 * string on failure. The XML and binary forms are both read, each property kind maps to a JSON
 * kind, and the list built with the app is checked against the version macros it was built with.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "quillaro/platform/InformationList.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::platform {
namespace {

// Wraps a body in the XML header, doctype and plist element of a version 1.0 property list, so
// each case writes only the dict or array it tests.
std::string xmlList(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// Compares the list found at QUILLARO_BUILT_INFORMATION_LIST with QUILLARO_PROJECT_VERSION and
// QUILLARO_BUILD_VERSION, so a list that drifts from the project's version settings fails here.
TEST(InformationListTest, TheBuiltListCarriesTheProjectVersionAndBuild) {
    std::string error;
    auto list = readInformationList(QUILLARO_BUILT_INFORMATION_LIST, &error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ((*list)[kBundleShortVersionKey], QUILLARO_PROJECT_VERSION);
    EXPECT_EQ((*list)[kBundleVersionKey], QUILLARO_BUILD_VERSION);
    EXPECT_EQ((*list)[kBundleIdentifierKey], "at.vorn.quillaro");
    EXPECT_EQ((*list)["CFBundleExecutable"], "Quillaro");
    EXPECT_EQ((*list)["LSUIElement"], true);
}

// Dates come back as their ISO 8601 text, data blobs are dropped rather than mapped, and arrays
// and dicts nest as JSON arrays and objects.
TEST(InformationListTest, KindsBecomeLooseValues) {
    auto list = parseInformationList(xmlList(R"(<dict>
        <key>text</key><string>héllo</string>
        <key>flag</key><false/>
        <key>count</key><integer>42</integer>
        <key>negative</key><integer>-3</integer>
        <key>ratio</key><real>0.5</real>
        <key>when</key><date>2026-01-02T03:04:05Z</date>
        <key>blob</key><data>AAEC</data>
        <key>nested</key><array><string>a</string><dict><key>k</key><string>v</string></dict></array>
    </dict>)"));
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["text"], "héllo");
    EXPECT_EQ((*list)["flag"], false);
    EXPECT_EQ((*list)["count"], 42);
    EXPECT_EQ((*list)["negative"], -3);
    EXPECT_EQ((*list)["ratio"], 0.5);
    EXPECT_EQ((*list)["when"], "2026-01-02T03:04:05Z");
    EXPECT_FALSE(list->contains("blob"));
    EXPECT_EQ((*list)["nested"], nlohmann::json::parse(R"(["a", {"k": "v"}])"));
}

// libplist writes the binary form, and the file is named Info.plist as an XML list would be, so
// the reader must tell the form from the bytes. plist_to_bin allocates the buffer, which is freed
// with std::free once it has been copied into the file.
TEST(InformationListTest, ReadsTheBinaryForm) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleVersion", plist_new_string("77"));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    ASSERT_NE(bytes, nullptr);
    testing::TemporaryDirectory folder;
    auto path = folder.write("Info.plist", std::string(bytes, length));
    std::free(bytes);

    auto list = readInformationList(path);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["CFBundleVersion"], "77");
}

// Every case gives no list, and its error must contain the path so a log line names the file. The
// too-large case is 1024 * 1024 + 1 = 1048577 bytes of spaces.
TEST(InformationListTest, UnreadableListsGiveNothingWithAReason) {
    testing::TemporaryDirectory folder;
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not a property list", "CFBundleVersion = 1"},
        {"top level is an array", xmlList("<array><string>x</string></array>")},
        {"truncated", xmlList("<dict><key>a</key><string>b</string>").substr(0, 120)},
        {"too large", std::string(1024 * 1024 + 1, ' ')},
    };
    for (const auto& c : cases) {
        auto path = folder.write(std::string(c.name) + ".plist", c.content);
        std::string error;
        EXPECT_FALSE(readInformationList(path, &error)) << c.name;
        EXPECT_NE(error.find(path.string()), std::string::npos) << c.name << ": " << error;
    }
    std::string error;
    // For the missing file only a non-empty error is checked, and for a folder only the failure.
    EXPECT_FALSE(readInformationList(folder / "missing.plist", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(readInformationList(folder.path(), &error)) << "a folder is no list";
}

}  // namespace
}  // namespace quillaro::platform
