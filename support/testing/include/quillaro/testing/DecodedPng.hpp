#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <string>

namespace quillaro::testing {

// Test images: a PNG made of one colour, and a decoded PNG.

// A decoded PNG: its size and the colour (0xRRGGBBAA) of its centre and top-left corner; width 0
// when the bytes are not a PNG image. Tests that include this link GdkPixbuf.
struct DecodedPng {
    int width = 0;
    int height = 0;
    std::uint32_t centre = 0;
    std::uint32_t corner = 0;
};

// A PNG image of one colour (0xRRGGBBAA), `width` by `height`.
inline std::string pngBytes(int width, int height, std::uint32_t rgba) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(image, rgba);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr);
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(image);
    return bytes;
}

inline DecodedPng decodePng(const std::string& bytes) {
    DecodedPng decoded;
    if (bytes.empty()) return decoded;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
        decoded.width = gdk_pixbuf_get_width(image);
        decoded.height = gdk_pixbuf_get_height(image);
        const int channels = gdk_pixbuf_get_n_channels(image);
        const int stride = gdk_pixbuf_get_rowstride(image);
        const guchar* pixels = gdk_pixbuf_read_pixels(image);
        auto at = [&](int x, int y) {
            const guchar* p = pixels + y * stride + x * channels;
            const std::uint32_t alpha = channels == 4 ? p[3] : 0xFF;
            return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                   std::uint32_t{p[2]} << 8 | alpha;
        };
        decoded.centre = at(decoded.width / 2, decoded.height / 2);
        decoded.corner = at(0, 0);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return decoded;
}

}  // namespace quillaro::testing
