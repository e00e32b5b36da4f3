// The protocol records' JSON form: strict decoding with its defaults, the encoder's exact form,
// and the messages of HelperCommandError.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/HelperJSONCodec.hpp"
#include "QuillaroBlockerCore/Models.hpp"

namespace quillaro::helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 2026-12-13T17:30:00Z
const Instant kInstant =
    Instant(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::December / 13)) + 17h +
    30min;

// Only the required app fields are set; optional ones such as iconDataUri are absent.
json appJSON() {
    return {{"id", "a1"},
            {"bundleIdentifier", "com.example.Foo"},
            {"name", "Foo"},
            {"path", "/Applications/Foo.app"},
            {"isRunning", false}};
}

// A minimal valid session whose endsAt equals kInstant. websiteMode, browserBlockingApps and
// ownerUserID are left out so that their defaults apply.
json sessionJSON() {
    return {
        {"id", "s1"},
        {"profileName", "Deep work"},
        {"startedAt", "2026-12-13T17:00:00Z"},
        {"endsAt", "2026-12-13T17:30:00Z"},
        {"apps", json::array({appJSON()})},
        {"websites",
         json::array({{{"id", "w1"}, {"domain", "example.com"}, {"includeSubdomains", true}}})}};
}

// Dumping to text first sends every case through the same string decoding that a file on disk goes
// through.
HelperSession decodeSession(const json& value) {
    return HelperJSONDecoder().decode<HelperSession>(value.dump());
}

// Each defaulted field takes its default when absent: websiteMode becomes "blocklist",
// browserBlockingApps becomes empty, the wildcard flag becomes false, and the optional markers
// stay empty.
TEST(HelperJSONDecoderTest, SessionDefaultsApplyOnlyWhereAbsentOrNull) {
    const HelperSession plain = decodeSession(sessionJSON());
    EXPECT_EQ(plain.websiteMode, "blocklist");
    EXPECT_TRUE(plain.browserBlockingApps.empty());
    EXPECT_FALSE(plain.websites.at(0).includeWildcardSubdomains);
    EXPECT_FALSE(plain.controlledChromeUserDataDir.has_value());
    EXPECT_EQ(plain.endsAt, kInstant);

    // null is treated like an absent key for the defaulted and optional fields.
    json withNulls = sessionJSON();
    withNulls["websiteMode"] = nullptr;
    withNulls["browserBlockingApps"] = nullptr;
    withNulls["controlledChromeProcessMarker"] = nullptr;
    const HelperSession nulls = decodeSession(withNulls);
    EXPECT_EQ(nulls.websiteMode, "blocklist");
    EXPECT_TRUE(nulls.browserBlockingApps.empty());
    EXPECT_FALSE(nulls.controlledChromeProcessMarker.has_value());

    json emptyMode = sessionJSON();
    emptyMode["websiteMode"] = "";
    // An empty string is a value, so it is kept instead of being replaced by "blocklist".
    EXPECT_EQ(decodeSession(emptyMode).websiteMode, "");

    // Written back, the defaulted fields are present.
    const json encoded = json::parse(HelperJSONEncoder().encode(plain));
    // Encoding writes the defaulted fields out explicitly.
    EXPECT_EQ(encoded["websiteMode"], "blocklist");
    EXPECT_EQ(encoded["browserBlockingApps"], json::array());
    EXPECT_EQ(encoded["websites"][0]["includeWildcardSubdomains"], false);
}

