/*
 * Generates OAuth request parameters: a code verifier, its SHA-256 challenge, a state and a nonce.
 * Each random value comes from 32 fresh random bytes encoded as base64url.
 */
#include "quillaro/app/OAuthParameters.hpp"

#include <openssl/sha.h>

#include <array>

#include "quillaro/app/Base64Url.hpp"

namespace quillaro::app {

std::string randomBase64URLString(platform::SecureRandom& random) {
    std::array<unsigned char, 32> bytes{};
    // A failed random fill gives an empty string, which the payload treats as failure.
    if (!random.fillRandomBytes(bytes.data(), bytes.size())) return {};
    return base64URLEncode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string codeChallengeForVerifier(std::string_view verifier) {
    // An empty verifier gives an empty challenge rather than the hash of nothing.
    if (verifier.empty()) return {};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64URLEncode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<LooseValue> oauthParametersPayload(platform::SecureRandom& random) {
    const std::string codeVerifier = randomBase64URLString(random);
    const std::string codeChallenge = codeChallengeForVerifier(codeVerifier);
    const std::string state = randomBase64URLString(random);
    const std::string nonce = randomBase64URLString(random);
    // Any empty value means a random fill failed, so no partial set is returned.
    if (codeVerifier.empty() || codeChallenge.empty() || state.empty() || nonce.empty()) {
        return std::nullopt;
    }
    return LooseValue{{"codeVerifier", codeVerifier},
                      {"codeChallenge", codeChallenge},
                      {"state", state},
                      {"nonce", nonce}};
}

}  // namespace quillaro::app
