/*
 * Converts the helper's model types to and from JSON text. Encoding builds an nlohmann::json tree
 * per type, leaving out optional members that are unset, and render prints it pretty with every
 * "/" escaped. Decoding first refuses nesting deeper than the support limit, then parses with
 * nlohmann. Each type's reader walks the tree through an ObjectReader carrying a dotted context
 * path, so a failure throws HelperJSONDecodingError naming the exact key, e.g.
 * "activeSession.apps[2].name". Wrong types, missing required keys and unknown command words all
 * fail rather than defaulting.
 */
#include "QuillaroBlockerCore/HelperJSONCodec.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "quillaro/support/Iso8601.hpp"
#include "quillaro/support/JsonNesting.hpp"

namespace quillaro::helper {

namespace {

using nlohmann::json;

// ---- Encoding ----------------------------------------------------------------------------

json instantJSON(Instant instant) { return support::formatISO8601(instant); }

// Declared ahead because arrayJSON's toJSON call is looked up where the template is defined. The
// event overload, defined below it, must already be visible there.
json toJSON(const HelperApp& app);
json toJSON(const HelperWebsite& website);
json toJSON(const HelperBlockedAppEvent& event);

json toJSON(const HelperApp& app) {
    json object = json::object();
    object["id"] = app.id;
    object["bundleIdentifier"] = app.bundleIdentifier;
    object["name"] = app.name;
    object["path"] = app.path;
    object["isRunning"] = app.isRunning;
    // Unset optionals are left out entirely rather than written as null; the decoder treats
    // absence and null alike.
    if (app.iconDataUri) object["iconDataUri"] = *app.iconDataUri;
    return object;
}

json toJSON(const HelperWebsite& website) {
    json object = json::object();
    object["id"] = website.id;
    object["domain"] = website.domain;
    object["includeSubdomains"] = website.includeSubdomains;
    object["includeWildcardSubdomains"] = website.includeWildcardSubdomains;
    return object;
}

template <typename T>
json arrayJSON(const std::vector<T>& values) {
    json array = json::array();
    for (const T& value : values) array.push_back(toJSON(value));
    return array;
}

json toJSON(const HelperSession& session) {
    json object = json::object();
    object["id"] = session.id;
    object["profileName"] = session.profileName;
    object["startedAt"] = instantJSON(session.startedAt);
    object["endsAt"] = instantJSON(session.endsAt);
    object["apps"] = arrayJSON(session.apps);
    object["websites"] = arrayJSON(session.websites);
    // websiteMode is always written, even though the decoder accepts its absence.
    object["websiteMode"] = session.websiteMode;
    object["browserBlockingApps"] = arrayJSON(session.browserBlockingApps);
    if (session.controlledChromeUserDataDir) {
        object["controlledChromeUserDataDir"] = *session.controlledChromeUserDataDir;
    }
    if (session.controlledChromeProcessMarker) {
        object["controlledChromeProcessMarker"] = *session.controlledChromeProcessMarker;
    }
    // Written as a JSON number, which the decoder's optionalUserID requires.
    if (session.ownerUserID) object["ownerUserID"] = *session.ownerUserID;
    return object;
}

json toJSON(const HelperBlockedAppEvent& event) {
    json object = json::object();
    object["id"] = event.id;
    object["sessionID"] = event.sessionID;
    object["bundleIdentifier"] = event.bundleIdentifier;
    object["name"] = event.name;
    object["path"] = event.path;
    object["occurredAt"] = instantJSON(event.occurredAt);
    return object;
}

json toJSON(const HelperStatus& status) {
    json object = json::object();
    object["phase"] = status.phase;
    object["helperInstalled"] = status.helperInstalled;
    object["hostsBlockPresent"] = status.hostsBlockPresent;
    object["pfAnchorPresent"] = status.pfAnchorPresent;
    if (status.activeSession) object["activeSession"] = toJSON(*status.activeSession);
    object["message"] = status.message;
    return object;
}

json toJSON(const HelperCommandRequest& request) {
    json object = json::object();
    object["id"] = request.id;
    // The command kind is written as its text, which requestFromJSON maps back through
    // helperCommandKindFromText.
    object["command"] = std::string(toText(request.command));
    if (request.session) object["session"] = toJSON(*request.session);
    // A set flag is written even when false, so "force": false and no force key stay distinct.
    if (request.force) object["force"] = *request.force;
    if (request.sentAt) object["sentAt"] = instantJSON(*request.sentAt);
    return object;
}

json toJSON(const HelperCommandResponse& response) {
    json object = json::object();
    object["id"] = response.id;
    object["ok"] = response.ok;
    if (response.status) object["status"] = toJSON(*response.status);
    if (response.error) object["error"] = *response.error;
    return object;
}

json toJSON(const HelperVersionPayload& version) {
    json object = json::object();
    object["helperVersion"] = version.helperVersion;
    object["protocolVersion"] = version.protocolVersion;
    return object;
}

json toJSON(const HelperErrorPayload& payload) {
    json object = json::object();
    object["error"] = payload.error;
    return object;
}

// Pretty-printed text (keys come sorted: objects are ordered maps) with every "/" escaped.
// A "/" can only stand inside a string of the dumped text, so escaping all of them is exact.
// Texts that are not valid UTF-8 (a command word, a path inside an error's description) have
// each bad byte written as U+FFFD, so encoding never fails.
std::string render(const json& value) {
    const std::string dumped = value.dump(2, ' ', false, json::error_handler_t::replace);
    std::string text;
    text.reserve(dumped.size() + 16);
    for (char character : dumped) {
        // E.g. the dumped "/Applications" becomes "\/Applications"; the backslash goes before the
        // slash.
        if (character == '/') text += '\\';
        text += character;
    }
    return text;
}

// ---- Decoding ----------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& message) { throw HelperJSONDecodingError(message); }

// The written instant as an Instant. An Instant spans about the years 1678 to 2261; a date
// beyond that (a session of millions of minutes ends in a far year) is held as the nearest
// whole second that fits, so such a session still runs and its end is never shortened by an
// overflow.
Instant representableInstant(support::Instant written) {
    // Function-local statics, computed once: the first and last whole seconds that an Instant can
    // hold.
    static const support::Instant earliest =
        std::chrono::ceil<std::chrono::seconds>(Instant::min());
    static const support::Instant latest = std::chrono::floor<std::chrono::seconds>(Instant::max());
    // Clamping happens before the conversion, so the conversion only sees values between earliest
    // and latest.
    return Instant(std::clamp(written, earliest, latest));
}

// E.g. ("", "id") gives "id", and ("activeSession", "apps") gives "activeSession.apps".
std::string keyPath(const std::string& context, const std::string& key) {
    return context.empty() ? key : context + "." + key;
}

// Reads the members of one JSON object under the strict rules.
class ObjectReader {
  public:
    // A non-object fails before the pointer is stored. The reader keeps only a pointer, so `value`
    // must outlive it.
    ObjectReader(const json& value, std::string context) : context_(std::move(context)) {
        if (!value.is_object()) {
            fail(context_.empty() ? "Expected a JSON object."
                                  : "Value at \"" + context_ + "\" is not an object.");
        }
        object_ = &value;
    }

