#include "quillaro/platform/BundleIconSource.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "quillaro/platform/BundleInfo.hpp"
#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::platform {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kIcnsMagic = "icns";
// Images larger than this many pixels a side are not decoded.
constexpr int kMaximumSide = 4096;

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, ObjectUnref>;

bool isPng(std::string_view bytes) {
    return bytes.substr(0, kPngSignature.size()) == kPngSignature;
}

// The image's size from its header, read with libpng before anything is decoded, so an image
// that claims a huge size is refused before GdkPixbuf allocates room for it.
bool hasAcceptableSize(std::string_view bytes) {
    png_image header{};
    header.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&header, bytes.data(), bytes.size())) return false;
    const bool acceptable = header.width > 0 && header.height > 0 && header.width <= kMaximumSide &&
                            header.height <= kMaximumSide;
    png_image_free(&header);
    return acceptable;
}

// The loader reports decoded rows as updated areas; a truncated image closes without an error
// but leaves its last rows unreported.
void recordRowsDecoded(GdkPixbufLoader*, int, int y, int, int height, gpointer rowsDecoded) {
    int& rows = *static_cast<int*>(rowsDecoded);
    rows = std::max(rows, y + height);
}

// The PNG image decoded with GdkPixbuf's PNG loader (no other format is accepted); nothing
// when it is broken or incomplete.
Pixbuf decodePng(std::string_view bytes) {
    if (!isPng(bytes) || !hasAcceptableSize(bytes)) return nullptr;
    GError* error = nullptr;
    std::unique_ptr<GdkPixbufLoader, ObjectUnref> loader(
        gdk_pixbuf_loader_new_with_type("png", &error));
    if (!loader) {
        if (error != nullptr) g_error_free(error);
        return nullptr;
    }
    int rowsDecoded = 0;
    g_signal_connect(loader.get(), "area-updated", G_CALLBACK(recordRowsDecoded), &rowsDecoded);
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    if (error != nullptr) g_clear_error(&error);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    if (error != nullptr) g_clear_error(&error);
    if (!written || !closed) return nullptr;
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (image == nullptr || rowsDecoded < gdk_pixbuf_get_height(image)) return nullptr;
    return Pixbuf(GDK_PIXBUF(g_object_ref(image)));
}

// One image of an icns container.
struct IcnsImage {
    std::string_view data;
    int side = 0;  // from the entry's type; 0 when the type is not one of the known PNG kinds
};

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Pixel sides of the icns entry types that hold PNG (or JPEG 2000) images.
int sideOfIcnsType(std::string_view type) {
    static constexpr std::array<std::pair<std::string_view, int>, 11> kSides{{
        {"icp4", 16},
        {"icp5", 32},
        {"icp6", 64},
        {"ic07", 128},
        {"ic08", 256},
        {"ic09", 512},
        {"ic10", 1024},
        {"ic11", 32},
        {"ic12", 64},
        {"ic13", 256},
        {"ic14", 512},
    }};
    for (const auto& [name, side] : kSides) {
        if (name == type) return side;
    }
    return 0;
}

// The PNG images of an icns container: a header ("icns", total length) and entries of a
// four-character type, a length that includes the eight header bytes, and the data.
std::vector<IcnsImage> pngImagesOfIcns(std::string_view bytes) {
    std::vector<IcnsImage> images;
    if (bytes.size() < 8 || bytes.substr(0, 4) != kIcnsMagic) return images;
    const std::size_t total = std::min<std::size_t>(bigEndian32(bytes, 4), bytes.size());
    for (std::size_t at = 8; at + 8 <= total;) {
        const std::size_t length = bigEndian32(bytes, at + 4);
        if (length < 8 || length > total - at) break;
        std::string_view data = bytes.substr(at + 8, length - 8);
        if (isPng(data)) images.push_back({data, sideOfIcnsType(bytes.substr(at, 4))});
        at += length;
    }
    return images;
}

