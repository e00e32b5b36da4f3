/*
 * Builds test inputs on disk from JSON values. plistOf turns a JSON tree into a libplist tree, and
 * plistBytes writes that tree as XML or binary bytes. writeFile and makeBundle then store those
 * bytes as Contents/Info.plist under a bundle folder, creating any missing parent folders.
 * icnsBytes builds an icon container from typed entries, using the big-endian length fields that
 * bigEndian produces. PNG creation and decoding come from the shared testing helpers and are
 * re-exported here, so the scan tests need only this namespace.
 */
#pragma once

// Application bundles, property lists and images made by the tests themselves.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quillaro/testing/DecodedPng.hpp"

namespace quillaro::scantest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each child is converted first and then handed to its parent dictionary or array, which takes it
// over. Only the returned root needs freeing, as plistBytes does.
inline plist_t plistOf(const Json& value) {
    if (value.is_object()) {
        plist_t dictionary = plist_new_dict();
        for (const auto& [key, item] : value.items()) {
            plist_dict_set_item(dictionary, key.c_str(), plistOf(item));
        }
        return dictionary;
    }
    if (value.is_array()) {
        plist_t array = plist_new_array();
        for (const auto& item : value) plist_array_append_item(array, plistOf(item));
        return array;
    }
    if (value.is_string()) return plist_new_string(value.get<std::string>().c_str());
    if (value.is_boolean()) return plist_new_bool(value.get<bool>() ? 1 : 0);
    // Floats are tested before the general number case, so 2.5 becomes a real while 3 falls
    // through to an unsigned integer.
    if (value.is_number_float()) return plist_new_real(value.get<double>());
    if (value.is_number()) return plist_new_uint(value.get<std::uint64_t>());
    // JSON null maps to an empty data value, which lets the info tests round-trip a data entry as
    // null.
    return plist_new_data("", 0);  // null stands for a data value
}

enum class PlistFormat { xml, binary };

// libplist allocates the output buffer. It is copied into a string of the given length, so zero
// bytes in the binary format survive, and then freed along with the tree.
inline std::string plistBytes(const Json& value, PlistFormat format) {
    plist_t root = plistOf(value);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (format == PlistFormat::xml) {
        plist_to_xml(root, &bytes, &length);
    } else {
        plist_to_bin(root, &bytes, &length);
    }
    std::string result(bytes, length);
    std::free(bytes);
    plist_free(root);
    return result;
}

// Truncates any existing file, so one path can be rewritten from case to case. A failed write
// throws instead of leaving a partial file unnoticed.
inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A bundle folder with Contents/Info.plist holding `info`.
inline fs::path makeBundle(const fs::path& bundle, const Json& info,
                           PlistFormat format = PlistFormat::xml) {
    writeFile(bundle / "Contents" / "Info.plist", plistBytes(info, format));
    return bundle;
}

using testing::pngBytes;

// Four bytes, most significant first: 0x00000108 gives 00 00 01 08.
inline std::string bigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// An icns container of (type, data) entries.
inline std::string icnsBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Each entry is its four-character type, then a length that counts the 8-byte header plus the
    // data, then the data. A 100-byte PNG under ic07 takes 108 bytes.
    std::string body;
    for (const auto& [type, data] : entries) {
        body += type + bigEndian(static_cast<std::uint32_t>(data.size() + 8)) + data;
    }
    // The file's own length also counts its header, so two 108-byte entries give 216 + 8 = 224.
    return "icns" + bigEndian(static_cast<std::uint32_t>(body.size() + 8)) + body;
}

using DecodedImage = testing::DecodedPng;
using testing::decodePng;

}  // namespace quillaro::scantest