    // The member's value, or null when the key is absent or its value is null.
    const json* optional(const std::string& key) const {
        const auto found = object_->find(key);
        // A null value counts as absent, so a required key holding null is reported as missing.
        if (found == object_->end() || found->is_null()) return nullptr;
        return &*found;
    }

    const json& required(const std::string& key) const {
        const json* value = optional(key);
        if (value == nullptr) fail("Key \"" + path(key) + "\" is missing.");
        return *value;
    }

    std::string text(const std::string& key) const { return asText(key, required(key)); }
    std::optional<std::string> optionalText(const std::string& key) const {
        const json* value = optional(key);
        if (value == nullptr) return std::nullopt;
        return asText(key, *value);
    }

    bool flag(const std::string& key) const { return asFlag(key, required(key)); }
    std::optional<bool> optionalFlag(const std::string& key) const {
        const json* value = optional(key);
        if (value == nullptr) return std::nullopt;
        return asFlag(key, *value);
    }

    // The value must be a string that parseISO8601 accepts. Out-of-range dates are clamped, not
    // refused.
    Instant instant(const std::string& key) const {
        const std::string value = text(key);
        const auto parsed = support::parseISO8601(value);
        if (!parsed) {
            fail("Key \"" + path(key) + "\" is not an internet date-time: \"" + value + "\".");
        }
        return representableInstant(*parsed);
    }

    // A user id: a whole number from 0 to 4294967295 written without fraction or exponent.
    std::optional<std::uint32_t> optionalUserID(const std::string& key) const {
        const json* value = optional(key);
        if (value == nullptr) return std::nullopt;
        // Negative numbers and numbers with a fraction or exponent are not number_unsigned and so
        // fail. 4294967296 passes the type check but fails the bound.
        if (!value->is_number_unsigned() ||
            value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            fail("Key \"" + path(key) + "\" is not a user id.");
        }
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    }

