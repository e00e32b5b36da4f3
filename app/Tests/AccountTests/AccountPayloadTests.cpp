/*
 * Tests the JSON normalisers for account data. They cover the text trimmer, which strips white
 * space at both ends and cuts to a length counted in UTF-16 units. They also cover the pending
 * OAuth login and pending account link parsers, which keep only known keys and return either a
 * cleaned payload or nothing, and the machine identity builder, which reads version keys from an
 * information list. Most tests are table-driven: each case copies a valid baseline dictionary,
 * applies one change, and then either runs the case's check or expects no payload.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillaro/app/AccountPayloads.hpp"
#include "quillaro/app/TrimmedText.hpp"

namespace quillaro::app {
namespace {

using Json = nlohmann::json;

// "😀" is one character of two UTF-16 units.
const std::string kEmoji = "\xF0\x9F\x98\x80";

// Builds `count` copies of `piece` to make inputs just past a length limit, e.g. repeated("s",
// 600) against the 512-unit cut on state; a count of 0 gives an empty string.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(TrimmedTextTest, TrimsWhiteSpaceAndLineBreaksAndCutsInUtf16Units) {
    // Each case pairs a raw JSON value (not only strings) with a maximum length and the exact
    // expected result; `name` labels a failing case.
    struct Case {
        const char* name;
        Json value;
        std::size_t maximum;
        std::string expected;
    };
    // Emoji cases count one UTF-16 unit per "a" and two per emoji. With kEmoji + "ab" and maximum
    // 3, the emoji uses 2 units and "a" 1, so "b" is dropped. With "a" + kEmoji and maximum 2, the
    // emoji would bring the total to 3, so it is dropped whole rather than split. Each accented
    // letter is two UTF-8 bytes but one unit, so maximum 2 keeps two of the three, which shows the
    // count is not in bytes.
    const Case cases[] = {
        {"plain", "abc", 10, "abc"},
        {"spaces and tabs", " \t abc \t ", 10, "abc"},
        {"line breaks", "\r\n\v\fabc\n\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", 10, "abc"},
        {"space separators",
         "\xC2\xA0\xE3\x80\x80\xE2\x80\x89"
         "abc\xE2\x80\xAF\xE2\x81\x9F",
         10, "abc"},
        {"inner space kept", "  a b\tc  ", 10, "a b\tc"},
        {"zero-width space is no white space",
         "\xE2\x80\x8B"
         "a",
         10,
         "\xE2\x80\x8B"
         "a"},
        {"only white space", " \n\t ", 10, ""},
        {"cut after trimming", "  abcdef  ", 3, "abc"},
        {"two-unit character counts two", kEmoji + "ab", 3, kEmoji + "a"},
        {"a pair is never split", "a" + kEmoji, 2, "a"},
        {"accented letters count one", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"a number reads as empty", 5, 10, ""},
        {"null reads as empty", nullptr, 10, ""},
        {"a dictionary reads as empty", Json::object(), 10, ""},
    };
    for (const auto& c : cases) {
        // Streaming `c.name` into the assertion labels which row failed, since the loop otherwise
        // reports the same line for every case.
        EXPECT_EQ(text::trimmedString(c.value, c.maximum), c.expected) << c.name;
    }
    // A bare null is passed straight in, not through the table, to check the absent case on its
    // own.
    EXPECT_EQ(text::trimmedString(nullptr, 10), "") << "absent";
    // "a" (1 unit) + emoji (2) + accented letter (1) gives 4 units, although the UTF-8 byte length
    // is 1 + 4 + 2 = 7.
    EXPECT_EQ(text::utf16Length("a" + kEmoji + "\xC3\xA9"), 4u);
}

// Baseline with all six keys, already trimmed and within every limit, so a correct parser returns
// it unchanged.
Json validLogin() {
    return Json{{"provider", "google"},
                {"intent", "linkAccount"},
                {"state", "state-1"},
                {"codeVerifier", "verifier-1"},
                {"redirectUri", "https://example.org/callback"},
                {"machine",
                 {{"machineId", "7E1A69B0-9ED4-4501-AA09-DF3949FC693F"},
                  {"platform", "MACOS"},
                  {"appVersion", "1.0 (1)"}}}};
}

TEST(PendingOAuthLoginTest, KeepsExactlyTheSixKeysTrimmedAndCut) {
    // Surrounding white space on state and unknown keys at both the top level and inside machine
    // are added. Comparing the result with the untouched baseline shows trimming and that unknown
    // keys are dropped at both levels.
    Json login = validLogin();
    login["state"] = "  state-1\n";
    login["extra"] = "dropped";
    login["machine"]["serial"] = "dropped";
    auto payload = pendingOAuthLoginPayloadFromDictionary(login);
    ASSERT_TRUE(payload);
    Json expected = validLogin();
    // Whole-object equality also proves that no extra key survived.
    EXPECT_EQ(*payload, expected);
}

TEST(PendingOAuthLoginTest, ValidatesEveryField) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        // An empty optional marks a case whose input the parser must reject; a present check
        // inspects the accepted payload.
        std::optional<std::function<void(const Json&)>> check;  // nothing: invalid
    };
    const auto invalid = std::nullopt;
    // Provider must match exactly in lower case, and case variants fail. A missing or non-string
    // intent becomes signIn, but an unknown or empty string fails. State, verifier and redirect
    // must be non-empty after trimming and are cut. The verifier of 300 emoji keeps 256 emoji,
    // which is 512 UTF-16 units. Platform must be exactly "MACOS", untrimmed. An empty or
    // non-string appVersion is left out rather than rejecting the login.
    const Case cases[] = {
        {"github", [](Json& l) { l["provider"] = "github"; }, [](const Json&) {}},
        {"apple", [](Json& l) { l["provider"] = "apple"; }, [](const Json&) {}},
        {"capitalised provider", [](Json& l) { l["provider"] = "Google"; }, invalid},
        {"upper-case provider", [](Json& l) { l["provider"] = "GOOGLE"; }, invalid},
        {"provider not a string", [](Json& l) { l["provider"] = 1; }, invalid},
        {"no intent means signIn", [](Json& l) { l.erase("intent"); },
         [](const Json& p) { EXPECT_EQ(p["intent"], "signIn"); }},
        {"intent of another type means signIn", [](Json& l) { l["intent"] = true; },
         [](const Json& p) { EXPECT_EQ(p["intent"], "signIn"); }},
        {"unknown intent", [](Json& l) { l["intent"] = "signUp"; }, invalid},
        {"empty intent", [](Json& l) { l["intent"] = ""; }, invalid},
        {"state of white space", [](Json& l) { l["state"] = " \n "; }, invalid},
        {"state not a string", [](Json& l) { l["state"] = 12; }, invalid},
        {"no code verifier", [](Json& l) { l.erase("codeVerifier"); }, invalid},
        {"empty redirect", [](Json& l) { l["redirectUri"] = ""; }, invalid},
        {"state cut to 512 units", [](Json& l) { l["state"] = repeated("s", 600); },
         [](const Json& p) { EXPECT_EQ(p["state"], repeated("s", 512)); }},
        {"verifier cut in UTF-16 units", [](Json& l) { l["codeVerifier"] = repeated(kEmoji, 300); },
         [](const Json& p) { EXPECT_EQ(p["codeVerifier"], repeated(kEmoji, 256)); }},
        {"redirect cut to 2000", [](Json& l) { l["redirectUri"] = repeated("r", 2001); },
         [](const Json& p) { EXPECT_EQ(p["redirectUri"], repeated("r", 2000)); }},
        {"machine not a dictionary", [](Json& l) { l["machine"] = "mac"; }, invalid},
        {"machine id empty", [](Json& l) { l["machine"]["machineId"] = "  "; }, invalid},
        {"machine id cut to 200", [](Json& l) { l["machine"]["machineId"] = repeated("m", 201); },
         [](const Json& p) { EXPECT_EQ(p["machine"]["machineId"], repeated("m", 200)); }},
        {"lower-case platform", [](Json& l) { l["machine"]["platform"] = "macos"; }, invalid},
        {"platform with spaces", [](Json& l) { l["machine"]["platform"] = " MACOS"; }, invalid},
        {"no platform", [](Json& l) { l["machine"].erase("platform"); }, invalid},
        {"app version cut to 100 after trimming",
         [](Json& l) { l["machine"]["appVersion"] = "  " + repeated("v", 150); },
         [](const Json& p) { EXPECT_EQ(p["machine"]["appVersion"], repeated("v", 100)); }},
        {"empty app version left out", [](Json& l) { l["machine"]["appVersion"] = " "; },
         [](const Json& p) { EXPECT_FALSE(p["machine"].contains("appVersion")); }},
        {"app version of another type left out", [](Json& l) { l["machine"]["appVersion"] = 2; },
         [](const Json& p) { EXPECT_FALSE(p["machine"].contains("appVersion")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh baseline, so one case's change never leaks into the next.
        Json login = validLogin();
        c.change(login);
        auto payload = pendingOAuthLoginPayloadFromDictionary(login);
        // Cases with no check expect the parser to give nothing, and nothing more is examined.
        if (!c.check) {
            EXPECT_FALSE(payload);
            continue;
        }
        ASSERT_TRUE(payload);
        (*c.check)(*payload);
        // The top level keeps six keys even when intent was absent, since it is filled with
        // signIn; a left-out appVersion only shrinks the nested machine object.
        EXPECT_EQ(payload->size(), 6u);
    }
    // An empty dictionary lacks the required keys, and an array is not a dictionary, so both are
    // rejected.
    EXPECT_FALSE(pendingOAuthLoginPayloadFromDictionary(Json::object()));
    EXPECT_FALSE(pendingOAuthLoginPayloadFromDictionary(Json::array()));
}

Json validLink() {
    // Unlike the login, provider names here are upper case, both for the provider and inside
    // existingProviders.
    return Json{{"linkingToken", "link-token"},
                {"provider", "GITHUB"},
                {"existingProviders", {"APPLE", "GOOGLE"}},
                {"createdAt", "2026-01-02T03:04:05Z"}};
}

TEST(PendingAccountLinkTest, ValidatesEveryField) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::optional<std::function<void(const Json&)>> check;
    };
    const auto invalid = std::nullopt;
    // existingProviders must be an array, possibly empty, of known upper-case names, kept in the
    // given order with repeats. The token is trimmed and cut to 2048. createdAt is checked as a
    // full date-time with Z or an offset, then kept as trimmed text rather than reformatted. An
    // impossible day, a comma, a missing zone, ten fractional digits or a dot with no digits
    // fails. Over 64 characters is rejected, not cut.
    const Case cases[] = {
        {"as given", [](Json&) {}, [](const Json& p) { EXPECT_EQ(p, validLink()); }},
        {"extra keys dropped", [](Json& l) { l["extra"] = 1; },
         [](const Json& p) { EXPECT_EQ(p, validLink()); }},
        {"empty existing providers", [](Json& l) { l["existingProviders"] = Json::array(); },
         [](const Json& p) { EXPECT_EQ(p["existingProviders"], Json::array()); }},
        {"order and repeats kept",
         [](Json& l) {
             l["existingProviders"] = {"GOOGLE", "APPLE", "GOOGLE"};
         },
         [](const Json& p) {
             // The result equals the input list exactly, so duplicates are not removed and nothing
             // is sorted.
             EXPECT_EQ(p["existingProviders"], Json({"GOOGLE", "APPLE", "GOOGLE"}));
         }},
        {"lower-case existing provider",
         [](Json& l) {
             // One bad element rejects the whole link instead of being dropped from the list.
             l["existingProviders"] = {"APPLE", "apple"};
         },
         invalid},
        {"existing provider of another type",
         [](Json& l) {
             // A non-string element likewise rejects the whole link.
             l["existingProviders"] = {"APPLE", 1};
         },
         invalid},
        {"existing providers not an array", [](Json& l) { l["existingProviders"] = "APPLE"; },
         invalid},
        {"no existing providers", [](Json& l) { l.erase("existingProviders"); }, invalid},
        {"lower-case provider", [](Json& l) { l["provider"] = "github"; }, invalid},
        {"unknown provider", [](Json& l) { l["provider"] = "FACEBOOK"; }, invalid},
        {"token of white space", [](Json& l) { l["linkingToken"] = "\n"; }, invalid},
        {"token trimmed and cut to 2048",
         [](Json& l) { l["linkingToken"] = " " + repeated("t", 3000); },
         [](const Json& p) { EXPECT_EQ(p["linkingToken"], repeated("t", 2048)); }},
        {"createdAt with an offset", [](Json& l) { l["createdAt"] = "2026-01-02T04:04:05+01:00"; },
         [](const Json& p) { EXPECT_EQ(p["createdAt"], "2026-01-02T04:04:05+01:00"); }},
        {"createdAt trimmed, stored as text",
         [](Json& l) { l["createdAt"] = " 2026-01-02T03:04:05Z\n"; },
         [](const Json& p) { EXPECT_EQ(p["createdAt"], "2026-01-02T03:04:05Z"); }},
        {"createdAt with milliseconds, as the interface writes it",
         [](Json& l) { l["createdAt"] = "2026-01-02T03:04:05.678Z"; },
         [](const Json& p) { EXPECT_EQ(p["createdAt"], "2026-01-02T03:04:05.678Z"); }},
        {"createdAt with one fractional digit and an offset",
         [](Json& l) { l["createdAt"] = "2026-01-02T03:04:05.6-02:00"; }, [](const Json&) {}},
        {"createdAt with a dot and no digits",
         [](Json& l) { l["createdAt"] = "2026-01-02T03:04:05.Z"; }, invalid},
        {"createdAt with ten fractional digits",
         [](Json& l) { l["createdAt"] = "2026-01-02T03:04:05.1234567890Z"; }, invalid},
        {"createdAt with a comma", [](Json& l) { l["createdAt"] = "2026-01-02T03:04:05,678Z"; },
         invalid},
        {"createdAt without a zone", [](Json& l) { l["createdAt"] = "2026-01-02T03:04:05.678"; },
         invalid},
        {"createdAt a date alone", [](Json& l) { l["createdAt"] = "2026-01-02"; }, invalid},
        {"createdAt an impossible day", [](Json& l) { l["createdAt"] = "2026-02-30T03:04:05Z"; },
         invalid},
        {"createdAt no date", [](Json& l) { l["createdAt"] = "yesterday"; }, invalid},
        {"createdAt a number", [](Json& l) { l["createdAt"] = 1767323045; }, invalid},
        {"createdAt longer than 64",
         [](Json& l) { l["createdAt"] = "2026-01-02T03:04:05." + repeated("0", 60) + "Z"; },
         invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh baseline per case keeps each change isolated.
        Json link = validLink();
        c.change(link);
        auto payload = pendingAccountLinkPayloadFromDictionary(link);
        if (!c.check) {
            EXPECT_FALSE(payload);
            continue;
        }
        ASSERT_TRUE(payload);
        (*c.check)(*payload);
        // Exactly four keys remain after any accepted case, so extra keys never pass through.
        EXPECT_EQ(payload->size(), 4u);
    }
}

// The id is copied and platform is always "MACOS". With both version keys as strings, appVersion
// is "short (build)". With only the build, it is the build alone. An empty build leaves the short
// version alone. Non-string values, an empty list or a null list leave appVersion out.
TEST(MachineIdentityPayloadTest, AppVersionFollowsTheInformationList) {
    struct Case {
        Json list;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "27"}}, "1.4 (27)"},
        {{{"CFBundleVersion", "27"}}, "27"},
        {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", ""}}, "1.4"},
        {{{"CFBundleShortVersionString", 1.4}, {"CFBundleVersion", 27}}, std::nullopt},
        {Json::object(), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // The list's JSON text serves as the case label, since these cases carry no name.
        SCOPED_TRACE(c.list.dump());
        Json payload = machineIdentityPayload("ID", c.list);
        EXPECT_EQ(payload["machineId"], "ID");
        EXPECT_EQ(payload["platform"], "MACOS");
        if (c.expected) {
            EXPECT_EQ(payload["appVersion"], *c.expected);
        } else {
            // With no expected version, the key must be absent, not present with an empty or null
            // value.
            EXPECT_FALSE(payload.contains("appVersion"));
        }
    }
}

}  // namespace
}  // namespace quillaro::app
