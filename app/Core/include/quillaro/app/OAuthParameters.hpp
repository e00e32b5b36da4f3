#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillaro/app/LooseValue.hpp"
#include "quillaro/platform/SecureRandom.hpp"

namespace quillaro::app {

// The random values of an OAuth authorisation request with its PKCE code challenge (RFC 7636).
// Nothing here is stored; the user interface keeps the verifier and state itself. Safe on every
// thread (as safe as the generator passed in).

// 32 bytes from `random` in base64url without padding: 43 characters of letters, digits, "-"
// and "_". The empty string when the generator fails.
std::string randomBase64URLString(platform::SecureRandom& random);

// The S256 code challenge of `verifier`: base64url (no padding) of the SHA-256 of its bytes.
// The empty string for an empty verifier.
std::string codeChallengeForVerifier(std::string_view verifier);

// {codeVerifier, codeChallenge, state, nonce} from three independent draws, or nothing when any
// of the four came out empty.
std::optional<LooseValue> oauthParametersPayload(platform::SecureRandom& random);

}  // namespace quillaro::app
