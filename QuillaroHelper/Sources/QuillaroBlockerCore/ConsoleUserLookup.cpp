/*
 * Finds the person logged in at the local console, or none. It first takes the owner of the
 * console device without following links; when that owner is root, it reads the login manager's
 * seat state file instead, believed only if root owns it, and takes its ACTIVE_UID. The user id
 * found is then named through the injected name lookup, and the names of root, the login window
 * and the setup account are refused. Both file paths can be replaced through the process
 * environment.
 */
#include "QuillaroBlockerCore/ConsoleUserLookup.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/UnicodeText.hpp"
#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::helper {
namespace {

// The seat state file is a few hundred bytes of KEY=value lines.
constexpr std::size_t maximumSeatStateBytes = 64 * 1024;

bool isAcceptedName(const std::string& name) {
    return !name.empty() && name != "root" && name != "loginwindow" && name != "_mbsetupuser";
}

std::optional<std::uint32_t> parseUserID(std::string_view text) {
    // More than ten digits cannot fit 32 bits; ten digits at most (9999999999) still fit the
    // 64-bit accumulator, so the range check below never sees an overflowed value.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char character : text) {
        if (character < '0' || character > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(character - '0');
    }
    // For example "4294967296" passes the length test but is rejected here.
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

SystemConsoleUserLookup::Locations SystemConsoleUserLookup::Locations::fromProcessEnvironment() {
    Locations locations;
    if (const char* device = std::getenv("QUILLARO_CONSOLE_DEVICE"); device && *device) {
        locations.consoleDevice = device;
    }
    if (const char* seat = std::getenv("QUILLARO_SEAT_STATE"); seat && *seat) {
        locations.seatState = seat;
    }
    return locations;
}

SystemConsoleUserLookup::SystemConsoleUserLookup(Locations locations, UserNameLookup userNameLookup)
    : locations_(std::move(locations)),
      userNameLookup_(userNameLookup ? std::move(userNameLookup) : &userNameFromDatabase) {}

std::optional<ConsoleUser> SystemConsoleUserLookup::consoleUser() const {
    std::optional<std::uint32_t> userID = consoleDeviceOwner();
    if (!userID) return std::nullopt;
    if (*userID == 0) {
        // The console device stays root's where no login window hands it over; ask the login
        // manager who is active on the local seat instead.
        userID = activeSeatUser();
        // A seat that names root is refused just as a root-owned device is.
        if (!userID || *userID == 0) return std::nullopt;
    }
    std::optional<std::string> name = userNameLookup_(*userID);
    // A name check can refuse a non-zero id, for example one whose account is "_mbsetupuser".
    if (!name || !isAcceptedName(*name)) return std::nullopt;
    return ConsoleUser{*userID, *name};
}

std::optional<std::uint32_t> SystemConsoleUserLookup::consoleDeviceOwner() const {
    struct stat info {};
    // lstat reports a link at this path by the link's own owner, not its target's.
    if (::lstat(locations_.consoleDevice.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(info.st_uid);
}

std::optional<std::uint32_t> SystemConsoleUserLookup::activeSeatUser() const {
    support::SafeReadResult state =
        support::readFileWithoutFollowing(locations_.seatState, maximumSeatStateBytes);
    if (state.status != support::SafeReadStatus::ok) return std::nullopt;
    // Only the login manager (root) writes the seat state.
    if (state.info.st_uid != 0) return std::nullopt;
    constexpr std::string_view key = "ACTIVE_UID=";
    for (std::string_view line : unicode::splitAtNewlines(state.bytes)) {
        line = unicode::trim(line, unicode::isWhiteSpace);
        // The first ACTIVE_UID line decides: a malformed value gives none rather than a later
        // line.
        if (line.substr(0, key.size()) == key) return parseUserID(line.substr(key.size()));
    }
    return std::nullopt;
}

std::optional<std::string> SystemConsoleUserLookup::userNameFromDatabase(std::uint32_t userID) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to suggest; 16384 bytes is used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        int error =
            ::getpwuid_r(static_cast<uid_t>(userID), &entry, buffer.data(), buffer.size(), &found);
        // Doubling from 16384 stops at 1 MiB; an ERANGE at that size falls through and gives none.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        return std::string(found->pw_name);
    }
}

}  // namespace quillaro::helper
