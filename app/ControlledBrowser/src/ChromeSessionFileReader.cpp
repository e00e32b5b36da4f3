/*
 * Recovers the URLs of the tabs that were open in the newest Chrome session file of a profile.
 * lastSessionTabURLs picks the newest "Session_<digits>" file and passes its bytes to openTabURLs.
 * openTabURLs walks the length-prefixed records, updating one Tab per tab id. Tabs dropped by
 * close records are removed. It then picks one navigation per tab, keeps only http(s) addresses
 * and orders them by window, then by position in the window.
 */
#include "quillaro/app/ChromeSessionFileReader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::app {
namespace {

// Only these first four bytes are compared. The version bytes after them are skipped, not checked.
constexpr std::string_view kMagic = "SNSS";
constexpr std::size_t kHeaderSize = 8;  // magic and version

// Only these command ids are acted on. A record with any other id is passed over by its size.
constexpr std::uint8_t kSetTabWindow = 0;
constexpr std::uint8_t kSetTabIndexInWindow = 2;
constexpr std::uint8_t kUpdateTabNavigation = 6;
constexpr std::uint8_t kSetSelectedNavigationIndex = 7;
constexpr std::uint8_t kTabClosed = 16;
constexpr std::uint8_t kWindowClosed = 17;

// Bounds on what a hostile file can make us keep.
constexpr std::size_t kMaxTrackedTabs = 4096;
// Once a tab holds this many navigation indices, updates for new indices are ignored. Updates to
// indices it already holds still overwrite them.
constexpr std::size_t kMaxNavigationsPerTab = 64;

// Little-endian reads within one record's payload.
class PayloadReader {
  public:
    // The view is not copied, so the bytes must outlive the reader. A read that does not fit
    // returns nullopt and leaves the offset where it was.
    explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}

    std::optional<std::int32_t> int32() {
        // offset_ never passes bytes_.size(), so this subtraction cannot wrap.
        if (bytes_.size() - offset_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        // The bytes are assembled from the highest byte down. For example, 01 02 00 00 gives
        // 0x00000201, which is 513.
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(bytes_[offset_ + i]);
        }
        offset_ += 4;
        // A value with the top bit set comes out negative: FF FF FF FF gives -1.
        return static_cast<std::int32_t>(value);
    }

    // A pickled string: a 32-bit length, the bytes, padding to four bytes.
    std::optional<std::string_view> pickledString() {
        const std::optional<std::int32_t> length = int32();
        // A negative length can only come from a malformed record, so it is rejected.
        if (!length || *length < 0) return std::nullopt;
        const auto size = static_cast<std::size_t>(*length);
        if (size > bytes_.size() - offset_) return std::nullopt;
        const std::string_view text = bytes_.substr(offset_, size);
        // The length is rounded up to a multiple of four, so a length of 5 advances 8 bytes. The
        // min keeps the offset inside the payload when the trailing padding is missing.
        offset_ += std::min(bytes_.size() - offset_, (size + 3) & ~std::size_t{3});
        return text;
    }

  private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// window stays empty until a SetTabWindow record names it. index defaults to the largest int32, so
// a tab with no known index sorts after indexed tabs of its window. navigations is ordered by
// navigation index, so its last entry is the highest index. firstSeen is the sequence number of
// the record that first mentioned the tab.
struct Tab {
    std::optional<std::int32_t> window;
    std::int32_t index = std::numeric_limits<std::int32_t>::max();
    std::map<std::int32_t, std::string> navigations;
    std::optional<std::int32_t> selected;
    std::size_t firstSeen = 0;
};

// The scheme match ignores case. The address must have at least one character after the scheme.
bool isRestorableURL(std::string_view url) {
    const auto hasScheme = [url](std::string_view scheme) {
        if (url.size() <= scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            const char c = url[i];
            const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            if (lower != scheme[i]) return false;
        }
        return true;
    };
    if (!hasScheme("http://") && !hasScheme("https://")) return false;
    // Chrome stores addresses in their canonical, percent-encoded form: printable ASCII only.
    return std::all_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // This rejects space, control characters, DEL and every byte of 0x80 or above.
        return byte > 0x20 && byte < 0x7f;
    });
}

}  // namespace

