// Reading the last session's tabs from Chrome's session command log: which tabs and addresses
// are taken, in which order, and what a damaged or hostile file gives. (Files that a real
// Chromium writes are read in the controlled-browser lifecycle tests.)

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quillaro/app/ChromeSessionFileReader.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using Urls = std::vector<std::string>;

// Writes the value as four bytes, low byte first, whatever the host's byte order; a negative value
// goes out as its two's-complement bits, so -5 gives fb ff ff ff.
void appendInt32(std::string& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(bits >> shift));
}

// Pickles a string as its length and then its bytes, padded with zeros to a multiple of four:
// "title" takes 4 + 5 + 3 = 12 bytes.
void appendPickledString(std::string& out, const std::string& text) {
    appendInt32(out, static_cast<std::int32_t>(text.size()));
    out += text;
    // The outer modulo turns a padding of 4 into 0 when the size already is a multiple of four.
    out.append((4 - text.size() % 4) % 4, '\0');
}

// A session log built record by record, as Chrome writes it.
class SessionLog {
  public:
    // Every log starts with the magic and version 3, the same header that the "header only" case
    // expects to give no tabs.
    SessionLog() {
        bytes_ = "SNSS";
        appendInt32(bytes_, 3);
    }
    // Frames a record as a two-byte little-endian size, then the command byte, then the payload.
    // The size counts the command byte, so an 8-byte payload gives size 9. Only the size's two low
    // bytes are written, so it must stay below 0x10000.
    SessionLog& record(std::uint8_t command, const std::string& payload) {
        const std::size_t size = payload.size() + 1;
        bytes_.push_back(static_cast<char>(size & 0xff));
        bytes_.push_back(static_cast<char>(size >> 8));
        bytes_.push_back(static_cast<char>(command));
        bytes_ += payload;
        return *this;
    }
    // Two int32 values make the payload of the window, index, selection and closing commands
    // below; the closing commands pass 0 as the second value.
    SessionLog& pair(std::uint8_t command, std::int32_t first, std::int32_t second) {
        std::string payload;
        appendInt32(payload, first);
        appendInt32(payload, second);
        return record(command, payload);
    }
    SessionLog& window(std::int32_t window, std::int32_t tab) { return pair(0, window, tab); }
    SessionLog& index(std::int32_t tab, std::int32_t index) { return pair(2, tab, index); }
    SessionLog& selected(std::int32_t tab, std::int32_t index) { return pair(7, tab, index); }
    SessionLog& tabClosed(std::int32_t tab) { return pair(16, tab, 0); }
    SessionLog& windowClosed(std::int32_t window) { return pair(17, window, 0); }
    // An entry as Chrome pickles it: payload size, tab, index, URL, then the title and more.
    SessionLog& navigation(std::int32_t tab, std::int32_t index, const std::string& url) {
        // The pickle carries its own size as a leading int32, so the record reads size, tab,
        // index, URL, title. A 10-byte URL gives a pickle of 4 + 4 + (4 + 10 + 2) + 12 = 36 bytes.
        std::string pickle;
        appendInt32(pickle, tab);
        appendInt32(pickle, index);
        appendPickledString(pickle, url);
        appendPickledString(pickle, "title");
        std::string payload;
        appendInt32(payload, static_cast<std::int32_t>(pickle.size()));
        return record(6, payload + pickle);
    }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// Window 20 holds tab 2 at index 0 and tab 1 at index 1, so b's selected entry "two" comes before
// a; window 30's tab 3 follows with its only entry, although it has no selection. The expected
// list leaves out the newtab, data and file addresses, the tab with no entry, the closed tab and
// the tab of the closed window. Tab 10 has no window command and still comes last, its upper-case
// scheme accepted.
TEST(ChromeSessionFileReaderTest, OpenTabsInWindowAndTabOrderAtTheirSelectedEntries) {
    SessionLog log;
    log.record(9, std::string(8, '\0'))  // a command that is not read
        .window(20, 1)
        .index(1, 1)
        .navigation(1, 0, "https://a.example/")
        .selected(1, 0)
        .window(20, 2)
        .index(2, 0)
        .navigation(2, 0, "http://b.example/one")
        .navigation(2, 1, "http://b.example/two")
        .navigation(2, 2, "http://b.example/three")
        .selected(2, 1)
        .window(30, 3)
        .index(3, 0)
        .navigation(3, 4, "https://c.example/last")  // no selection
        .window(30, 4)
        .index(4, 1)
        .navigation(4, 0, "chrome://newtab/")
        .window(30, 5)
        .index(5, 2)
        .navigation(5, 0, "data:text/html,x")
        .window(30, 6)
        .index(6, 3)
        .navigation(6, 0, "file:///etc/passwd")
        .window(30, 7)
        .index(7, 4)  // a tab with no entry
        .window(20, 8)
        .index(8, 2)
        .navigation(8, 0, "https://closed.example/")
        .tabClosed(8)
        .window(40, 9)
        .navigation(9, 0, "https://closed-window.example/")
        .windowClosed(40)
        .navigation(10, 0, "HTTPS://no-window.example/");
    EXPECT_EQ(ChromeSessionFileReader::openTabURLs(log.bytes()),
              (Urls{"http://b.example/two", "https://a.example/", "https://c.example/last",
                    "HTTPS://no-window.example/"}));

    // A later selection replaces an earlier one; an entry updated in place keeps its index.
    log.selected(2, 2).navigation(1, 0, "https://a.example/updated");
    // Selecting index 2 of tab 2 moves it to "three", and the second navigation of tab 1 at index
    // 0 replaces the URL of its selected entry.
    EXPECT_EQ(ChromeSessionFileReader::openTabURLs(log.bytes()),
              (Urls{"http://b.example/three", "https://a.example/updated", "https://c.example/last",
                    "HTTPS://no-window.example/"}));
}

TEST(ChromeSessionFileReaderTest, DamagedOrHostileLogsGiveWhatWasReadBeforeTheDamage) {
    const std::string good = SessionLog().window(1, 1).navigation(1, 0, "https://kept/").bytes();
    std::string negativeLength = "SNSS";
    appendInt32(negativeLength, 3);
    {
        // Hand-built navigation payload: pickle size 100, tab 2, index 0, then a URL length of -5,
        // which no pickled string can have, followed by raw bytes; the case expects no tabs at
        // all.
        std::string payload;
        appendInt32(payload, 100);
        appendInt32(payload, 2);
        appendInt32(payload, 0);
        appendInt32(payload, -5);
        payload += "https://x/";
        negativeLength = SessionLog().record(6, payload).bytes();
    }
    std::string overlongURL;
    {
        std::string payload;
        appendInt32(payload, 100);
        appendInt32(payload, 2);
        appendInt32(payload, 0);
        // Same layout, but the URL length of 1000 is far beyond the 10 bytes that follow.
        appendInt32(payload, 1000);  // more than the record holds
        payload += "https://x/";
        overlongURL = SessionLog().record(6, payload).bytes();
    }
    struct Case {
        std::string name;
        std::string bytes;
        Urls expected;
    };
    // In "record running past the end" the size bytes claim 255 bytes while only three follow. In
    // the zero-size case, substr(8) drops the second log's header so that its navigation record
    // comes right after the zero size, and that record is expected to stay unread. In each damaged
    // case the URL read before the damage is kept.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"header only", "SNSS\3\0\0\0", {}},
        {"other magic", "SNSX" + good.substr(4), {}},
        {"record running past the end",
         good + std::string("\xff\x00\x06", 3) + "abc",
         {"https://kept/"}},
        {"zero-sized record ends the log",
         good + std::string("\0\0", 2) +
             SessionLog().navigation(2, 0, "https://after/").bytes().substr(8),
         {"https://kept/"}},
        {"a lone size byte at the end", good + "\x05", {"https://kept/"}},
        {"negative URL length", negativeLength, {}},
        {"URL longer than its record", overlongURL, {}},
        {"short payloads", SessionLog().record(0, "ab").record(2, "").record(7, "x").bytes(), {}},
        {"address with a control character",
         SessionLog().navigation(1, 0, "https://a/\nb").bytes(),
         {}},
        {"address with a byte above ASCII",
         SessionLog().navigation(1, 0, "https://\xc3\xa9/").bytes(),
         {}},
        {"scheme only", SessionLog().navigation(1, 0, "https://").bytes(), {}},
    };
    for (const Case& testCase : cases) {
        // The case's name goes into the failure message, telling which of the cases failed.
        EXPECT_EQ(ChromeSessionFileReader::openTabURLs(testCase.bytes), testCase.expected)
            << testCase.name;
    }

