#pragma once

// The records that the helper exchanges with the application as JSON: the session it keeps,
// the command files, its status and version outputs and the entries of the event log.
//
// Every record is an immutable value (build it with every field, in declared order; nothing
// changes it afterwards) that may be copied and read from any thread. The JSON form of each
// record is written and read by HelperJSONEncoder and HelperJSONDecoder (HelperJSONCodec.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillaro::helper {

// A point in time, kept with sub-second precision in memory; JSON carries whole seconds.
using Instant = std::chrono::system_clock::time_point;

// The helper's build version and the command protocol's version. The application requires
// protocol "3" and compares helper versions for equality only.
inline constexpr std::string_view QuillaroHelperVersion = "11";
inline constexpr std::string_view QuillaroHelperProtocolVersion = "3";

// One application target of a session.
struct HelperApp {
    std::string id;
    std::string bundleIdentifier;
    std::string name;
    std::string path;  // path of the application bundle; running processes are matched by it
    bool isRunning = false;
    std::optional<std::string> iconDataUri;

    friend bool operator==(const HelperApp&, const HelperApp&) = default;
};

// One website target of a session; carried, never interpreted, by the helper.
struct HelperWebsite {
    std::string id;
    std::string domain;
    bool includeSubdomains = false;
    bool includeWildcardSubdomains = false;  // false when absent on reading

    friend bool operator==(const HelperWebsite&, const HelperWebsite&) = default;
};

// One locked session: the session file of `apply`/`update`, a request's `session`, the state
// file "active-session.json" and the `activeSession` of a status.
struct HelperSession {
    std::string id;
    std::string profileName;
    Instant startedAt;
    Instant endsAt;  // the session runs while endsAt lies strictly after the current time
    std::vector<HelperApp> apps;
    std::vector<HelperWebsite> websites;
    std::string websiteMode;                     // "blocklist" when absent on reading
    std::vector<HelperApp> browserBlockingApps;  // empty when absent on reading
    std::optional<std::string> controlledChromeUserDataDir;
    std::optional<std::string> controlledChromeProcessMarker;
    // The user whose request applied the session (the owner of the request file). While the
    // session runs, only that user, or root, may change or end it, and only that user's
    // processes are stopped. Absent for a session applied by root at the command line and in
    // state files written before owners were kept: such a session is anyone's to change under
    // the lock rules, and stops every ordinary user's processes. Set by the helper alone:
    // whatever a request's session says here is replaced.
    std::optional<std::uint32_t> ownerUserID = std::nullopt;

    friend bool operator==(const HelperSession&, const HelperSession&) = default;
};

// One application that the helper stopped; an element of "blocked-app-events.json".
struct HelperBlockedAppEvent {
    std::string id;
    std::string sessionID;
    std::string bundleIdentifier;
    std::string name;
    std::string path;
    Instant occurredAt;

    friend bool operator==(const HelperBlockedAppEvent&, const HelperBlockedAppEvent&) = default;
};

// The helper's report after an operation.
struct HelperStatus {
    std::string phase;  // "active", "idle" or "expired"
    bool helperInstalled = true;
    bool hostsBlockPresent = false;
    bool pfAnchorPresent = false;
    std::optional<HelperSession> activeSession;  // present only while phase is "active"
    std::string message;

    friend bool operator==(const HelperStatus&, const HelperStatus&) = default;
};

// The command of a request file. The other command-line words cannot be sent in a request.
enum class HelperCommandKind { apply, cleanup, restore, update };

// The value for one of the four exact texts ("apply", "cleanup", "restore", "update").
std::optional<HelperCommandKind> helperCommandKindFromText(std::string_view text);
std::string_view toText(HelperCommandKind kind);

// The content of one request file of the command folder.
struct HelperCommandRequest {
    std::string id;
    HelperCommandKind command = HelperCommandKind::apply;
    std::optional<HelperSession> session;  // needed by apply and update
    std::optional<bool> force;             // read by restore only; absent counts as false
    // When the request was written; the daemon carries out only requests sent within a short
    // window of its own clock, and each id once.
    std::optional<Instant> sentAt;

    friend bool operator==(const HelperCommandRequest&, const HelperCommandRequest&) = default;
};

// The content of one response file of the command folder.
struct HelperCommandResponse {
    std::string id;
    bool ok = false;
    std::optional<HelperStatus> status;  // present exactly when ok is true
    std::optional<std::string> error;    // present exactly when ok is false

    friend bool operator==(const HelperCommandResponse&, const HelperCommandResponse&) = default;
};

// The output of `version`.
struct HelperVersionPayload {
    std::string helperVersion;
    std::string protocolVersion;

    friend bool operator==(const HelperVersionPayload&, const HelperVersionPayload&) = default;
};

// The command line's error output: {"error": message}.
struct HelperErrorPayload {
    std::string error;

    friend bool operator==(const HelperErrorPayload&, const HelperErrorPayload&) = default;
};

}  // namespace quillaro::helper