// Each case changes one field of a valid session, and that one change fails the whole decode.
// Types are strict: no numbers for flags, no text for numbers, and dates need both a time and a
// zone. ownerUserID must be a whole number from 0 up to the 32-bit unsigned maximum; 4294967296 is
// one past it.
TEST(HelperJSONDecoderTest, RejectsTheWholeSessionForOneBadField) {
    struct Case {
        const char* name;
        json::json_pointer pointer;
        json value;  // null with remove = true removes the key
        bool remove;
    };
    const Case cases[] = {
        {"missing id", json::json_pointer("/id"), nullptr, true},
        {"null id", json::json_pointer("/id"), nullptr, false},
        {"numeric profile name", json::json_pointer("/profileName"), 3, false},
        {"missing apps", json::json_pointer("/apps"), nullptr, true},
        {"apps as an object", json::json_pointer("/apps"), json::object(), false},
        {"app without isRunning", json::json_pointer("/apps/0/isRunning"), nullptr, true},
        {"isRunning as 1", json::json_pointer("/apps/0/isRunning"), 1, false},
        {"isRunning as a string", json::json_pointer("/apps/0/isRunning"), "true", false},
        {"app without path", json::json_pointer("/apps/0/path"), nullptr, true},
        {"icon as a number", json::json_pointer("/apps/0/iconDataUri"), 5, false},
        {"website without includeSubdomains", json::json_pointer("/websites/0/includeSubdomains"),
         nullptr, true},
        {"wildcard flag as 0", json::json_pointer("/websites/0/includeWildcardSubdomains"), 0,
         false},
        {"websiteMode as a number", json::json_pointer("/websiteMode"), 1, false},
        {"browserBlockingApps as a string", json::json_pointer("/browserBlockingApps"), "x", false},
        {"marker as a flag", json::json_pointer("/controlledChromeProcessMarker"), true, false},
        {"date without zone", json::json_pointer("/endsAt"), "2026-12-13T17:30:00", false},
        {"date as a number", json::json_pointer("/endsAt"), 1700000000, false},
        {"date only", json::json_pointer("/startedAt"), "2026-12-13", false},
        {"owner as text", json::json_pointer("/ownerUserID"), "1000", false},
        {"negative owner", json::json_pointer("/ownerUserID"), -1, false},
        {"fractional owner", json::json_pointer("/ownerUserID"), 1000.5, false},
        {"owner beyond a user id", json::json_pointer("/ownerUserID"), 4294967296ull, false},
    };
    for (const Case& testCase : cases) {
        json value = sessionJSON();
        if (testCase.remove) {
            // For "/apps/0/isRunning" the parent pointer is "/apps/0" and the key erased is
            // "isRunning".
            value[testCase.pointer.parent_pointer()].erase(testCase.pointer.back());
        } else {
            // Assigning through the pointer replaces the value or creates the key. This includes
            // writing null, as in the "null id" case.
            value[testCase.pointer] = testCase.value;
        }
        EXPECT_THROW(decodeSession(value), HelperJSONDecodingError) << testCase.name;
    }
    // A top-level array and truncated JSON fail with the same HelperJSONDecodingError, not with a
    // different exception type.
    EXPECT_THROW(HelperJSONDecoder().decode<HelperSession>("[]"), HelperJSONDecodingError);
    EXPECT_THROW(HelperJSONDecoder().decode<HelperSession>("{\"id\": "), HelperJSONDecodingError);
    // A number beyond a double, anywhere in the text, is a decoding failure like any other.
    for (const char* number : {"1e400", "-1e400"}) {
        std::string text = sessionJSON().dump();
        // size() - 1 is the position of the closing brace, so the extra key goes inside the
        // top-level object.
        text.insert(text.size() - 1, std::string(",\"x\":") + number);
        EXPECT_THROW(HelperJSONDecoder().decode<HelperSession>(text), HelperJSONDecodingError)
            << number;
        EXPECT_THROW(HelperJSONDecoder().decode<HelperCommandRequest>(
                         std::string(R"({"id":)") + number + R"(,"command":"cleanup"})"),
                     HelperJSONDecodingError)
            << number;
    }
    // Empty text is a decoding failure too.
    EXPECT_THROW(HelperJSONDecoder().decode<HelperSession>(""), HelperJSONDecodingError);
}

// A state file written before owners were kept has none; one with an owner keeps it.
TEST(HelperJSONDecoderTest, SessionOwnerIsOptionalAndWrittenBackOnlyWhenPresent) {
    // With no owner, the field stays empty and the encoder leaves the key out.
    EXPECT_FALSE(decodeSession(sessionJSON()).ownerUserID.has_value());
    EXPECT_FALSE(json::parse(HelperJSONEncoder().encode(decodeSession(sessionJSON())))
                     .contains("ownerUserID"));
    // 0, 1000 and 4294967295 (the 32-bit unsigned maximum) each decode and are written back
    // unchanged.
    for (std::uint32_t owner : {0u, 1000u, 4294967295u}) {
        json value = sessionJSON();
        value["ownerUserID"] = owner;
        const HelperSession session = decodeSession(value);
        EXPECT_EQ(session.ownerUserID, owner);
        EXPECT_EQ(json::parse(HelperJSONEncoder().encode(session))["ownerUserID"], owner);
    }
}

