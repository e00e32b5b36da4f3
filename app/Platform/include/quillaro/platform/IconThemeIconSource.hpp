#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillaro/platform/DesktopIconSource.hpp"

namespace quillaro::platform {

// The icons of desktop applications, looked up in the freedesktop icon themes installed under a
// list of base folders (usually $XDG_DATA_HOME/icons, ~/.icons, each $XDG_DATA_DIRS/icons and
// /usr/share/pixmaps, in that order; see baseFoldersFor).
//
// A theme icon name is looked up in the current theme, then in the themes it inherits from
// ("Inherits" of its index.theme, depth first, each theme once, at most kMaximumInheritanceDepth
// levels), then in "hicolor", and last as a loose file directly inside a base folder. Within a
// theme, the folders listed under "Directories" (and "ScaledDirectories") in index.theme are
// ranked by how near their size (Size, Type Fixed/Scalable/Threshold, MinSize, MaxSize,
// Threshold, Scale) is to the asked size: the folders that fit first, in index order, then the
// others nearest first, the larger of two equally near first. A theme without index.theme is
// searched in the size folders found on disk ("64x64/apps", "scalable/apps", ...).
// In each folder "<name>.png" and "<name>.svg" are tried (XPM is not supported). When the best
// image cannot be decoded, the next best is used.
//
// Spaces and tabs around the given value are ignored. An icon given as an absolute path is read
// directly (".png" or ".svg" only, no ".." component). A name holding '/' (other than an
// absolute path), "..", a NUL or nothing is refused. A name ending in ".png", ".svg" or ".xpm"
// is looked up without that extension, as desktop environments do.
//
// PNG images are scaled to fit the square keeping their proportions, centred on a transparent
// background (BundleIconSource::pngIconFromImageBytes). SVG images are rendered with librsvg at
// the asked size; they are loaded without a base location, so they cannot pull in other files
// (only embedded "data:" images are drawn). Files are opened following symbolic links (themes
// are made of links) but must be regular files of at most kMaximumPngBytes / kMaximumSvgBytes.
//
// The themes are read once per instance (index and the names in each icon folder) and read
// again when a theme folder or its index.theme changes (checked on every call), or when one of
// their icon folders changes (checked at most once per folder check interval, so a burst of
// calls costs one look at every folder). Thread-safe: the cache is guarded by a mutex, images
// are read and decoded outside it.
class IconThemeIconSource final : public DesktopIconSource {
  public:
    // `baseFolders` in search order; `themeName` the current icon theme (empty: "hicolor" only);
    // `folderCheckInterval` how long the names read from an icon folder are trusted before the
    // folder is looked at again (zero: on every call).
    IconThemeIconSource(std::vector<std::filesystem::path> baseFolders, std::string themeName,
                        std::chrono::milliseconds folderCheckInterval = kFolderCheckInterval);
    ~IconThemeIconSource() override;
    IconThemeIconSource(const IconThemeIconSource&) = delete;
    IconThemeIconSource& operator=(const IconThemeIconSource&) = delete;

    std::string pngIconNamed(const std::string& icon, int pixels) override;

    // The base folders for the given environment values (an empty value counts as unset):
    // $XDG_DATA_HOME/icons (default $HOME/.local/share/icons), $HOME/.icons, each
    // $XDG_DATA_DIRS/icons (default /usr/local/share:/usr/share), then /usr/share/pixmaps.
    // Relative entries are ignored, as are folders that need $HOME when it is empty.
    static std::vector<std::filesystem::path> baseFoldersFor(std::string_view xdgDataHome,
                                                             std::string_view xdgDataDirs,
                                                             std::string_view home);

    // The GTK settings files that may name the icon theme, most important first:
    // gtk-3.0/settings.ini and gtk-4.0/settings.ini in $XDG_CONFIG_HOME (default $HOME/.config),
    // then gtk-3.0/settings.ini in each $XDG_CONFIG_DIRS (default /etc/xdg).
    static std::vector<std::filesystem::path> gtkSettingsFilesFor(std::string_view xdgConfigHome,
                                                                  std::string_view xdgConfigDirs,
                                                                  std::string_view home);

    // The "gtk-icon-theme-name" of the [Settings] group of the first of `settingsFiles` that sets
    // a usable one (read with GKeyFile); else kDefaultThemeName.
    static std::string themeNameFromSettings(
        const std::vector<std::filesystem::path>& settingsFiles);

    // The source for this process's environment (XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CONFIG_HOME,
    // XDG_CONFIG_DIRS, HOME) and the user's GTK icon theme.
    static std::unique_ptr<IconThemeIconSource> fromEnvironment();

    static constexpr std::chrono::milliseconds kFolderCheckInterval{5000};
    static constexpr const char* kDefaultThemeName = "Adwaita";
    static constexpr const char* kFallbackThemeName = "hicolor";
    static constexpr int kMaximumInheritanceDepth = 8;
    static constexpr std::size_t kMaximumPngBytes = 32 * 1024 * 1024;
    static constexpr std::size_t kMaximumSvgBytes = 4 * 1024 * 1024;

    struct Theme;

  private:
    std::vector<std::shared_ptr<const Theme>> themeChain();
    std::shared_ptr<const Theme> theme(const std::string& name);

    struct CachedTheme {
        std::shared_ptr<const Theme> theme;
        std::chrono::steady_clock::time_point foldersChecked;
    };

    const std::vector<std::filesystem::path> baseFolders_;
    const std::string themeName_;
    const std::chrono::milliseconds folderCheckInterval_;
    std::mutex mutex_;
    std::map<std::string, CachedTheme> themes_;
};

}  // namespace quillaro::platform