// The icns image nearest `pixels` that decodes: entries of a known size first, nearest first
// (the larger of two equally near, which scales down more cleanly); the rest by decoded size.
Pixbuf decodeNearestIcnsImage(std::string_view bytes, int pixels) {
    auto images = pngImagesOfIcns(bytes);
    auto distance = [pixels](int side) { return std::abs(side - pixels); };
    std::stable_sort(images.begin(), images.end(), [&](const IcnsImage& a, const IcnsImage& b) {
        if ((a.side == 0) != (b.side == 0)) return a.side != 0;
        if (distance(a.side) != distance(b.side)) return distance(a.side) < distance(b.side);
        return a.side > b.side;
    });
    Pixbuf best;
    int bestSide = 0;
    for (const auto& image : images) {
        if (best && image.side != 0) break;  // a known-size image already decoded
        Pixbuf decoded = decodePng(image.data);
        if (!decoded) continue;
        const int side =
            std::max(gdk_pixbuf_get_width(decoded.get()), gdk_pixbuf_get_height(decoded.get()));
        if (!best || distance(side) < distance(bestSide) ||
            (distance(side) == distance(bestSide) && side > bestSide)) {
            best = std::move(decoded);
            bestSide = side;
        }
    }
    return best;
}

// The image scaled to fit a `pixels` square, centred on a transparent background.
Pixbuf fitInSquare(GdkPixbuf* image, int pixels) {
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    if (width <= 0 || height <= 0) return nullptr;
    const double scale =
        std::min(static_cast<double>(pixels) / width, static_cast<double>(pixels) / height);
    const int scaledWidth = std::clamp(static_cast<int>(width * scale + 0.5), 1, pixels);
    const int scaledHeight = std::clamp(static_cast<int>(height * scale + 0.5), 1, pixels);
    Pixbuf withAlpha(gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0));
    if (!withAlpha) return nullptr;
    Pixbuf scaled(
        gdk_pixbuf_scale_simple(withAlpha.get(), scaledWidth, scaledHeight, GDK_INTERP_HYPER));
    if (!scaled) return nullptr;
    if (scaledWidth == pixels && scaledHeight == pixels) return scaled;
    Pixbuf square(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, pixels, pixels));
    if (!square) return nullptr;
    gdk_pixbuf_fill(square.get(), 0x00000000);
    gdk_pixbuf_copy_area(scaled.get(), 0, 0, scaledWidth, scaledHeight, square.get(),
                         (pixels - scaledWidth) / 2, (pixels - scaledHeight) / 2);
    return square;
}

std::string encodePng(GdkPixbuf* image) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", &error, nullptr)) {
        if (error != nullptr) g_error_free(error);
        g_free(buffer);
        return {};
    }
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

// The resource file names tried for an icon name.
std::vector<std::string> iconFileNames(const std::string& name) {
    std::vector<std::string> names{name};
    if (std::filesystem::path(name).extension().empty()) {
        names.push_back(name + ".icns");
        names.push_back(name + ".png");
    }
    return names;
}

}  // namespace

std::string BundleIconSource::pngIconFromImageBytes(std::string_view bytes, int pixels) {
    if (pixels <= 0 || pixels > kMaximumSide) return {};
    Pixbuf image = isPng(bytes) ? decodePng(bytes) : decodeNearestIcnsImage(bytes, pixels);
    if (!image) return {};
    Pixbuf fitted = fitInSquare(image.get(), pixels);
    return fitted ? encodePng(fitted.get()) : std::string();
}

std::string BundleIconSource::pngIconForApplication(const std::filesystem::path& bundle,
                                                    int pixels) {
    auto info = readBundleInfoDictionary(bundle);
    if (!info) return {};
    auto iconFile = info->find("CFBundleIconFile");
    if (iconFile == info->end() || !iconFile->is_string()) return {};
    const std::string name = *iconFile;
    // One file name inside the resource folder, never a path out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return {};
    }
    const auto resources = bundle / "Contents" / "Resources";
    for (const auto& candidate : iconFileNames(name)) {
        auto read = support::readFileWithoutFollowing(resources / candidate, kMaximumIconBytes);
        if (read.status == support::SafeReadStatus::notFound) continue;
        if (read.status != support::SafeReadStatus::ok) return {};
        return pngIconFromImageBytes(read.bytes, pixels);
    }
    return {};
}

}  // namespace quillaro::platform
