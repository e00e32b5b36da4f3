/*
 * Finds a named icon in icon themes laid out like the freedesktop ones and returns it as PNG bytes
 * for a square of a given size. fromEnvironment takes the base folders from the XDG data variables
 * and the theme name from GTK settings files. pngIconNamed searches the theme chain (the chosen
 * theme, its Inherits parents depth first, then the fallback), trying each theme's size folders
 * nearest first, and then loose images in the base folders. Parsed themes are cached under mutex_
 * and reloaded when their index or theme-folder stamps change. Size folders are rechecked at most
 * once per folderCheckInterval_.
 */
#include "quillaro/platform/IconThemeIconSource.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <glib.h>
#include <librsvg/rsvg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "quillaro/platform/BundleIconSource.hpp"

namespace quillaro::platform {

namespace fs = std::filesystem;

namespace {

// Largest index.theme or settings.ini read.
constexpr std::size_t kMaximumKeyFileBytes = 1024 * 1024;
// Largest square rendered.
constexpr int kMaximumPixels = 1024;
// Limits on what one theme may list, so a damaged or hostile theme costs little.
constexpr std::size_t kMaximumThemeFolders = 2048;
// Caps how many sub-folder names subFolderNames keeps from one listing.
constexpr std::size_t kMaximumFolderEntries = 1024;
// Folders of icons with more entries than this are not listed; their files are looked up one by
// one.
constexpr std::size_t kMaximumListedEntries = 50000;
// Caps how many themes themeChain collects, counting parents and the fallback.
constexpr std::size_t kMaximumThemesSearched = 32;
// Largest icon folder size taken from an index.
constexpr int kMaximumFolderSize = 65536;
// Also bounds index folder paths, at four times this length, since those may hold several
// components such as "48x48/apps".
constexpr std::size_t kMaximumNameLength = 255;

// The content of a regular file of at most `maxBytes`, opened following symbolic links and
// without blocking on a FIFO; nothing for anything else.
std::optional<std::string> readRegularFile(const fs::path& path, std::size_t maxBytes) {
    // O_NONBLOCK keeps the open from hanging on a FIFO. O_NOCTTY keeps a terminal device from
    // becoming the controlling terminal. The fstat check below then refuses anything that is not a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> content;
    // A file already larger than maxBytes when opened is refused without reading any of it.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
        static_cast<std::size_t>(info.st_size) <= maxBytes) {
        std::string bytes;
        bytes.resize(static_cast<std::size_t>(info.st_size));
        std::size_t filled = 0;
        bool failed = false;
        // Read up to one byte past the size seen, so a file that grew beyond the limit is caught.
        for (;;) {
            if (filled == bytes.size()) {
                if (bytes.size() > maxBytes) break;
                // The buffer grows in 64 KiB steps but never past maxBytes + 1. For example, with
                // a 1 MiB limit and a size of 100 seen at open, a file that keeps growing fills
                // the buffer to 1 MiB + 1, the loop stops, and the check below yields nothing. An
                // empty file still gets one read, which returns 0.
                bytes.resize(std::min(bytes.size() + 64 * 1024, maxBytes + 1));
            }
            const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        // A read error, or more bytes than the limit, yields nothing rather than a truncated file.
        if (!failed && filled <= maxBytes) {
            bytes.resize(filled);
            content = std::move(bytes);
        }
    }
    ::close(fd);
    return content;
}

bool isRegularFile(const fs::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One path component a theme or icon may be called by.
bool isPlainName(std::string_view name) {
    // Any name containing "..", such as "a..b", is refused along with ".." itself. Together with
    // the ban on '/', this keeps a name to one component inside its folder.
    return !name.empty() && name.size() <= kMaximumNameLength && name != "." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// A folder named in index.theme: a relative path without "." or ".." components.
bool isPlainRelativeFolder(std::string_view folder) {
    if (folder.empty() || folder.size() > 4 * kMaximumNameLength || folder.front() == '/' ||
        folder.find('\0') != std::string_view::npos) {
        return false;
    }
    // Iterating a path yields its components, so "48x48/./apps" or "a/../b" is refused.
    for (const auto& part : fs::path(folder)) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

std::string lowerCased(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// `text` without the spaces and tabs around it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The non-empty trimmed items of a list such as "a, b,c".
std::vector<std::string> splitList(std::string_view text, char separator) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // The `<=` lets a trailing separator or empty text reach a final empty item, which is dropped.
    // For example, "a, b,,c," gives {"a", "b", "c"}.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = trimmed(text.substr(start, end - start));
        if (!item.empty()) items.emplace_back(item);
        start = end + 1;
    }
    return items;
}

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Reading through readRegularFile first bounds the size and refuses FIFOs and devices. The result
// is null for a missing, oversized or unparseable file.
KeyFile loadKeyFile(const fs::path& path) {
    auto bytes = readRegularFile(path, kMaximumKeyFileBytes);
    if (!bytes) return nullptr;
    KeyFile file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_data(file.get(), bytes->data(), bytes->size(), G_KEY_FILE_NONE,
                                   &error)) {
        if (error != nullptr) g_error_free(error);
        return nullptr;
    }
    return file;
}

// Nothing when the group or key is missing. The returned text is copied out before the GLib string
// is freed.
std::optional<std::string> keyFileString(GKeyFile* file, const char* group, const char* key) {
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(file, group, key, &error);
    if (value == nullptr) {
        if (error != nullptr) g_error_free(error);
        return std::nullopt;
    }
    std::string text(value);
    g_free(value);
    return text;
}

std::optional<int> keyFileInteger(GKeyFile* file, const char* group, const char* key) {
    GError* error = nullptr;
    // Failure is judged by the error rather than the value, because 0 is a valid integer here.
    const gint value = g_key_file_get_integer(file, group, key, &error);
    if (error != nullptr) {
        g_error_free(error);
        return std::nullopt;
    }
    return value;
}

// --- SVG -------------------------------------------------------------------------------------

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    // This is cairo's PNG stream callback. The closure is the std::string that collects the
    // output, and appending never fails.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

bool hasVisiblePixel(cairo_surface_t* surface) {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        // Rows are addressed by stride, which may exceed width * 4.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x) {
            // A surface that is fully transparent counts as no icon, so the search moves on to the
            // next candidate.
            if ((row[x] >> 24) != 0) return true;  // ARGB32: alpha in the top byte
        }
    }
    return false;
}

// The SVG document rendered to fit a `pixels` square (its own aspect ratio kept), as PNG. The
// handle has no base location, so the document cannot load other files; nothing when it does not
// parse or render, or draws nothing visible.
std::string pngFromSvg(std::string_view bytes, int pixels) {
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()),
                                                   bytes.size(), &error);
    if (handle == nullptr) {
        if (error != nullptr) g_error_free(error);
        return {};
    }
    std::string png;
    // Cairo returns an error surface rather than null on failure. It is checked here and destroyed
    // below either way.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels);
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_t* context = cairo_create(surface);
        const RsvgRectangle viewport{0, 0, static_cast<double>(pixels),
                                     static_cast<double>(pixels)};
        const bool rendered = rsvg_handle_render_document(handle, context, &viewport, &error) &&
                              cairo_status(context) == CAIRO_STATUS_SUCCESS;
        if (error != nullptr) g_clear_error(&error);
        cairo_destroy(context);
        cairo_surface_flush(surface);
        // png stays empty when rendering failed or nothing is visible. It is cleared when writing
        // fails partway, so a partial PNG is never returned.
        if (rendered && hasVisiblePixel(surface) &&
            cairo_surface_write_to_png_stream(surface, appendToString, &png) !=
                CAIRO_STATUS_SUCCESS) {
            png.clear();
        }
    }
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    return png;
}

