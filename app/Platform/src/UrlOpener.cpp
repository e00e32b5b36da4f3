#include "quillaro/platform/UrlOpener.hpp"

#include <cctype>

namespace quillaro::platform {

XdgUrlOpener::XdgUrlOpener(support::ToolRunner& runner, std::string xdgOpenPath,
                           std::string xdgMimePath)
    : runner_(runner), xdgOpenPath_(std::move(xdgOpenPath)), xdgMimePath_(std::move(xdgMimePath)) {}

std::string XdgUrlOpener::schemeOf(const std::string& address) {
    const auto colon = address.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t index = 0; index < colon; ++index) {
        const auto c = static_cast<unsigned char>(address[index]);
        const bool allowed =
            std::isalpha(c) != 0 ||
            (index > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.'));
        if (!allowed || c >= 0x80) return {};
        scheme.push_back(static_cast<char>(std::tolower(c)));
    }
    return scheme;
}

bool XdgUrlOpener::openURL(const std::string& address) {
    const std::string scheme = schemeOf(address);
    if (scheme.empty()) return false;
    // Ask the desktop for the handler first: without one, nothing opens.
    auto handler = runner_.run(xdgMimePath_, {"query", "default", "x-scheme-handler/" + scheme});
    if (!handler.launched || handler.exitStatus != 0) return false;
    bool named = false;
    for (char c : handler.output) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            named = true;
            break;
        }
    }
    if (!named) return false;
    auto opened = runner_.run(xdgOpenPath_, {address});
    return opened.launched && opened.exitStatus == 0;
}

}  // namespace quillaro::platform
