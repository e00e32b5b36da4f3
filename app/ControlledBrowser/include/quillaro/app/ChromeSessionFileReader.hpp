#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillaro::app {

// Reads the tabs of a profile's last browsing session from Chrome's session files, so that the
// controller can open them itself once its interception is in place instead of letting Chrome
// restore them before it is attached.
//
// A session file ("Default/Sessions/Session_<time>") is Chrome's command log: "SNSS", a 32-bit
// version, then records of a 16-bit little-endian size followed by that many bytes (a one-byte
// command id, then the command's payload). The commands read here:
//   0  tab's window          (window id, tab id)
//   2  tab's index in window (tab id, index)
//   6  tab navigation        (a pickle: payload size, tab id, navigation index, URL string, ...)
//   7  selected navigation   (tab id, index)
//   16 tab closed            (tab id, ...)
//   17 window closed         (window id, ...)
// Every other command is skipped. The file is untrusted: every read is bounds-checked, the file
// and the number of tabs are capped, and a truncated or malformed record ends the reading with
// what was read before it.
//
// Stateless; safe on every thread. Nothing here writes to the profile.
class ChromeSessionFileReader {
  public:
    // Files larger than this are not read (Chrome's own stay far below it).
    static constexpr std::size_t kMaxFileSize = std::size_t{32} << 20;
    // At most this many tabs are returned.
    static constexpr std::size_t kMaxTabs = 200;

    // The selected address of every open tab of the session log `bytes`, by window in the order
    // the windows first appear and by index within a window; only "http" and "https" addresses.
    // Empty for anything that is not a session log.
    static std::vector<std::string> openTabURLs(std::string_view bytes);

    // `openTabURLs` of the newest "Session_*" file (by the time in its name) in the profile's
    // "Default/Sessions" folder. A missing folder, a link or anything unreadable gives nothing.
    static std::vector<std::string> lastSessionTabURLs(const std::filesystem::path& profileFolder);
};

}  // namespace quillaro::app
