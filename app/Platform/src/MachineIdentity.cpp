/*
 * Derives an application-specific UUID from a machine id file. The file's 32 hex digits, with
 * trailing whitespace removed, become a 16-byte HMAC-SHA256 key over the application id's bytes.
 * The first 16 bytes of the digest are then marked as a version 4, variant 1 UUID and printed in
 * uppercase hex. Malformed or all-zero ids yield nothing.
 */
#include "quillaro/platform/MachineIdentity.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace quillaro::platform {
namespace {

using Id128 = std::array<unsigned char, 16>;

// Accepts either case; -1 marks a character that is not hex.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16 bytes of a 32-digit hexadecimal text, or nothing.
std::optional<Id128> id128Of(std::string_view text) {
    // Exactly 32 digits in pairs, high digit first; for example "ff" gives 255.
    if (text.size() != 32) return std::nullopt;
    Id128 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace

MachineIdFileIdentity::MachineIdFileIdentity(std::filesystem::path machineIdPath)
    : machineIdPath_(std::move(machineIdPath)) {}

std::optional<std::string> MachineIdFileIdentity::applicationSpecificUUID(
    const std::string& machineId) {
    std::string_view text = machineId;
    // Only trailing newlines, spaces, tabs and carriage returns are trimmed, so leading whitespace
    // makes the id invalid.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                             text.back() == '\r')) {
        text.remove_suffix(1);
    }
    const auto machine = id128Of(text);
    // If kApplicationId does not parse, every call returns nothing.
    const auto application = id128Of(kApplicationId);
    if (!machine || !application) return std::nullopt;
    // An all-zero id is no identity (systemd refuses it too).
    bool allZero = true;
    for (unsigned char byte : *machine) allZero = allZero && byte == 0;
    if (allZero) return std::nullopt;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The machine id is the key and the application id is the message.
    if (HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()), application->data(),
             application->size(), digest, &digestLength) == nullptr ||
        digestLength < 16) {
        return std::nullopt;
    }
    // Version 4, variant 1 (RFC 4122), as systemd's application-specific ids.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char uuid[37];
    std::snprintf(uuid, sizeof uuid,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", digest[0],
                  digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                  digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                  digest[15]);
    return std::string(uuid);
}

std::optional<std::string> MachineIdFileIdentity::platformUUID() {
    std::ifstream in(machineIdPath_, std::ios::binary);
    if (!in) return std::nullopt;
    // The id and its newline; anything longer is no machine id.
    std::string content(64, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // gcount shrinks the buffer to the bytes actually read, so a short file leaves no NULs behind.
    content.resize(static_cast<std::size_t>(in.gcount()));
    return applicationSpecificUUID(content);
}

}  // namespace quillaro::platform