    template <typename T, typename Decode>
    std::vector<T> list(const std::string& key, const json& value, Decode decodeElement) const {
        if (!value.is_array()) fail("Key \"" + path(key) + "\" is not an array.");
        std::vector<T> result;
        result.reserve(value.size());
        for (std::size_t index = 0; index < value.size(); ++index) {
            result.push_back(
                decodeElement(value[index], path(key) + "[" + std::to_string(index) + "]"));
        }
        return result;
    }

    std::string path(const std::string& key) const { return keyPath(context_, key); }

  private:
    std::string asText(const std::string& key, const json& value) const {
        if (!value.is_string()) fail("Key \"" + path(key) + "\" is not a string.");
        return value.get<std::string>();
    }
    bool asFlag(const std::string& key, const json& value) const {
        if (!value.is_boolean()) fail("Key \"" + path(key) + "\" is not a boolean.");
        return value.get<bool>();
    }

    const json* object_ = nullptr;
    std::string context_;
};

HelperApp appFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    HelperApp app;
    // Keys are read in this order, so the first failing key in this order is the one reported.
    app.id = reader.text("id");
    app.bundleIdentifier = reader.text("bundleIdentifier");
    app.name = reader.text("name");
    app.path = reader.text("path");
    app.isRunning = reader.flag("isRunning");
    app.iconDataUri = reader.optionalText("iconDataUri");
    return app;
}

HelperWebsite websiteFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    HelperWebsite website;
    website.id = reader.text("id");
    website.domain = reader.text("domain");
    website.includeSubdomains = reader.flag("includeSubdomains");
    website.includeWildcardSubdomains =
        reader.optionalFlag("includeWildcardSubdomains").value_or(false);
    return website;
}

HelperSession sessionFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    HelperSession session;
    session.id = reader.text("id");
    session.profileName = reader.text("profileName");
    session.startedAt = reader.instant("startedAt");
    session.endsAt = reader.instant("endsAt");
    // apps and websites are required, though either may be an empty array.
    session.apps = reader.list<HelperApp>("apps", reader.required("apps"), appFromJSON);
    session.websites =
        reader.list<HelperWebsite>("websites", reader.required("websites"), websiteFromJSON);
    // A missing mode becomes "blocklist"; any string present is taken without checking its value.
    session.websiteMode = reader.optionalText("websiteMode").value_or("blocklist");
    // When absent, browserBlockingApps keeps the HelperSession's default.
    if (const json* browsers = reader.optional("browserBlockingApps")) {
        session.browserBlockingApps =
            reader.list<HelperApp>("browserBlockingApps", *browsers, appFromJSON);
    }
    session.controlledChromeUserDataDir = reader.optionalText("controlledChromeUserDataDir");
    session.controlledChromeProcessMarker = reader.optionalText("controlledChromeProcessMarker");
    session.ownerUserID = reader.optionalUserID("ownerUserID");
    return session;
}

HelperBlockedAppEvent eventFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    HelperBlockedAppEvent event;
    event.id = reader.text("id");
    event.sessionID = reader.text("sessionID");
    event.bundleIdentifier = reader.text("bundleIdentifier");
    event.name = reader.text("name");
    event.path = reader.text("path");
    event.occurredAt = reader.instant("occurredAt");
    return event;
}

HelperStatus statusFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    HelperStatus status;
    status.phase = reader.text("phase");
    status.helperInstalled = reader.flag("helperInstalled");
    status.hostsBlockPresent = reader.flag("hostsBlockPresent");
    status.pfAnchorPresent = reader.flag("pfAnchorPresent");
    if (const json* session = reader.optional("activeSession")) {
        // The nested session's context is "activeSession" (prefixed when this status is itself
        // nested), so its errors name that path.
        status.activeSession = sessionFromJSON(*session, reader.path("activeSession"));
    }
    status.message = reader.text("message");
    return status;
}

HelperCommandRequest requestFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    HelperCommandRequest request;
    request.id = reader.text("id");
    const std::string command = reader.text("command");
    const auto kind = helperCommandKindFromText(command);
    // An unknown word fails here rather than defaulting to some command.
    if (!kind)
        fail("Key \"" + reader.path("command") + "\" names no command: \"" + command + "\".");
    request.command = *kind;
    if (const json* session = reader.optional("session")) {
        request.session = sessionFromJSON(*session, reader.path("session"));
    }
    request.force = reader.optionalFlag("force");
    // optional() is checked first because instant() goes through required(), which would fail on
    // absence.
    if (reader.optional("sentAt") != nullptr) request.sentAt = reader.instant("sentAt");
    return request;
}

