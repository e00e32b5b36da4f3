#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillaro::platform {

// The machine's identity for the account service: what the hardware platform UUID is on macOS.
// An upper-case UUID text ("8-4-4-4-12" hexadecimal digits) that stays the same for this machine
// and this application. Safe on every thread; cheap enough to ask on every call.
class MachineIdentity {
  public:
    virtual ~MachineIdentity() = default;
    // The identity, or nothing when the machine has none that can be read.
    virtual std::optional<std::string> platformUUID() = 0;
};

// The identity on a Linux machine. The raw machine id ("/etc/machine-id") must not leave the
// machine, so the identity is derived from it the way systemd derives application-specific ids:
// HMAC-SHA256 keyed with the 16 bytes of the machine id over the 16 bytes of a fixed application
// id, the first 16 bytes of the digest made a version-4 UUID. Nothing when the file is missing,
// unreadable, or does not hold exactly 32 hexadecimal digits (an "uninitialized" or empty id
// included).
class MachineIdFileIdentity final : public MachineIdentity {
  public:
    explicit MachineIdFileIdentity(std::filesystem::path machineIdPath = "/etc/machine-id");

    std::optional<std::string> platformUUID() override;

    // The derivation alone: the identity for the 32-digit machine id text `machineId` (trailing
    // white space allowed), or nothing when it is not one.
    static std::optional<std::string> applicationSpecificUUID(const std::string& machineId);

    // The fixed application id (hexadecimal, 32 digits).
    static constexpr const char* kApplicationId = "2041d36370f54d54a77acbdf967c7d26";

  private:
    std::filesystem::path machineIdPath_;
};

// Test double: the identity it was given (nothing stands for a machine without one).
class FixedMachineIdentity final : public MachineIdentity {
  public:
    explicit FixedMachineIdentity(std::optional<std::string> identity)
        : identity_(std::move(identity)) {}
    std::optional<std::string> platformUUID() override { return identity_; }

  private:
    std::optional<std::string> identity_;
};

}  // namespace quillaro::platform