enum class ImageKind { png, svg };

std::string pngIconFromFile(const fs::path& path, ImageKind kind, int pixels) {
    if (kind == ImageKind::png) {
        // PNG files are decoded and scaled to `pixels` by BundleIconSource. SVGs are rendered at
        // that size.
        auto bytes = readRegularFile(path, IconThemeIconSource::kMaximumPngBytes);
        return bytes ? BundleIconSource::pngIconFromImageBytes(*bytes, pixels) : std::string();
    }
    auto bytes = readRegularFile(path, IconThemeIconSource::kMaximumSvgBytes);
    return bytes ? pngFromSvg(*bytes, pixels) : std::string();
}

// The order matters: in each location, a .png is tried before an .svg of the same name.
constexpr std::pair<const char*, ImageKind> kExtensions[] = {{".png", ImageKind::png},
                                                             {".svg", ImageKind::svg}};

// --- Theme folders ---------------------------------------------------------------------------

enum class SizeType { fixed, scalable, threshold };

// The defaults for threshold and scale apply when the index does not give those keys.
struct SizeFolder {
    std::string folder;  // relative to the theme folder, e.g. "48x48/apps"
    SizeType type = SizeType::threshold;
    int size = 0;
    int minSize = 0;
    int maxSize = 0;
    int threshold = 2;
    int scale = 1;