// Unknown keys are ignored at the top level and inside websites. The record does not keep them, so
// encoding omits them.
TEST(HelperJSONDecoderTest, IgnoresUnknownKeysAndDropsThemOnEncoding) {
    json value = sessionJSON();
    value["browserEnforcementEnabled"] = true;
    value["websites"][0]["title"] = "Example";
    value["websites"][0]["faviconUrl"] = "https://example.com/favicon.ico";
    const std::string encoded = HelperJSONEncoder().encode(decodeSession(value));
    EXPECT_EQ(encoded.find("browserEnforcementEnabled"), std::string::npos);
    EXPECT_EQ(encoded.find("title"), std::string::npos);
    EXPECT_EQ(encoded.find("faviconUrl"), std::string::npos);
}

// 18:30 at +01:00 is 17:30 UTC, which is kInstant, and it is written back with a "Z".
TEST(HelperJSONDecoderTest, OffsetInstantsAreReadAndWrittenInUTC) {
    json value = sessionJSON();
    value["endsAt"] = "2026-12-13T18:30:00+01:00";
    const HelperSession session = decodeSession(value);
    EXPECT_EQ(session.endsAt, kInstant);
    EXPECT_EQ(json::parse(HelperJSONEncoder().encode(session))["endsAt"], "2026-12-13T17:30:00Z");
}

// Dates beyond the range of Instant are clamped: late ones to the last whole second before
// Instant::max, early ones to the first whole second after Instant::min. An offset that pushes a
// date further out still clamps. "2262-04-12" clamps while "2261-12-31T23:59:59Z" is kept exactly,
// so the limit lies between them.
TEST(HelperJSONDecoderTest, FarInstantsAreHeldAtTheNearestRepresentableSecond) {
    const auto latest = std::chrono::floor<std::chrono::seconds>(Instant::max());
    const auto earliest = std::chrono::ceil<std::chrono::seconds>(Instant::min());
    struct Case {
        const char* endsAt;
        Instant expected;
    };
    const Case cases[] = {
        {"9999-12-31T23:59:59Z", latest},
        {"9999-12-31T23:59:59-23:59", latest},
        {"2262-04-12T00:00:00Z", latest},
        {"0000-01-01T00:00:00Z", earliest},
        {"1600-06-01T12:00:00+01:00", earliest},
        {"2261-12-31T23:59:59Z",
         Instant(std::chrono::sys_days(std::chrono::year(2262) / 1 / 1)) - 1s},
    };
    for (const Case& testCase : cases) {
        json value = sessionJSON();
        value["endsAt"] = testCase.endsAt;
        const HelperSession session = decodeSession(value);
        EXPECT_EQ(session.endsAt, testCase.expected) << testCase.endsAt;
        // Written back and read again, the instant stays where it is.
        EXPECT_EQ(HelperJSONDecoder().decode<HelperSession>(HelperJSONEncoder().encode(session)),
                  session)
            << testCase.endsAt;
    }
    json value = sessionJSON();
    value["endsAt"] = "9999-12-31T23:59:59Z";
    // Clamping never turns a far-future end into one in the past.
    EXPECT_GT(decodeSession(value).endsAt, std::chrono::system_clock::now());
}

