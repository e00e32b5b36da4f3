/*
 * Sets single integer preferences in a Chrome profile's Default/Preferences JSON file. The two
 * exported functions each set one fixed key by calling setIntegerPreference. That helper reads and
 * parses the file, changes one member, and writes the whole document back.
 */
#include "quillaro/app/ControlledProfilePreferences.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::app {
namespace {

// Chrome's own preference files stay far below this.
constexpr std::size_t kPreferencesLimit = 64u << 20;

// Sets the whole-number preference `group`.`key` to `value`, keeping everything else.
bool setIntegerPreference(const std::filesystem::path& profileFolder, const char* group,
                          const char* key, int value) {
    const std::filesystem::path folder = profileFolder / "Default";
    const std::filesystem::path file = folder / "Preferences";
    try {
        // The empty object is used only when the file does not exist yet.
        nlohmann::json preferences = nlohmann::json::object();
        mode_t mode = 0600;  // Chrome's own mode for the file
        const support::SafeReadResult read =
            support::readFileWithoutFollowing(file, kPreferencesLimit);
        if (read.status == support::SafeReadStatus::ok) {
            // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
            preferences = nlohmann::json::parse(read.bytes, nullptr, false);
            if (preferences.is_discarded() || !preferences.is_object()) return false;
            // The rewritten file keeps the existing file's permission bits.
            mode = read.info.st_mode & 07777;
        } else if (read.status != support::SafeReadStatus::notFound) {
            return false;
        }
        // If the group is absent, operator[] inserts it as null, and it is replaced by an empty
        // object.
        nlohmann::json& section = preferences[group];
        if (section.is_null()) section = nlohmann::json::object();
        if (!section.is_object()) return false;
        const nlohmann::json* current = section.contains(key) ? &section[key] : nullptr;
        // A value already stored as the same integer returns true without writing. For example, a
        // stored 2 with value 2 skips the write, while a stored 2.0 is rewritten.
        if (current && current->is_number_integer() && current->get<long long>() == value) {
            return true;
        }
        section[key] = value;

        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return false;
        // Any exception from this write is caught below and reported as false.
        support::writeFileAtomically(file, preferences.dump(), mode);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool turnOffSpeculativeLoading(const std::filesystem::path& profileFolder) {
    return setIntegerPreference(profileFolder, "net", "network_prediction_options",
                                kNetworkPredictionNever);
}

bool turnOffStartupRestore(const std::filesystem::path& profileFolder) {
    return setIntegerPreference(profileFolder, "session", "restore_on_startup",
                                kRestoreOnStartupNewTabPage);
}

}  // namespace quillaro::app