    // How far the folder's images are from `pixels` (0: they fit).
    int distanceTo(int pixels) const {
        switch (type) {
            case SizeType::fixed:
                // For example, Size 48 with Scale 2 asked for 64 pixels gives |96 - 64| = 32.
                return std::abs(size * scale - pixels);
            case SizeType::scalable:
                if (pixels < minSize * scale) return minSize * scale - pixels;
                if (pixels > maxSize * scale) return pixels - maxSize * scale;
                return 0;
            case SizeType::threshold:
                // For example, Size 48 with Threshold 2 fits any request from 46 to 50 pixels. A
                // request for 40 gives 46 - 40 = 6.
                if (pixels < (size - threshold) * scale) return (size - threshold) * scale - pixels;
                if (pixels > (size + threshold) * scale) return pixels - (size + threshold) * scale;
                return 0;
        }
        return 0;
    }
};

// The folder described by group `folder` of an index.theme; nothing without a usable Size.
std::optional<SizeFolder> sizeFolderFromIndex(GKeyFile* index, const std::string& folder) {
    const char* group = folder.c_str();
    SizeFolder result;
    result.folder = folder;
    // Sizes are kept in a range where the distances cannot overflow.
    auto size = keyFileInteger(index, group, "Size");
    // Folders with a missing, zero, negative or oversized Size are dropped from the theme.
    if (!size || *size <= 0 || *size > kMaximumFolderSize) return std::nullopt;
    auto sizeValue = [&](const char* key, int fallback) {
        return std::clamp(keyFileInteger(index, group, key).value_or(fallback), 0,
                          kMaximumFolderSize);
    };
    result.size = *size;
    // MinSize and MaxSize default to Size. With every value at most 65536 and Scale at most 16,
    // (size + threshold) * scale stays below 2^21.
    result.minSize = sizeValue("MinSize", *size);
    result.maxSize = sizeValue("MaxSize", *size);
    result.threshold = sizeValue("Threshold", 2);
    result.scale = std::clamp(keyFileInteger(index, group, "Scale").value_or(1), 1, 16);
    // Any Type other than Fixed or Scalable, including a missing one, is treated as Threshold.
    const std::string type = keyFileString(index, group, "Type").value_or("Threshold");
    if (type == "Fixed") {
        result.type = SizeType::fixed;
    } else if (type == "Scalable") {
        result.type = SizeType::scalable;
    } else {
        result.type = SizeType::threshold;
    }
    return result;
}

// The size of a folder named like "48x48", "48x48@2" or "scalable", for themes without an index.
std::optional<SizeFolder> sizeFolderFromName(const std::string& name) {
    SizeFolder result;
    if (name == "scalable") {
        result.type = SizeType::scalable;
        // With no index, a "scalable" folder is taken to serve anything from 8 to 512 pixels.
        result.size = 128;
        result.minSize = 8;
        result.maxSize = 512;
        return result;
    }
    int width = 0;
    int height = 0;
    int scale = 1;
    char tail = 0;
    // %c catches text after the scale, so read == 4 means trailing characters, as in "48x48@2x".
    // Without "@", read is 2.
    const int read = std::sscanf(name.c_str(), "%dx%d@%d%c", &width, &height, &scale, &tail);
    if (read < 2 || read == 4 || width <= 0 || width != height || width > 4096 || scale <= 0 ||
        scale > 16) {
        return std::nullopt;
    }
    // Exactly "<n>x<n>" or "<n>x<n>@<s>".
    const std::string canonical = std::to_string(width) + "x" + std::to_string(height) +
                                  (read == 3 ? "@" + std::to_string(scale) : "");
    // The rebuilt name refuses forms sscanf accepts loosely. "048x048", "+48x48" and "48x48junk"
    // all differ from their canonical text.
    if (canonical != name) return std::nullopt;
    result.type = SizeType::threshold;
    result.size = width;
    result.minSize = width;
    result.maxSize = width;
    result.scale = scale;
    return result;
}

