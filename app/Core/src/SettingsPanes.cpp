/*
 * Produces ordered lists of System Settings addresses and opens the first one the platform opener
 * accepts. The notification address carries the percent-encoded bundle identifier, or a fixed
 * identifier when none is given.
 */
#include "quillaro/app/SettingsPanes.hpp"

#include <cctype>
#include <string_view>

namespace quillaro::app {
namespace {

constexpr const char* kDefaultBundleIdentifier = "at.vorn.quillaro";

// Rejects an empty address and any address holding a space, a control byte or DEL, so such text is
// never passed to the opener.
bool formsAddress(std::string_view address) {
    if (address.empty()) return false;
    for (char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> appManagementSettingsAddresses() {
    return {
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AppManagement",
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_"
        "AppManagement",
        "x-apple.systempreferences:com.apple.preference.security?Privacy",
    };
}

std::vector<std::string> notificationSettingsAddresses(const std::string& bundleIdentifier) {
    const std::string identifier =
        bundleIdentifier.empty() ? kDefaultBundleIdentifier : bundleIdentifier;
    return {
        "x-apple.systempreferences:com.apple.preference.notifications?id=" +
            percentEncodedForQuery(identifier),
        "x-apple.systempreferences:com.apple.Notifications-Settings.extension",
        "x-apple.systempreferences:com.apple.preference.notifications",
    };
}

std::string percentEncodedForQuery(const std::string& text) {
    static constexpr std::string_view kAllowedPunctuation = "-._~!$&'()*+,;=:@/?";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The byte < 0x80 guard limits isalnum to ASCII, so every byte of a multi-byte UTF-8
        // character is escaped: "é" becomes "%C3%A9" and a space becomes "%20".
        if ((byte < 0x80 && std::isalnum(byte) != 0) ||
            kAllowedPunctuation.find(c) != std::string_view::npos) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0f]);
        }
    }
    return encoded;
}

bool openFirstSettingsAddress(platform::UrlOpener& opener,
                              const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
        // Addresses are tried in list order and malformed ones are skipped; the first that opens
        // ends the search, and an empty list or no success gives false.
        if (!formsAddress(address)) continue;
        if (opener.openURL(address)) return true;
    }
    return false;
}

}  // namespace quillaro::app
