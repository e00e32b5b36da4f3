/*
 * Tests two sign-in helpers: the OAuth parameter functions and the machine identity derived from a
 * machine-id file. The parameter tests feed ScriptedSecureRandom fixed bytes or failures to check
 * exact encodings and the handling of errors, and use OpenSslSecureRandom to check the format and
 * uniqueness of real payloads. The identity tests write machine-id files into a temporary folder
 * and check both the derived UUID and the rejection of malformed, missing or unreadable ids.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "quillaro/app/OAuthParameters.hpp"
#include "quillaro/platform/MachineIdentity.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

// RFC 7636, appendix B: the verifier's 32 octets, the verifier and its S256 challenge.
const unsigned char kRfc7636Octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                        125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                        191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
constexpr const char* kRfc7636Verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kRfc7636Challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(OAuthParametersTest, FollowsTheTestVectorOfRfc7636) {
    platform::ScriptedSecureRandom random;
    // One draw of exactly 32 bytes; 32 bytes are 256 bits, which unpadded base64url writes as 43
    // characters (256 / 6 = 42.7, rounded up).
    random.addDraw(std::string(reinterpret_cast<const char*>(kRfc7636Octets), 32));
    EXPECT_EQ(randomBase64URLString(random), kRfc7636Verifier);
    EXPECT_EQ(codeChallengeForVerifier(kRfc7636Verifier), kRfc7636Challenge);
    // An empty verifier yields an empty challenge rather than the hash of an empty string.
    EXPECT_EQ(codeChallengeForVerifier(""), "");
}

TEST(OAuthParametersTest, FourIndependent43CharacterBase64UrlStrings) {
    platform::OpenSslSecureRandom random;
    // 43 characters from the unpadded base64url alphabet, matching the length of an encoded
    // 32-byte draw.
    const std::regex base64url("^[A-Za-z0-9_-]{43}$");
    std::set<std::string> seen;
    // 20 rounds of 4 values give 80 strings, and every one must differ from all the others, across
    // rounds as well as within one.
    for (int round = 0; round < 20; ++round) {
        auto payload = oauthParametersPayload(random);
        ASSERT_TRUE(payload);
        ASSERT_EQ(payload->size(), 4u);
        for (const char* key : {"codeVerifier", "codeChallenge", "state", "nonce"}) {
            const std::string value = (*payload)[key];
            EXPECT_TRUE(std::regex_match(value, base64url)) << key << ": " << value;
            // set::insert returns false in .second when the value is already present, which flags
            // a repeat.
            EXPECT_TRUE(seen.insert(value).second) << "repeated " << key;
        }
        // The challenge in a payload must be computed from that same payload's verifier.
        EXPECT_EQ((*payload)["codeChallenge"],
                  codeChallengeForVerifier((*payload)["codeVerifier"].get<std::string>()));
    }
}

TEST(OAuthParametersTest, AnyFailedDrawFailsTheWhole) {
    // Scripts three draws and fails exactly one of them, at position 0, 1 or 2; the 1-byte "x"
    // draws only fill the other slots, and any single failure must empty the whole payload.
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        platform::ScriptedSecureRandom random;
        for (int draw = 0; draw < 3; ++draw) {
            if (draw == failing) {
                random.addFailure();
            } else {
                random.addDraw("x");
            }
        }
        EXPECT_FALSE(oauthParametersPayload(random));
    }
    platform::ScriptedSecureRandom failing;
    failing.addFailure();
    // A failed draw yields an empty string, not a partial one.
    EXPECT_EQ(randomBase64URLString(failing), "");
}

TEST(MachineIdentityTest, DerivesAnApplicationSpecificUuidFromTheMachineId) {
    // Computed apart with Python's hmac: HMAC-SHA256(machine id, application id), first 16
    // bytes, version 4 and variant bits set.
    testing::TemporaryDirectory folder;
    // The file ends in a newline, which must not count as part of the id.
    platform::MachineIdFileIdentity identity(
        folder.write("machine-id", "0123456789abcdef0123456789abcdef\n"));
    EXPECT_EQ(identity.platformUUID(), "F866B4A9-2659-4FC0-83CD-6632EBC90B4E");
    // The same machine always gets the same identity; upper-case digits are the same id.
    EXPECT_EQ(platform::MachineIdFileIdentity::applicationSpecificUUID(
                  "0123456789ABCDEF0123456789ABCDEF"),
              "F866B4A9-2659-4FC0-83CD-6632EBC90B4E");
    // The raw machine id never shows.
    EXPECT_EQ(identity.platformUUID()->find("0123456789"), std::string::npos);
}

TEST(MachineIdentityTest, NoReadableMachineIdGivesNothing) {
    testing::TemporaryDirectory folder;
    // Each content is rejected: only exactly 32 hexadecimal digits, not all zero and without
    // dashes, count as an id.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"uninitialized", "uninitialized\n"},
        {"short", "0123456789abcdef\n"},
        {"not hexadecimal", "0123456789abcdef0123456789abcdeg\n"},
        {"all zero", "00000000000000000000000000000000\n"},
        {"too long", "0123456789abcdef0123456789abcdef0\n"},
        {"a UUID with dashes", "01234567-89ab-cdef-0123-456789abcdef\n"},
    };
    for (const auto& [name, content] : cases) {
        platform::MachineIdFileIdentity identity(folder.write(name, content));
        EXPECT_FALSE(identity.platformUUID()) << name;
    }
    // A missing path and a path that is a folder give no UUID either.
    EXPECT_FALSE(platform::MachineIdFileIdentity(folder / "missing").platformUUID());
    EXPECT_FALSE(platform::MachineIdFileIdentity(folder.path()).platformUUID()) << "a folder";
}

}  // namespace
}  // namespace quillaro::app
