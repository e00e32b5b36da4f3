#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quillaro/platform/ApplicationIconSource.hpp"

namespace quillaro::platform {

// The icon of an application bundle, taken from the bundle itself: the file that Info.plist
// names under "CFBundleIconFile" in "Contents/Resources" (the name as given, else with ".icns",
// else with ".png" appended when it has no extension). The file may be a PNG image, or an icns
// container holding PNG images, of which the one nearest the asked size is used. The image is
// scaled with GdkPixbuf to fit the square (keeping its proportions, centred on a transparent
// background) and encoded as PNG. Any other format, a broken or incomplete image, one over 4096
// pixels a side (checked from its header with libpng before decoding), a name that leaves the
// resource folder, a symbolic link or a file over the size limit gives no icon.
//
// Stateless; thread-safe.
class BundleIconSource final : public ApplicationIconSource {
  public:
    std::string pngIconForApplication(const std::filesystem::path& bundle, int pixels) override;

    // The same for icon bytes already read (a PNG image or an icns container).
    static std::string pngIconFromImageBytes(std::string_view bytes, int pixels);

    // Largest icon file read.
    static constexpr std::size_t kMaximumIconBytes = 32 * 1024 * 1024;
};

}  // namespace quillaro::platform