// The names of the sub-folders of `folder` (at most kMaximumFolderEntries, sorted).
std::vector<std::string> subFolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // An error while opening or advancing ends the listing quietly, keeping the names found so
    // far.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        // The cap counts kept directories, not entries. Since sorting comes after, which names
        // survive a cap depends on directory order.
        if (names.size() >= kMaximumFolderEntries) break;
        const std::string name = entries->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (isDirectory(entries->path())) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names of all entries of `folder`; nothing when it cannot be read whole or holds more than
// kMaximumListedEntries.
std::optional<std::unordered_set<std::string>> entryNames(const fs::path& folder) {
    std::unordered_set<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        // Returning nothing rather than a partial set matters. Location::mayHold treats nothing as
        // "may hold anything", whereas a partial set would hide files that exist.
        if (names.size() >= kMaximumListedEntries) return std::nullopt;
        names.insert(entries->path().filename().string());
    }
    if (error) return std::nullopt;
    return names;
}

// What a theme's cached form depends on: the theme folder and its index.theme in every base
// folder (existence, inode, modification time).
struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t seconds = 0;
    long nanoseconds = 0;

    // Paths that are missing all compare equal, since every field stays at its default.
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const fs::path& path) {
    struct stat info {};
    Stamp stamp;
    if (::stat(path.c_str(), &info) != 0) return stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.seconds = info.st_mtim.tv_sec;
    stamp.nanoseconds = info.st_mtim.tv_nsec;
    return stamp;
}

std::vector<Stamp> stampsOfTheme(const std::vector<fs::path>& baseFolders,
                                 const std::string& name) {
    std::vector<Stamp> stamps;
    // Two stamps per base folder in base order, so the vectors compare element by element.
    stamps.reserve(baseFolders.size() * 2);
    for (const auto& base : baseFolders) {
        stamps.push_back(stampOf(base / name));
        stamps.push_back(stampOf(base / name / "index.theme"));
    }
    return stamps;
}

}  // namespace

// One icon theme as found under the base folders.
struct IconThemeIconSource::Theme {
    std::string name;
    std::vector<std::string> parents;  // "Inherits", in order
    struct Location {
        fs::path path;
        Stamp stamp;
        // The names of the entries in the folder; nothing when it holds too many to keep.
        std::optional<std::unordered_set<std::string>> names;

        // A location with no listing answers yes, so the file is then checked with stat.
        bool mayHold(const std::string& file) const { return !names || names->count(file) != 0; }
    };
    struct Folder {
        SizeFolder size;
        std::vector<Location> locations;  // the copies of the folder that exist, base order
    };
    std::vector<Folder> folders;  // index order
    std::vector<Stamp> stamps;    // of the theme folders and index files

    // Whether every folder listed is as it was when the theme was read.
    bool foldersUnchanged() const {
        // Only locations found at load are checked. A size folder created later is picked up only
        // when the theme's own stamps change and the theme is reloaded.
        for (const auto& folder : folders) {
            for (const auto& location : folder.locations) {
                // A folder's modification time changes when an icon file is added to it or removed
                // from it, so this catches a cached name set that has gone stale.
                if (stampOf(location.path) != location.stamp) return false;
            }
        }
        return true;
    }
};