HelperCommandResponse responseFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    HelperCommandResponse response;
    response.id = reader.text("id");
    response.ok = reader.flag("ok");
    if (const json* status = reader.optional("status")) {
        response.status = statusFromJSON(*status, reader.path("status"));
    }
    // ok, status and error are each read on their own; no combination of them is refused.
    response.error = reader.optionalText("error");
    return response;
}

HelperVersionPayload versionFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    return HelperVersionPayload{reader.text("helperVersion"), reader.text("protocolVersion")};
}

HelperErrorPayload errorPayloadFromJSON(const json& value, const std::string& context) {
    ObjectReader reader(value, context);
    return HelperErrorPayload{reader.text("error")};
}

json parse(std::string_view text) {
    // Checked on the raw text so that over-deep data is refused before nlohmann builds any value.
    if (support::jsonNestingExceeds(text)) {
        fail("The data nests arrays and objects deeper than " +
             std::to_string(support::kMaximumJSONNestingDepth) + " levels.");
    }
    try {
        // nlohmann errors are rethrown as HelperJSONDecodingError carrying nlohmann's own text.
        // fail never returns, so no return follows the catch.
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& error) {
        fail(std::string("The data is not valid JSON: ") + error.what());
    }
}

}  // namespace

// Each encode overload is toJSON followed by render, so all output has the same layout and slash
// escaping.
std::string HelperJSONEncoder::encode(const HelperApp& value) const {
    return render(toJSON(value));
}
std::string HelperJSONEncoder::encode(const HelperWebsite& value) const {
    return render(toJSON(value));
}
std::string HelperJSONEncoder::encode(const HelperSession& value) const {
    return render(toJSON(value));
}
std::string HelperJSONEncoder::encode(const HelperBlockedAppEvent& value) const {
    return render(toJSON(value));
}
// A list of events is written as a bare top-level array.
std::string HelperJSONEncoder::encode(const std::vector<HelperBlockedAppEvent>& value) const {
    return render(arrayJSON(value));
}
std::string HelperJSONEncoder::encode(const HelperStatus& value) const {
    return render(toJSON(value));
}
std::string HelperJSONEncoder::encode(const HelperCommandRequest& value) const {
    return render(toJSON(value));
}
std::string HelperJSONEncoder::encode(const HelperCommandResponse& value) const {
    return render(toJSON(value));
}
std::string HelperJSONEncoder::encode(const HelperVersionPayload& value) const {
    return render(toJSON(value));
}
std::string HelperJSONEncoder::encode(const HelperErrorPayload& value) const {
    return render(toJSON(value));
}

template <>
HelperApp HelperJSONDecoder::decode<HelperApp>(std::string_view json) const {
    // Top-level decoders start with an empty context, so error paths begin at the key itself, e.g.
    // "endsAt".
    return appFromJSON(parse(json), {});
}
template <>
HelperWebsite HelperJSONDecoder::decode<HelperWebsite>(std::string_view json) const {
    return websiteFromJSON(parse(json), {});
}
template <>
HelperSession HelperJSONDecoder::decode<HelperSession>(std::string_view json) const {
    return sessionFromJSON(parse(json), {});
}
template <>
HelperBlockedAppEvent HelperJSONDecoder::decode<HelperBlockedAppEvent>(
    std::string_view json) const {
    return eventFromJSON(parse(json), {});
}
template <>
std::vector<HelperBlockedAppEvent> HelperJSONDecoder::decode<std::vector<HelperBlockedAppEvent>>(
    std::string_view json) const {
    const auto value = parse(json);
    // The top level must be an array. Each element's context is its index, so errors read e.g.
    // "[3].occurredAt".
    if (!value.is_array()) fail("Expected a JSON array.");
    std::vector<HelperBlockedAppEvent> events;
    events.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
        events.push_back(eventFromJSON(value[index], "[" + std::to_string(index) + "]"));
    }
    return events;
}
template <>
HelperStatus HelperJSONDecoder::decode<HelperStatus>(std::string_view json) const {
    return statusFromJSON(parse(json), {});
}
template <>
HelperCommandRequest HelperJSONDecoder::decode<HelperCommandRequest>(std::string_view json) const {
    return requestFromJSON(parse(json), {});
}
template <>
HelperCommandResponse HelperJSONDecoder::decode<HelperCommandResponse>(
    std::string_view json) const {
    return responseFromJSON(parse(json), {});
}
template <>
HelperVersionPayload HelperJSONDecoder::decode<HelperVersionPayload>(std::string_view json) const {
    return versionFromJSON(parse(json), {});
}
template <>
HelperErrorPayload HelperJSONDecoder::decode<HelperErrorPayload>(std::string_view json) const {
    return errorPayloadFromJSON(parse(json), {});
}

}  // namespace quillaro::helper
