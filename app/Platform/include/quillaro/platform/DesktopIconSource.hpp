#pragma once

#include <string>

namespace quillaro::platform {

// The icon of an installed desktop application, found by the name its desktop entry gives under
// "Icon": either a theme icon name (looked up in the icon themes) or an absolute file path.
// Safe to call from any thread; a call reads and decodes files and may take a few milliseconds.
class DesktopIconSource {
  public:
    virtual ~DesktopIconSource() = default;
    // The PNG bytes of the icon named `icon`, `pixels` wide and high; the empty string when no
    // icon can be made (unknown name, unreadable or unsupported image).
    virtual std::string pngIconNamed(const std::string& icon, int pixels) = 0;
};

}  // namespace quillaro::platform