namespace {

using Theme = IconThemeIconSource::Theme;

// Builds a Theme from the first index.theme found in base order. Without one, the folders are
// inferred from directory names across all base folders. Each folder records the copies that exist
// in every base folder.
std::shared_ptr<const Theme> loadTheme(const std::vector<fs::path>& baseFolders,
                                       const std::string& name) {
    auto theme = std::make_shared<Theme>();
    theme->name = name;
    // The stamps are taken before anything is read. A change made during the load then shows up as
    // a mismatch on the next lookup and forces a reload.
    theme->stamps = stampsOfTheme(baseFolders, name);

    std::vector<SizeFolder> sizes;
    KeyFile index;
    for (const auto& base : baseFolders) {
        // Only the first index found is parsed. Theme copies in later base folders contribute
        // their folders but not their keys.
        index = loadKeyFile(base / name / "index.theme");
        if (index) break;
    }
    if (index) {
        constexpr const char* kGroup = "Icon Theme";
        for (const auto& parent :
             splitList(keyFileString(index.get(), kGroup, "Inherits").value_or(""), ',')) {
            // Parent names that are not plain names are dropped here, before themeChain ever sees
            // them.
            if (isPlainName(parent)) theme->parents.push_back(parent);
        }
        std::set<std::string> seen;
        // ScaledDirectories entries follow Directories in the search order. The seen set keeps a
        // folder listed in both from being added twice.
        for (const char* key : {"Directories", "ScaledDirectories"}) {
            for (const auto& folder :
                 splitList(keyFileString(index.get(), kGroup, key).value_or(""), ',')) {
                if (sizes.size() >= kMaximumThemeFolders) break;
                if (!isPlainRelativeFolder(folder) || !seen.insert(folder).second) continue;
                if (auto size = sizeFolderFromIndex(index.get(), folder)) sizes.push_back(*size);
            }
        }
    } else {
        // No index: the size folders on disk ("48x48/apps", "scalable/apps", ...).
        std::set<std::string> seen;
        for (const auto& base : baseFolders) {
            for (const auto& sizeName : subFolderNames(base / name)) {
                auto size = sizeFolderFromName(sizeName);
                if (!size) continue;
                // Each context folder, such as "apps", becomes one size folder, for example
                // "48x48/apps".
                for (const auto& context : subFolderNames(base / name / sizeName)) {
                    if (sizes.size() >= kMaximumThemeFolders) break;
                    SizeFolder folder = *size;
                    // Folders are merged across base folders by relative name, so the first one
                    // found keeps its size.
                    folder.folder = sizeName + "/" + context;
                    if (seen.insert(folder.folder).second) sizes.push_back(folder);
                }
            }
        }
    }

    for (auto& size : sizes) {
        Theme::Folder folder{std::move(size), {}};
        for (const auto& base : baseFolders) {
            fs::path location = base / name / folder.size.folder;
            // Only copies that exist are recorded, and a folder with no copy at all is dropped
            // below.
            if (!isDirectory(location)) continue;
            Stamp stamp = stampOf(location);
            folder.locations.push_back({std::move(location), stamp, {}});
            // The listing is taken after the stamp, so a change in between shows as a stale stamp
            // and leads to a reload.
            folder.locations.back().names = entryNames(folder.locations.back().path);
        }
        if (!folder.locations.empty()) theme->folders.push_back(std::move(folder));
    }
    return theme;
}

// The theme's folders in the order they are searched for a `pixels` icon: those that fit first,
// in index order; then by distance, the larger of two equally near first.
std::vector<const Theme::Folder*> foldersBySuitability(const Theme& theme, int pixels) {
    std::vector<const Theme::Folder*> order;
    order.reserve(theme.folders.size());
    for (const auto& folder : theme.folders) order.push_back(&folder);
    // stable_sort keeps index order among equals. For example, asked for 32 pixels, fixed folders
    // of 48 and 16 both lie 16 away, so 48 comes first. Two folders that both fit keep their index
    // order.
    std::stable_sort(order.begin(), order.end(), [pixels](const auto* a, const auto* b) {
        const int distanceA = a->size.distanceTo(pixels);
        const int distanceB = b->size.distanceTo(pixels);
        if (distanceA != distanceB) return distanceA < distanceB;
        if (distanceA == 0) return false;
        return a->size.size * a->size.scale > b->size.size * b->size.scale;
    });
    return order;
}

// The icon `name` from the first of the theme's images that decodes.
std::string iconFromTheme(const Theme& theme, const std::string& name, int pixels) {
    // The first image that decodes wins. A file that fails to decode lets the search go on to the
    // next candidate.
    for (const auto* folder : foldersBySuitability(theme, pixels)) {
        for (const auto& location : folder->locations) {
            for (const auto& [extension, kind] : kExtensions) {
                const std::string file = name + extension;
                // The listing lets most misses skip a stat call.
                if (!location.mayHold(file)) continue;
                const fs::path path = location.path / file;
                if (!isRegularFile(path)) continue;
                std::string png = pngIconFromFile(path, kind, pixels);
                if (!png.empty()) return png;
            }
        }
    }
    return {};
}

std::string iconFromAbsolutePath(const std::string& icon, int pixels) {
    // Paths with a ".." component are refused. The extension is compared case-insensitively, so
    // "/opt/app/Logo.PNG" loads as a PNG.
    if (icon.size() > 4096 || icon.find('\0') != std::string::npos) return {};
    const fs::path path(icon);
    for (const auto& part : path) {
        if (part == "..") return {};
    }
    const std::string extension = lowerCased(path.extension().string());
    for (const auto& [known, kind] : kExtensions) {
        if (extension == known) return pngIconFromFile(path, kind, pixels);
    }
    return {};
}

std::string environmentValue(const char* name) {
    // An unset variable reads as empty text.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void addAbsolute(std::vector<fs::path>& paths, const fs::path& path) {
    if (!path.is_absolute()) return;
    // Relative paths are dropped. Normalising makes "/usr//share/./icons" and "/usr/share/icons"
    // count as one entry.
    fs::path normal = path.lexically_normal();
    if (std::find(paths.begin(), paths.end(), normal) == paths.end()) paths.push_back(normal);
}

}  // namespace