// A request needs an exact command name; force and session may be left out.
TEST(HelperJSONDecoderTest, RequestCommandsAreExactAndSessionIsAlwaysChecked) {
    const HelperJSONDecoder decoder;
    const auto request =
        decoder.decode<HelperCommandRequest>(R"({"id": "r1", "command": "restore"})");
    EXPECT_EQ(request.command, HelperCommandKind::restore);
    EXPECT_FALSE(request.force.has_value());
    EXPECT_FALSE(request.session.has_value());

    // Case variants, unknown words, a leading space and empty text are all refused.
    for (const char* word : {"Apply", "APPLY", "status", "version", " apply", ""}) {
        const json value = {{"id", "r1"}, {"command", word}};
        EXPECT_THROW(decoder.decode<HelperCommandRequest>(value.dump()), HelperJSONDecodingError)
            << word;
    }
    // A malformed session fails a cleanup request too; a bad force fails a restore.
    json badSession = sessionJSON();
    badSession["apps"][0]["isRunning"] = 1;
    EXPECT_THROW(decoder.decode<HelperCommandRequest>(
                     json{{"id", "r"}, {"command", "cleanup"}, {"session", badSession}}.dump()),
                 HelperJSONDecodingError);
    EXPECT_THROW(decoder.decode<HelperCommandRequest>(
                     json{{"id", "r"}, {"command", "restore"}, {"force", "yes"}}.dump()),
                 HelperJSONDecodingError);
    const auto forced = decoder.decode<HelperCommandRequest>(json{
        {"id", "r"},
        {"command", "apply"},
        {"force", true},
        {"session", sessionJSON()}}.dump());
    EXPECT_EQ(forced.force, std::optional<bool>(true));
    EXPECT_EQ(forced.session->id, "s1");

    // Parsing is case-sensitive and returns an empty optional on a mismatch; toText gives back the
    // lower-case name.
    EXPECT_EQ(helperCommandKindFromText("update"), HelperCommandKind::update);
    EXPECT_FALSE(helperCommandKindFromText("Update").has_value());
    EXPECT_EQ(toText(HelperCommandKind::cleanup), "cleanup");
}

// One bad element fails the whole list, and a single object where an array is expected fails as
// well.
TEST(HelperJSONDecoderTest, EventListFailsAsAWhole) {
    const HelperJSONDecoder decoder;
    const json good = {{"id", "e1"},  {"sessionID", "s1"}, {"bundleIdentifier", "b"},
                       {"name", "n"}, {"path", "/p"},      {"occurredAt", "2026-12-13T17:30:00Z"}};
    json bad = good;
    bad.erase("occurredAt");
    EXPECT_EQ(decoder.decode<std::vector<HelperBlockedAppEvent>>(json::array({good}).dump())
                  .at(0)
                  .occurredAt,
              kInstant);
    EXPECT_THROW(
        decoder.decode<std::vector<HelperBlockedAppEvent>>(json::array({good, bad}).dump()),
        HelperJSONDecodingError);
    EXPECT_THROW(decoder.decode<std::vector<HelperBlockedAppEvent>>(good.dump()),
                 HelperJSONDecodingError);
}

// The encoder writes indented text with sorted keys, escapes "/" as "\/", and leaves empty
// optionals out instead of writing null. Instants are cut to whole seconds: 999 ms is dropped, not
// rounded up.
TEST(HelperJSONEncoderTest, WritesSortedPrettyTextWithEscapedSlashesAndWholeSeconds) {
    HelperSession session = decodeSession(sessionJSON());
    session.endsAt = kInstant + 999ms;
    session.controlledChromeUserDataDir = "/Users/me/Chrome";
    const std::string text = HelperJSONEncoder().encode(session);

    EXPECT_NE(text.find("\"endsAt\": \"2026-12-13T17:30:00Z\""), std::string::npos) << text;
    EXPECT_NE(text.find(R"("\/Users\/me\/Chrome")"), std::string::npos) << text;
    // No quoted string starts with an unescaped slash.
    EXPECT_EQ(text.find("\"/"), std::string::npos);
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("controlledChromeProcessMarker"), std::string::npos);

    // Keys in ascending order at the top level.
    const std::vector<std::string> expectedOrder = {
        "\"apps\"",      "\"browserBlockingApps\"", "\"controlledChromeUserDataDir\"",
        "\"endsAt\"",    "\"id\": \"s1\"",          "\"profileName\"",
        "\"startedAt\"", "\"websiteMode\"",         "\"websites\""};
    // Each key must appear after the previous one. The top-level id is matched with its value
    // because the app inside "apps" has an "id" key earlier in the text.
    std::size_t previous = 0;
    for (const std::string& key : expectedOrder) {
        const std::size_t position = text.find(key);
        ASSERT_NE(position, std::string::npos) << key;
        EXPECT_GT(position, previous) << key;
        previous = position;
    }

    // Round trip: equal but for the dropped fraction of a second.
    HelperSession expected = session;
    expected.endsAt = kInstant;
    EXPECT_EQ(HelperJSONDecoder().decode<HelperSession>(text), expected);
}