std::vector<std::string> ChromeSessionFileReader::openTabURLs(std::string_view bytes) {
    // A file that is too short or has the wrong magic yields no URLs.
    if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return {};

    std::map<std::int32_t, Tab> tabs;
    std::map<std::int32_t, std::size_t> windowOrder;
    std::size_t sequence = 0;
    // The lambda returns the existing tab, or creates one stamped with the current record's
    // sequence number. Once kMaxTrackedTabs tabs are held, it returns nullptr, and records about
    // new ids are ignored.
    const auto tabFor = [&](std::int32_t id) -> Tab* {
        auto found = tabs.find(id);
        if (found != tabs.end()) return &found->second;
        if (tabs.size() >= kMaxTrackedTabs) return nullptr;
        Tab& tab = tabs[id];
        tab.firstSeen = sequence;
        return &tab;
    };

    std::size_t offset = kHeaderSize;
    // offset only advances by a size already checked against what remains, so it never passes
    // bytes.size().
    while (bytes.size() - offset >= 2) {
        // The little-endian 16-bit size counts the command byte plus the payload. For example,
        // bytes 05 00 give 5: one command byte and a four-byte payload.
        const std::size_t size =
            static_cast<unsigned char>(bytes[offset]) |
            (static_cast<std::size_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8);
        offset += 2;
        // A size of 0 cannot hold the command byte. Parsing stops here, but the tabs gathered so
        // far are still used.
        if (size == 0 || size > bytes.size() - offset) break;  // truncated or malformed
        const auto command = static_cast<std::uint8_t>(bytes[offset]);
        PayloadReader payload(bytes.substr(offset + 1, size - 1));
        offset += size;
        // The first record gets sequence 1. The sequence is what orders windows and tabs by first
        // appearance.
        ++sequence;

        switch (command) {
            case kSetTabWindow: {
                const auto window = payload.int32();
                const auto id = payload.int32();
                if (!window || !id) break;
                if (Tab* tab = tabFor(*id)) tab->window = *window;
                // try_emplace keeps the first appearance of each window. A window is recorded even
                // when its tab could not be tracked.
                windowOrder.try_emplace(*window, sequence);
                break;
            }
            case kSetTabIndexInWindow: {
                const auto id = payload.int32();
                const auto index = payload.int32();
                if (!id || !index) break;
                if (Tab* tab = tabFor(*id)) tab->index = *index;
                break;
            }
            case kUpdateTabNavigation: {
                // The pickle size is read only to step past it. Its value is not used.
                const auto pickleSize = payload.int32();
                const auto id = payload.int32();
                const auto index = payload.int32();
                const auto url = payload.pickledString();
                if (!pickleSize || !id || !index || !url) break;
                Tab* tab = tabFor(*id);
                if (!tab) break;
                if (tab->navigations.size() >= kMaxNavigationsPerTab &&
                    !tab->navigations.contains(*index)) {
                    break;
                }
                // A later update for the same navigation index replaces the earlier URL.
                tab->navigations[*index] = std::string(*url);
                break;
            }
            case kSetSelectedNavigationIndex: {
                const auto id = payload.int32();
                const auto index = payload.int32();
                if (!id || !index) break;
                if (Tab* tab = tabFor(*id)) tab->selected = *index;
                break;
            }
            case kTabClosed: {
                // A later record with the same id creates a fresh tab with a new firstSeen.
                if (const auto id = payload.int32()) tabs.erase(*id);
                break;
            }
            case kWindowClosed: {
                const auto window = payload.int32();
                if (!window) break;
                // Tabs with no window never compare equal to a window id, so this does not remove
                // them.
                std::erase_if(tabs,
                              [&](const auto& entry) { return entry.second.window == window; });
                break;
            }
            default:
                break;
        }
    }

    // Windows in the order they first appear (tabs of no known window last), then by index.
    struct Entry {
        std::size_t window;
        std::int32_t index;
        std::size_t firstSeen;
        const std::string* url;
    };
    std::vector<Entry> entries;
    for (const auto& [id, tab] : tabs) {
        if (tab.navigations.empty()) continue;
        auto chosen = tab.navigations.end();
        // The selected index is used only if a navigation with that index exists. Otherwise the
        // highest index is used. For example, with navigations {0, 1, 2} and selected 5, the URL
        // of index 2 is chosen.
        if (tab.selected) chosen = tab.navigations.find(*tab.selected);
        if (chosen == tab.navigations.end()) chosen = std::prev(tab.navigations.end());
        // A tab whose chosen URL is not restorable is dropped. No other navigation is tried in its
        // place.
        if (!isRestorableURL(chosen->second)) continue;
        std::size_t window = std::numeric_limits<std::size_t>::max();
        if (tab.window) {
            if (const auto found = windowOrder.find(*tab.window); found != windowOrder.end()) {
                window = found->second;
            }
        }
        entries.push_back(Entry{window, tab.index, tab.firstSeen, &chosen->second});
    }
    // url points into tabs. This stays valid because tabs is not changed after parsing.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.window != b.window) return a.window < b.window;
        if (a.index != b.index) return a.index < b.index;
        return a.firstSeen < b.firstSeen;
    });
    std::vector<std::string> urls;
    for (const Entry& entry : entries) {
        // At most kMaxTabs URLs are kept, taken in sort order.
        if (urls.size() >= kMaxTabs) break;
        urls.push_back(*entry.url);
    }
    return urls;
}

std::vector<std::string> ChromeSessionFileReader::lastSessionTabURLs(
    const std::filesystem::path& profileFolder) {
    const std::filesystem::path folder = profileFolder / "Default" / "Sessions";
    std::error_code error;
    // If the status cannot be read, this is false. The directory iteration below then fails on the
    // same folder and yields no URLs.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder, error))) return {};
    // The newest file by the time in its name: more digits, then the larger number.
    std::string newest;
    std::string newestTime;
    // Iteration stops at the first error. The best name found up to that point is still used.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        constexpr std::string_view prefix = "Session_";
        // A name qualifies only as "Session_" followed by one or more decimal digits.
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        const std::string time = name.substr(prefix.size());
        if (!std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // Comparing by length first makes this a numeric comparison. "100" beats "99" by having
        // three digits, and "124" beats "123" as a string of equal length.
        if (newest.empty() || time.size() > newestTime.size() ||
            (time.size() == newestTime.size() && time > newestTime)) {
            newest = name;
            newestTime = time;
        }
    }
    if (newest.empty()) return {};
    const support::SafeReadResult read =
        support::readFileWithoutFollowing(folder / newest, kMaxFileSize);
    // Any read status other than ok yields no URLs.
    if (read.status != support::SafeReadStatus::ok) return {};
    return openTabURLs(read.bytes);
}

}  // namespace quillaro::app