IconThemeIconSource::IconThemeIconSource(std::vector<fs::path> baseFolders, std::string themeName,
                                         std::chrono::milliseconds folderCheckInterval)
    : baseFolders_(std::move(baseFolders)),
      themeName_(std::move(themeName)),
      folderCheckInterval_(folderCheckInterval) {}

IconThemeIconSource::~IconThemeIconSource() = default;

// The cached theme is reused only while its index and theme-folder stamps still match. Its size
// folders are re-stamped only once folderCheckInterval_ has passed since the last check. Otherwise
// the theme is reloaded and replaces the cache entry, while callers holding the old pointer keep
// the old copy.
std::shared_ptr<const IconThemeIconSource::Theme> IconThemeIconSource::theme(
    const std::string& name) {
    // Called with mutex_ held.
    const auto now = std::chrono::steady_clock::now();
    auto cached = themes_.find(name);
    if (cached != themes_.end() &&
        cached->second.theme->stamps == stampsOfTheme(baseFolders_, name)) {
        if (now - cached->second.foldersChecked < folderCheckInterval_) {
            return cached->second.theme;
        }
        if (cached->second.theme->foldersUnchanged()) {
            cached->second.foldersChecked = now;
            return cached->second.theme;
        }
    }
    auto loaded = loadTheme(baseFolders_, name);
    // The reload also restarts the folder-check interval.
    themes_[name] = CachedTheme{loaded, now};
    return loaded;
}

std::vector<std::shared_ptr<const IconThemeIconSource::Theme>> IconThemeIconSource::themeChain() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const Theme>> chain;
    std::set<std::string> visited;
    // Depth first: a theme, then each of its parents with their own parents.
    auto visit = [&](auto& self, const std::string& name, int depth) -> void {
        if (depth > kMaximumInheritanceDepth || chain.size() >= kMaximumThemesSearched ||
            !isPlainName(name) || !visited.insert(name).second) {
            return;
        }
        auto found = theme(name);
        chain.push_back(found);
        for (const auto& parent : found->parents) self(self, parent, depth + 1);
    };
    if (!themeName_.empty()) visit(visit, themeName_, 0);
    // The fallback is added last, unless the chain already reached it or is full.
    visit(visit, kFallbackThemeName, 0);
    return chain;
}

std::string IconThemeIconSource::pngIconNamed(const std::string& icon, int pixels) {
    // Sizes from 1 to kMaximumPixels are accepted.
    if (pixels <= 0 || pixels > kMaximumPixels) return {};
    // Key files keep the spaces that end a value; no icon name or path ends with one.
    std::string name(trimmed(icon));
    // An absolute path is loaded directly. Themes and base folders are not searched.
    if (!name.empty() && name.front() == '/') return iconFromAbsolutePath(name, pixels);
    // Desktop entries often name a theme icon with its file extension.
    for (const char* extension : {".png", ".svg", ".xpm"}) {
        // The size check keeps a bare ".png" from becoming empty. For example, "viewer.png"
        // becomes "viewer". A stripped ".xpm" name is still searched only as .png and .svg.
        if (endsWith(name, extension) && name.size() > 4) {
            name.resize(name.size() - 4);
            break;
        }
    }
    // This also refuses a name that ended up empty.
    if (!isPlainName(name)) return {};

    // The mutex is held only while the chain is built. The search runs on the shared pointers, so
    // a concurrent reload does not disturb it.
    for (const auto& theme : themeChain()) {
        std::string png = iconFromTheme(*theme, name, pixels);
        if (!png.empty()) return png;
    }
    // Loose images directly inside a base folder (such as /usr/share/pixmaps).
    for (const auto& base : baseFolders_) {
        for (const auto& [extension, kind] : kExtensions) {
            const fs::path path = base / (name + extension);
            if (!isRegularFile(path)) continue;
            std::string png = pngIconFromFile(path, kind, pixels);
            if (!png.empty()) return png;
        }
    }
    return {};
}

