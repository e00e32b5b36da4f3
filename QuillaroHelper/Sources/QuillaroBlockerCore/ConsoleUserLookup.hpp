#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillaro::helper {

// The user logged in at the machine's console.
struct ConsoleUser {
    std::uint32_t userID = 0;
    std::string name;  // short account name

    friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

// Finds the console user. Implementations are stateless and callable from any thread.
class ConsoleUserLookup {
  public:
    virtual ~ConsoleUserLookup() = default;
    // None at the login window, for root or a system account, or when nobody is logged in.
    virtual std::optional<ConsoleUser> consoleUser() const = 0;
};

// The system lookup: the owner of the console device; where that is root (always so on Linux),
// the active user of the local seat as the login manager records it (systemd-logind's seat
// state file, key ACTIVE_UID). The user id is then named through the user database. Ids and
// names of root and of the login-window and setup accounts give none.
class SystemConsoleUserLookup final : public ConsoleUserLookup {
  public:
    struct Locations {
        std::filesystem::path consoleDevice = "/dev/console";
        std::filesystem::path seatState = "/run/systemd/seats/seat0";

        // The defaults, each replaced by its setting in the process environment when that is
        // set and not empty: QUILLARO_CONSOLE_DEVICE, QUILLARO_SEAT_STATE (so that the whole
        // helper, tests included, can be pointed at other files, like its other locations).
        static Locations fromProcessEnvironment();
    };
    // User id to account name; none when the user database has no (named) entry.
    using UserNameLookup = std::function<std::optional<std::string>(std::uint32_t)>;

    SystemConsoleUserLookup() : SystemConsoleUserLookup(Locations::fromProcessEnvironment()) {}
    explicit SystemConsoleUserLookup(Locations locations, UserNameLookup userNameLookup = {});

    std::optional<ConsoleUser> consoleUser() const override;

    // The user database's name for `userID` (getpwuid_r).
    static std::optional<std::string> userNameFromDatabase(std::uint32_t userID);

  private:
    std::optional<std::uint32_t> consoleDeviceOwner() const;
    std::optional<std::uint32_t> activeSeatUser() const;

    Locations locations_;
    UserNameLookup userNameLookup_;
};

// Test double: answers with a fixed console user, or none.
class FixedConsoleUserLookup final : public ConsoleUserLookup {
  public:
    explicit FixedConsoleUserLookup(std::optional<ConsoleUser> user = std::nullopt)
        : user_(std::move(user)) {}
    std::optional<ConsoleUser> consoleUser() const override { return user_; }

  private:
    std::optional<ConsoleUser> user_;
};

}  // namespace quillaro::helper
