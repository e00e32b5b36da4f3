#include "quillaro/app/ControlledProfilePreferences.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::app {
namespace {

// Chrome's own preference files stay far below this.
constexpr std::size_t kPreferencesLimit = 64u << 20;

}  // namespace

bool turnOffSpeculativeLoading(const std::filesystem::path& profileFolder) {
    const std::filesystem::path folder = profileFolder / "Default";
    const std::filesystem::path file = folder / "Preferences";
    try {
        nlohmann::json preferences = nlohmann::json::object();
        mode_t mode = 0600;  // Chrome's own mode for the file
        const support::SafeReadResult read =
            support::readFileWithoutFollowing(file, kPreferencesLimit);
        if (read.status == support::SafeReadStatus::ok) {
            preferences = nlohmann::json::parse(read.bytes, nullptr, false);
            if (preferences.is_discarded() || !preferences.is_object()) return false;
            mode = read.info.st_mode & 07777;
        } else if (read.status != support::SafeReadStatus::notFound) {
            return false;
        }
        nlohmann::json& net = preferences["net"];
        if (net.is_null()) net = nlohmann::json::object();
        if (!net.is_object()) return false;
        const nlohmann::json* current = net.contains("network_prediction_options")
                                            ? &net["network_prediction_options"]
                                            : nullptr;
        if (current && current->is_number_integer() &&
            current->get<long long>() == kNetworkPredictionNever) {
            return true;
        }
        net["network_prediction_options"] = kNetworkPredictionNever;

        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return false;
        support::writeFileAtomically(file, preferences.dump(), mode);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace quillaro::app