std::vector<fs::path> IconThemeIconSource::baseFoldersFor(std::string_view xdgDataHome,
                                                          std::string_view xdgDataDirs,
                                                          std::string_view home) {
    std::vector<fs::path> folders;
    const fs::path homeFolder(home);
    const bool hasHome = !home.empty() && homeFolder.is_absolute();
    const fs::path dataHome(xdgDataHome);
    // A relative or empty XDG_DATA_HOME is ignored, and the folder under $HOME/.local/share is
    // used instead.
    if (!xdgDataHome.empty() && dataHome.is_absolute()) {
        addAbsolute(folders, dataHome / "icons");
    } else if (hasHome) {
        addAbsolute(folders, homeFolder / ".local" / "share" / "icons");
    }
    if (hasHome) addAbsolute(folders, homeFolder / ".icons");
    auto dataDirs = splitList(xdgDataDirs, ':');
    // An empty XDG_DATA_DIRS falls back to the usual two system data folders.
    if (dataDirs.empty()) dataDirs = {"/usr/local/share", "/usr/share"};
    for (const auto& dataDir : dataDirs) addAbsolute(folders, fs::path(dataDir) / "icons");
    // Added last, so loose images there are tried after those in the icon folders.
    addAbsolute(folders, "/usr/share/pixmaps");
    return folders;
}

std::vector<fs::path> IconThemeIconSource::gtkSettingsFilesFor(std::string_view xdgConfigHome,
                                                               std::string_view xdgConfigDirs,
                                                               std::string_view home) {
    std::vector<fs::path> files;
    fs::path configHome(xdgConfigHome);
    if (xdgConfigHome.empty() || !configHome.is_absolute()) {
        // Without HOME the path stays empty, and the check below then skips the user's settings
        // files.
        configHome = home.empty() ? fs::path() : fs::path(home) / ".config";
    }
    if (configHome.is_absolute()) {
        addAbsolute(files, configHome / "gtk-3.0" / "settings.ini");
        addAbsolute(files, configHome / "gtk-4.0" / "settings.ini");
    }
    auto configDirs = splitList(xdgConfigDirs, ':');
    // Only gtk-3.0 settings are looked up in the system config folders.
    if (configDirs.empty()) configDirs = {"/etc/xdg"};
    for (const auto& configDir : configDirs) {
        addAbsolute(files, fs::path(configDir) / "gtk-3.0" / "settings.ini");
    }
    return files;
}

std::string IconThemeIconSource::themeNameFromSettings(const std::vector<fs::path>& settingsFiles) {
    // Files are tried in the order given, user files first. The first one that names a plain theme
    // wins.
    for (const auto& file : settingsFiles) {
        KeyFile settings = loadKeyFile(file);
        if (!settings) continue;
        auto name = keyFileString(settings.get(), "Settings", "gtk-icon-theme-name");
        if (!name) continue;
        const std::string theme(trimmed(*name));  // key files keep the spaces ending a value
        if (isPlainName(theme)) return theme;
    }
    // The default name is used when no file gives a usable name.
    return kDefaultThemeName;
}

std::unique_ptr<IconThemeIconSource> IconThemeIconSource::fromEnvironment() {
    const std::string home = environmentValue("HOME");
    auto baseFolders =
        baseFoldersFor(environmentValue("XDG_DATA_HOME"), environmentValue("XDG_DATA_DIRS"), home);
    auto themeName = themeNameFromSettings(gtkSettingsFilesFor(
        environmentValue("XDG_CONFIG_HOME"), environmentValue("XDG_CONFIG_DIRS"), home));
    return std::make_unique<IconThemeIconSource>(std::move(baseFolders), std::move(themeName));
}

}  // namespace quillaro::platform
