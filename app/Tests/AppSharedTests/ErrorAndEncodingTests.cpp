/*
 * Checks two small helpers: nativeError builds an error record whose description is the message,
 * or the reason when no message is given, and base64URLEncode writes the URL-safe alphabet without
 * padding.
 */
#include <gtest/gtest.h>

#include "quillaro/app/Base64Url.hpp"
#include "quillaro/app/NativeError.hpp"

namespace quillaro::app {
namespace {

TEST(NativeErrorTest, DescriptionIsTheMessageOrTheCode) {
    auto withMessage = nativeError("session_expired", "Active session has expired.");
    EXPECT_EQ(withMessage.domain, "QuillaroNative");
    EXPECT_EQ(withMessage.code, 1);
    EXPECT_EQ(withMessage.description, "Active session has expired.");
    EXPECT_EQ(withMessage.reason, "session_expired");
    EXPECT_EQ(nativeError("chrome_missing", std::nullopt).description, "chrome_missing");
}

TEST(Base64UrlTest, UsesTheUrlAlphabetWithoutPadding) {
    EXPECT_EQ(base64URLEncode(""), "");
    // Two input bytes give three characters and no trailing "=" padding.
    EXPECT_EQ(base64URLEncode("ab"), "YWI");
    EXPECT_EQ(base64URLEncode("a"), "YQ");
    EXPECT_EQ(base64URLEncode("abc"), "YWJj");
    // The bytes split into the six-bit groups 62, 63, 62, 63, which are the two values whose
    // characters differ from standard Base64.
    EXPECT_EQ(base64URLEncode(std::string("\xfb\xff\xbf", 3)), "-_-_");
    std::string allBytes;
    for (int value = 0; value < 256; ++value) allBytes += static_cast<char>(value);
    std::string encoded = base64URLEncode(allBytes);
    // The 256 bytes are 85 full three-byte groups (340 characters) plus one leftover byte (2
    // characters), so 342; padding would have made it 344.
    EXPECT_EQ(encoded.size(), 342u);
    EXPECT_EQ(encoded.find_first_of("+/=\n"), std::string::npos);
}

}  // namespace
}  // namespace quillaro::app
