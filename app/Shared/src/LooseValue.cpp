/*
 * Reads loosely typed values without throwing. Each reader takes a pointer, where null means an
 * absent key as valueForKey returns it, or a reference that forwards to the pointer form. When the
 * kind does not match, the reader returns the caller's fallback. Booleans count as the numbers 1
 * and 0 throughout, so number, integer and truth readers agree on them.
 */
#include "quillaro/app/LooseValue.hpp"

#include <cmath>
#include <limits>

namespace quillaro::app {

// Returns null both for a value that is not an object and for a missing key, so the result can go
// straight into the OrDefault readers.
const LooseValue* valueForKey(const LooseValue& dictionary, std::string_view key) {
    if (!dictionary.is_object()) return nullptr;
    auto found = dictionary.find(key);
    if (found == dictionary.end()) return nullptr;
    // The pointer refers into `dictionary`, so it is only usable while that value is alive and
    // unchanged.
    return &*found;
}

std::string stringOrDefault(const LooseValue* value, std::string_view fallback) {
    // Only strings pass; a number is not turned into text and yields the fallback.
    if (value != nullptr && value->is_string()) return value->get<std::string>();
    return std::string(fallback);
}

std::string stringOrDefault(const LooseValue& value, std::string_view fallback) {
    return stringOrDefault(&value, fallback);
}

bool isNumber(const LooseValue* value) {
    // Booleans count as numbers here, matching how numberOrDefault converts them.
    return value != nullptr && (value->is_number() || value->is_boolean());
}

double numberOrDefault(const LooseValue* value, double fallback) {
    if (value == nullptr) return fallback;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number()) return value->get<double>();
    return fallback;
}

double numberOrDefault(const LooseValue& value, double fallback) {
    return numberOrDefault(&value, fallback);
}

std::int64_t integerOrDefault(const LooseValue* value, std::int64_t fallback) {
    if (value == nullptr) return fallback;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_integer()) {
        // Unsigned integers above the int64 maximum clamp to it, so 2^64 - 1 reads as
        // 9223372036854775807 instead of wrapping to -1.
        if (value->is_number_unsigned()) {
            auto unsignedValue = value->get<std::uint64_t>();
            constexpr auto largest =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            return unsignedValue > largest ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(unsignedValue);
        }
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN takes the fallback, and the
        // infinities clamp at the checks below.
        double number = std::trunc(value->get<double>());
        if (std::isnan(number)) return fallback;
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (number >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
        if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(number);
    }
    // Strings, null, objects and arrays all take the fallback.
    return fallback;
}

std::int64_t integerOrDefault(const LooseValue& value, std::int64_t fallback) {
    return integerOrDefault(&value, fallback);
}

bool truthOrDefault(const LooseValue* value, bool fallback) {
    // Goes through numberOrDefault, so the string "true" yields the fallback and 0.5 yields true.
    return numberOrDefault(value, fallback ? 1.0 : 0.0) != 0.0;
}

bool truthOrDefault(const LooseValue& value, bool fallback) {
    return truthOrDefault(&value, fallback);
}

bool isDictionary(const LooseValue* value) { return value != nullptr && value->is_object(); }
bool isDictionary(const LooseValue& value) { return value.is_object(); }
bool isArray(const LooseValue* value) { return value != nullptr && value->is_array(); }
bool isArray(const LooseValue& value) { return value.is_array(); }

// Only the exact text of one of the two website-mode constants passes; any other string, or a
// non-string, yields the fallback.
std::string normalizeWebsiteMode(const LooseValue* value, std::string_view fallback) {
    if (value != nullptr && value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (text == kWebsiteModeAllowlist || text == kWebsiteModeBlocklist) return text;
    }
    return std::string(fallback);
}

std::string normalizeWebsiteMode(const LooseValue& value, std::string_view fallback) {
    return normalizeWebsiteMode(&value, fallback);
}

}  // namespace quillaro::app
