#pragma once

#include <filesystem>
#include <string>

namespace quillaro::platform {

// The workspace's icon of an application: a square PNG image of the bundle's icon. Safe to call
// from any thread; a call reads and decodes files and may take a few milliseconds.
class ApplicationIconSource {
  public:
    virtual ~ApplicationIconSource() = default;
    // The PNG bytes of the icon of the application bundle at `bundle`, `pixels` wide and high; the
    // empty string when no icon can be made.
    virtual std::string pngIconForApplication(const std::filesystem::path& bundle, int pixels) = 0;
};

}  // namespace quillaro::platform
