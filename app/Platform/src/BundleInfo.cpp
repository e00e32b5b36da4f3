/*
 * Converts property-list data into nlohmann::json. propertyListFromBytes parses bytes with
 * libplist, and jsonOf walks the tree recursively, mapping dictionaries, arrays, strings,
 * booleans, unsigned integers and reals, and turning every other node type into null.
 * readBundleInfoDictionary reads a bundle's Contents/Info.plist with a size cap and without
 * following links, and keeps it only when the top level is a dictionary. bundlePathOfExecutable
 * finds the enclosing .app folder from an executable path.
 */
#include "quillaro/platform/BundleInfo.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::platform {
namespace {

// Deeper nesting reads as null, so a hostile list cannot exhaust the stack.
constexpr int kMaximumDepth = 64;

// Frees the whole parsed tree when the owning unique_ptr goes out of scope.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

nlohmann::json jsonOf(plist_t node, int depth) {
    // Past depth 64 only that subtree becomes null; the rest of the list still converts.
    if (node == nullptr || depth > kMaximumDepth) return nullptr;
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            nlohmann::json dictionary = nlohmann::json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            // If no iterator can be made, the dictionary converts as an empty object.
            if (iterator == nullptr) return dictionary;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, &key, &value);
                // A null key marks the end of the entries. libplist allocates each key and the
                // iterator, and they are released here with free.
                if (key == nullptr) break;
                // Assignment means a repeated key keeps its last value.
                dictionary[std::string(key)] = jsonOf(value, depth + 1);
                std::free(key);
            }
            std::free(iterator);
            return dictionary;
        }
        case PLIST_ARRAY: {
            nlohmann::json array = nlohmann::json::array();
            const std::uint32_t size = plist_array_get_size(node);
            for (std::uint32_t index = 0; index < size; ++index) {
                array.push_back(jsonOf(plist_array_get_item(node, index), depth + 1));
            }
            return array;
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            // A string node without text becomes null rather than an empty string.
            if (text == nullptr) return nullptr;
            nlohmann::json value = std::string(text);
            std::free(text);
            return value;
        }
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // Integers are read as unsigned 64-bit values.
            return value;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        // Dates, data and any other node types become null.
        default:
            return nullptr;
    }
}

}  // namespace

std::optional<nlohmann::json> propertyListFromBytes(std::string_view bytes) {
    // libplist takes a 32-bit length, so larger input is refused rather than truncated, and empty
    // input is refused too.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // Unparseable bytes give nullopt, which is distinct from a list that parses to null.
    if (root == nullptr) return std::nullopt;
    std::unique_ptr<void, PlistDeleter> owner(root);
    return jsonOf(root, 0);
}

std::optional<nlohmann::json> readBundleInfoDictionary(const std::filesystem::path& bundle) {
    auto read = support::readFileWithoutFollowing(bundle / "Contents" / "Info.plist",
                                                  kMaximumPropertyListBytes);
    if (read.status != support::SafeReadStatus::ok) return std::nullopt;
    auto list = propertyListFromBytes(read.bytes);
    // Roots that are arrays or scalars are refused.
    if (!list || !list->is_object()) return std::nullopt;
    return list;
}

std::optional<std::filesystem::path> bundlePathOfExecutable(
    const std::filesystem::path& executable) {
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    const auto bundle = contents.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    std::string extension = bundle.extension().string();
    // The extension is lowered first, so "Foo.APP" is accepted. A bundle with nothing before the
    // extension is refused.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".app" || bundle.stem().empty()) return std::nullopt;
    return bundle;
}

}  // namespace quillaro::platform