    // Many tabs: only the first `kMaxTabs` are opened.
    SessionLog many;
    // 1000 tabs in window 1, each at an index equal to its number, so the cap keeps tab 0 first.
    for (std::int32_t tab = 0; tab < 1000; ++tab) {
        many.window(1, tab).index(tab, tab).navigation(tab, 0, "https://t/" + std::to_string(tab));
    }
    const Urls opened = ChromeSessionFileReader::openTabURLs(many.bytes());
    ASSERT_EQ(opened.size(), ChromeSessionFileReader::kMaxTabs);
    EXPECT_EQ(opened.front(), "https://t/0");

    // Every cut and many random changes of a valid log are read without reading out of bounds.
    const std::string sample = SessionLog()
                                   .window(1, 1)
                                   .index(1, 0)
                                   .navigation(1, 0, "https://a/")
                                   .navigation(1, 1, "https://b/")
                                   .selected(1, 1)
                                   .window(1, 2)
                                   .tabClosed(2)
                                   .windowClosed(3)
                                   .bytes();
    // These calls check nothing but that reading finishes for every prefix, from the empty one
    // through those that split the header or a record; an out-of-bounds read would show only as a
    // crash or a sanitizer report.
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
        ChromeSessionFileReader::openTabURLs(std::string_view(sample).substr(0, cut));
    }
    // A fixed seed, so every run makes the same 2000 rounds of changes.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string mutated = sample;
        for (int change = 0; change < 4; ++change) {
            // Offsets start at 8 so the magic and version stay intact and the changed records are
            // actually parsed; each round changes four bytes.
            mutated[8 + random() % (mutated.size() - 8)] = static_cast<char>(random());
        }
        for (const std::string& url : ChromeSessionFileReader::openTabURLs(mutated)) {
            // Whatever a changed log gives must still be an http or https address.
            EXPECT_TRUE(url.starts_with("https://") || url.starts_with("http://")) << url;
        }
    }
}