TEST(HelperJSONEncoderTest, TextsThatAreNotUTF8AreWrittenWithReplacementCharacters) {
    const HelperJSONEncoder encoder;
    std::string text;
    // Invalid bytes become U+FFFD, one for "\xFF" and one for the lone "\xC3", and encoding does
    // not throw. The slash is still escaped.
    ASSERT_NO_THROW(text = encoder.encode(HelperErrorPayload{"Invalid helper command: \xFF/\xC3"}));
    EXPECT_EQ(json::parse(text), (json{{"error", "Invalid helper command: \uFFFD/\uFFFD"}}));
    EXPECT_NE(text.find("\\/"), std::string::npos) << text;

    const HelperCommandResponse failure{"\xFEr", false, std::nullopt, "Could not open \"/t/\xFF\""};
    ASSERT_NO_THROW(text = encoder.encode(failure));
    EXPECT_EQ(json::parse(text)["id"], "\uFFFDr");
}

TEST(HelperJSONEncoderTest, StatusResponseAndVersionForms) {
    const HelperJSONEncoder encoder;
    // With no active session that key is left out, so five keys remain.
    const HelperStatus idle{"idle", true, false, false, std::nullopt, "Status loaded."};
    const json status = json::parse(encoder.encode(idle));
    EXPECT_FALSE(status.contains("activeSession"));
    EXPECT_EQ(status.size(), 5u);

    // A failure response has exactly error, id and ok; the empty status is left out.
    const json failure =
        json::parse(encoder.encode(HelperCommandResponse{"r1", false, std::nullopt, "nope"}));
    EXPECT_EQ(failure, (json{{"error", "nope"}, {"id", "r1"}, {"ok", false}}));
    // A success response leaves out error and nests the status object under "status".
    const json success =
        json::parse(encoder.encode(HelperCommandResponse{"r1", true, idle, std::nullopt}));
    EXPECT_FALSE(success.contains("error"));
    EXPECT_EQ(success["status"]["phase"], "idle");

    // The version text is compared exactly: two-space indent, one key per line and no final line
    // feed.
    EXPECT_EQ(encoder.encode(HelperVersionPayload{"11", "3"}),
              "{\n  \"helperVersion\": \"11\",\n  \"protocolVersion\": \"3\"\n}");
    EXPECT_EQ(QuillaroHelperVersion, "11");
    EXPECT_EQ(QuillaroHelperProtocolVersion, "3");
}

// The lock message prints the instant in UTC with milliseconds, cut rather than rounded: 1999 µs
// shows as ".001". commandFailed passes its text through, including empty text.
TEST(HelperCommandErrorTest, Messages) {
    struct Case {
        HelperCommandError error;
        std::string message;
    };
    const Case cases[] = {
        {HelperCommandError::activeSessionLocked(kInstant + 1h),
         "Session is locked until 2026-12-13T18:30:00.000Z."},
        {HelperCommandError::activeSessionLocked(kInstant + 1h + 1999us),
         "Session is locked until 2026-12-13T18:30:00.001Z."},
        {HelperCommandError::invalidCommand("stop"), "Invalid helper command: stop"},
        {HelperCommandError::missingArgument("command"), "Missing helper argument: command"},
        {HelperCommandError::commandFailed(""), ""},
        {HelperCommandError::commandFailed("ps: bad"), "ps: bad"},
        {HelperCommandError::sessionUpdateRejected("Active session id does not match."),
         "Active session id does not match."},
        {HelperCommandError::helperRequiresRoot(), "Helper mutation commands must run as root."},
        {HelperCommandError::sessionDecodeFailed(), "Could not decode helper session JSON."},
        {HelperCommandError::noActiveSession(), "No active session is available to update."},
        {HelperCommandError::sessionOwnedByAnotherUser(),
         "Active session can only be changed or ended by its owner during a lock."},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(testCase.error.errorDescription(), testCase.message);
        // helperErrorText gives the same message as errorDescription for each HelperCommandError.
        EXPECT_EQ(helperErrorText(testCase.error), testCase.message);
    }
    // For any other exception helperErrorText uses what(), and it substitutes non-empty text when
    // what() is empty.
    EXPECT_EQ(helperErrorText(std::runtime_error("disk full")), "disk full");
    EXPECT_FALSE(helperErrorText(std::runtime_error("")).empty());
}

}  // namespace
}  // namespace quillaro::helper
