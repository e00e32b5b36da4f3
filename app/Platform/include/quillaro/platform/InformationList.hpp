#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillaro::platform {

// The application's information list: the "Info.plist" property list of its bundle, which names
// the bundle (identifier, name, executable), its version ("CFBundleShortVersionString") and build
// ("CFBundleVersion"), and the configuration keys that components read from it. The program reads
// it once at start-up (`readInformationList`) and hands the dictionary to whoever needs it as a
// plain value; nothing rereads the file later.
//
// The dictionary is a loose value (the application's JSON-shaped values): strings,
// booleans, numbers, arrays and dictionaries keep their kind; dates become internet date-time
// text in UTC; data values are left out. Readers use the loose-value accessors, so a key of the
// wrong kind reads as missing.
using InformationDictionary = nlohmann::json;

inline constexpr const char* kInformationListFileName = "Info.plist";
inline constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kBundleShortVersionKey = "CFBundleShortVersionString";
inline constexpr const char* kBundleVersionKey = "CFBundleVersion";

// Reads the property list at `path` (XML or binary form). Gives its top-level dictionary, or
// nothing with `error` (when given) set to a sentence naming the path, when the file is missing,
// unreadable, larger than 1 MiB, not a property list, or its top level is not a dictionary.
// Stateless; safe on every thread.
std::optional<InformationDictionary> readInformationList(const std::filesystem::path& path,
                                                         std::string* error = nullptr);

// The same for property-list bytes already in memory (XML or binary).
std::optional<InformationDictionary> parseInformationList(const std::string& bytes,
                                                          std::string* error = nullptr);

}  // namespace quillaro::platform