TEST(ChromeSessionFileReaderTest, TheNewestSessionFileOfTheProfileIsRead) {
    testing::TemporaryDirectory profile;
    // A profile without a Default/Sessions folder gives an empty list, not a failure.
    EXPECT_TRUE(ChromeSessionFileReader::lastSessionTabURLs(profile.path()).empty())
        << "no Sessions folder";

    const auto file = [](const std::string& url) {
        return SessionLog().window(1, 1).navigation(1, 0, url).bytes();
    };
    profile.write("Default/Sessions/Session_13000000000000000", file("https://older/"));
    profile.write("Default/Sessions/Session_9000000000000000", file("https://shorter/"));
    profile.write("Default/Sessions/Session_13000000000000001", file("https://newest/"));
    profile.write("Default/Sessions/Tabs_13000000000000009", file("https://tabs/"));
    profile.write("Default/Sessions/Session_13x", file("https://not-a-time/"));
    // The number after "Session_" is compared by value: as text "9000000000000000" would sort
    // after "13…", yet "newest" wins. The Tabs_ file and the name whose suffix is not all digits
    // are passed over.
    EXPECT_EQ(ChromeSessionFileReader::lastSessionTabURLs(profile.path()), Urls{"https://newest/"});

    // A link standing for the newest file is not followed.
    const std::filesystem::path elsewhere = profile.write("elsewhere", file("https://link/"));
    std::filesystem::create_symlink(elsewhere,
                                    profile / "Default/Sessions/Session_13000000000000002");
    EXPECT_TRUE(ChromeSessionFileReader::lastSessionTabURLs(profile.path()).empty());

    // Nor is a linked Sessions folder.
    testing::TemporaryDirectory linked;
    std::filesystem::create_directories(linked / "Default");
    std::filesystem::create_symlink(profile / "Default/Sessions", linked / "Default/Sessions");
    EXPECT_TRUE(ChromeSessionFileReader::lastSessionTabURLs(linked.path()).empty());
}

}  // namespace
}  // namespace quillaro::app
