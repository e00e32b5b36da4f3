/*
 * Reads an information property list from memory or from a file and turns it into loose JSON,
 * whose root must be a dictionary. Both entry points refuse input over one mebibyte, and
 * readInformationList checks the file size before reading and then hands the bytes to
 * parseInformationList. looseValueOf walks the libplist tree recursively, up to a depth of 64. It
 * drops any node kind with no JSON counterpart, and dates become ISO 8601 text at whole-second
 * precision.
 */
#include "quillaro/platform/InformationList.hpp"

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

#include "quillaro/support/Iso8601.hpp"

namespace quillaro::platform {
namespace {

// Upper bound, in bytes, applied both to a file's reported size and to the bytes handed to the
// parser.
constexpr std::uintmax_t kMaximumListBytes = 1024 * 1024;

// Seconds between the Unix epoch and the property-list epoch (2001-01-01T00:00:00Z).
constexpr std::int64_t kPropertyListEpochOffset = 978307200;

// Deleter that lets OwnedPlist release a parsed tree on every return path of parseInformationList.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using OwnedPlist = std::unique_ptr<void, PlistFree>;

// A null error pointer means the caller does not want the message, so it is dropped.
void setError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// The loose value of one node; nothing for the kinds that have none (data, keys, unknown).
std::optional<nlohmann::json> looseValueOf(plist_t node, int depth) {
    // Property lists nest shallowly; a deeper one is hostile and is cut off.
    if (node == nullptr || depth > 64) return std::nullopt;
    // Each case reads the node's value with the matching libplist getter; a getter that fails
    // leaves the zero-initialised default in place.
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return nlohmann::json(value != 0);
        }
        // libplist holds every integer as an unsigned 64-bit value.
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // Negative integers are stored in two's complement.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                // Values above the int64 maximum wrap to negative, e.g. 0xFFFFFFFFFFFFFFFF becomes
                // -1.
                return nlohmann::json(static_cast<std::int64_t>(value));
            }
            return nlohmann::json(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return nlohmann::json(value);
        }
        case PLIST_STRING: {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            // A null string from the getter becomes an empty JSON string; the returned buffer is
            // released with free.
            nlohmann::json text = value != nullptr ? std::string(value) : std::string();
            std::free(value);
            return text;
        }
        // The date is seconds since the property-list epoch; the microseconds are read but
        // dropped.
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // Example: seconds = 0 gives Unix time 978307200, which is the property-list epoch
            // itself.
            support::Instant instant{std::chrono::seconds(kPropertyListEpochOffset + seconds)};
            return nlohmann::json(support::formatISO8601Seconds(instant));
        }
        case PLIST_ARRAY: {
            nlohmann::json array = nlohmann::json::array();
            const std::uint32_t count = plist_array_get_size(node);
            for (std::uint32_t index = 0; index < count; ++index) {
                // Elements without a loose value are skipped, so the JSON array can be shorter
                // than the plist array and later indices shift down.
                if (auto element = looseValueOf(plist_array_get_item(node, index), depth + 1)) {
                    array.push_back(std::move(*element));
                }
            }
            return array;
        }
        case PLIST_DICT: {
            nlohmann::json dictionary = nlohmann::json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            // If no iterator could be made, the result is an empty object rather than nothing.
            if (iterator == nullptr) return dictionary;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, &key, &value);
                // A null key marks the end of the dictionary.
                if (key == nullptr) break;
                std::string name(key);
                std::free(key);
                // A key whose value has no loose value, such as data, is left out of the object.
                if (auto element = looseValueOf(value, depth + 1)) {
                    dictionary[name] = std::move(*element);
                }
            }
            std::free(iterator);
            return dictionary;
        }
        default:
            // Data, key, unknown and other node kinds.
            return std::nullopt;
    }
}

}  // namespace

// Returns the root dictionary as a JSON object, or nothing with a message in error; empty input is
// refused here.
std::optional<InformationDictionary> parseInformationList(const std::string& bytes,
                                                          std::string* error) {
    if (bytes.empty() || bytes.size() > kMaximumListBytes) {
        setError(error, "The information list is empty or too large.");
        return std::nullopt;
    }
    plist_t root = nullptr;
    // The cast cannot truncate because the size was capped at one mebibyte above; a parse failure
    // leaves root null.
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // Ownership is taken before the checks, so the tree is freed on both early returns and after
    // conversion.
    OwnedPlist owned(root);
    if (root == nullptr) {
        setError(error, "The information list is not a property list.");
        return std::nullopt;
    }
    // Only a dictionary root is accepted, so a successful result is always a JSON object.
    if (plist_get_node_type(root) != PLIST_DICT) {
        setError(error, "The information list is not a dictionary.");
        return std::nullopt;
    }
    return looseValueOf(root, 0);
}

// Same result as parseInformationList, with every message prefixed by the path.
std::optional<InformationDictionary> readInformationList(const std::filesystem::path& path,
                                                         std::string* error) {
    std::error_code failure;
    const auto size = std::filesystem::file_size(path, failure);
    // The size is checked before opening, so an oversized file is never read; an empty file passes
    // here and is refused by the parser.
    if (failure || size > kMaximumListBytes) {
        setError(error, "The information list " + path.string() + " could not be read.");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof, which is expected; only other stream failures are reported.
    if (!in.good() && !in.eof()) {
        setError(error, "The information list " + path.string() + " could not be read.");
        return std::nullopt;
    }
    std::string reason;
    auto dictionary = parseInformationList(bytes, &reason);
    if (!dictionary) {
        // The parser's own reason is appended after the path.
        setError(error, "The information list " + path.string() + " could not be read: " + reason);
    }
    return dictionary;
}

}  // namespace quillaro::platform
