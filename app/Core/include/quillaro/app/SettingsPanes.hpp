#pragma once

#include <string>
#include <vector>

#include "quillaro/platform/UrlOpener.hpp"

namespace quillaro::app {

// The System Settings addresses of the App Management pane, tried in order.
std::vector<std::string> appManagementSettingsAddresses();

// The System Settings addresses of the Notifications pane, tried in order; the first names the
// application by `bundleIdentifier` ("at.vorn.quillaro" when empty), percent-encoded for a query.
std::vector<std::string> notificationSettingsAddresses(const std::string& bundleIdentifier);

// `text` with every byte outside the characters allowed in a URL query (letters, digits,
// "-._~!$&'()*+,;=:@/?") written as "%XX".
std::string percentEncodedForQuery(const std::string& text);

// Asks `opener` to open each address in order and stops at the first that opens; true when one
// did. An address that does not form a URL (empty, or with spaces or control characters) is
// skipped. Blocking: the application calls it on the main queue.
bool openFirstSettingsAddress(platform::UrlOpener& opener,
                              const std::vector<std::string>& addresses);

}  // namespace quillaro::app
