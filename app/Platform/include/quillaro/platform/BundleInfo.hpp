#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quillaro::platform {

// Application bundles as the workspace sees them: a folder whose name ends in ".app" holding
// "Contents/Info.plist" (the bundle's property list), "Contents/MacOS/<executable>" and
// "Contents/Resources/". Stateless functions; safe on every thread.

// Largest property list read (bigger ones count as unreadable).
inline constexpr std::size_t kMaximumPropertyListBytes = 8 * 1024 * 1024;

// A property list (XML or binary, read with libplist) as a JSON-shaped value: dictionaries,
// arrays, strings, booleans and numbers map to their JSON kinds; dates, data and other kinds
// read as null. Nothing when the bytes are no property list.
std::optional<nlohmann::json> propertyListFromBytes(std::string_view bytes);

// The bundle's "Contents/Info.plist" as a dictionary; nothing when it is missing, unreadable, a
// symbolic link, not a regular file, too large, or not a dictionary.
std::optional<nlohmann::json> readBundleInfoDictionary(const std::filesystem::path& bundle);

// The bundle folder an executable belongs to: for ".../Name.app/Contents/MacOS/tool" (extension
// compared without regard to case) the path up to "Name.app"; otherwise nothing.
std::optional<std::filesystem::path> bundlePathOfExecutable(
    const std::filesystem::path& executable);

}  // namespace quillaro::platform
