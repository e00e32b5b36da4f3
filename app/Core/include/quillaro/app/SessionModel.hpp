#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/LooseValue.hpp"
#include "quillaro/app/NativeError.hpp"
#include "quillaro/platform/DesktopApplicationCatalog.hpp"

namespace quillaro::app {

// The session model of the native module: builds a new `SessionPayload` from a start request,
// merges an update request into the running session (an update only extends: a later or equal
// end, more targets), and derives the form of a session that is sent to the helper.
//
// Sessions are loose dictionaries with the keys `id`, `profileName`, `startedAt`, `endsAt`,
// `apps`, `websites`, `websiteMode` and `browserEnforcementEnabled`, plus, while the session uses
// the controlled browser, `controlledChromeUserDataDir`, `controlledChromeProcessMarker` and
// `browserBlockingApps`.
//
// Durations are whole minutes; a value that is not a finite number counts as absent, and every
// end is clamped to the latest instant the date form can write (9999-12-31T23:59:59Z), so no
// duration, however large, overflows.
//
// Holds only its settings; pure apart from the clock, random identifiers and the browser test on
// disk. Called on the native module's method queue; safe on every thread.
class SessionModel {
  public:
    using Now = std::function<Date()>;

    // `browserRoot`: the folder below which the built-in browsers' paths are looked up ("/" in
    // the application). `controlledChromeProfileBase`: the controlled-Chrome profile base, whose
    // "Profile" folder becomes a session's profile folder. `now`: the clock (the system clock
    // when empty).
    // `desktopApplications`: the installed desktop applications whose web browsers join the
    // browser list (none: only the built-in table); not owned, outlives the model.
    SessionModel(std::filesystem::path browserRoot,
                 std::filesystem::path controlledChromeProfileBase, Now now = {},
                 platform::DesktopApplicationCatalog* desktopApplications = nullptr);

    // `sessionFromRequest:`: a new session from a start request (`durationMinutes`,
    // `profileName`, `apps`, `websites`, `websiteMode`, `preparedBrowserSession`.`id`). Wrong
    // types take the defaults: 45 minutes (0 or less gives 60 seconds), "Deep Work", no targets,
    // "allowlist", a new lower-case UUID.
    LooseValue sessionFromRequest(const LooseValue& request) const;

    // `updatedActiveSessionFromRequest:currentSession:error:`: the current session extended by
    // `additionalMinutes` (negative counts as 0) with the requested `apps` and `websites` merged
    // in and the requested `websiteMode`. `id`, `profileName`, `startedAt` and every other key of
    // the current session are kept. When the current `endsAt` does not parse or has passed:
    // nothing, and `error` (when given) is "session_expired" / "Active session has expired.".
    std::optional<LooseValue> updatedActiveSessionFromRequest(const LooseValue& request,
                                                              const LooseValue& currentSession,
                                                              NativeError* error) const;

    // `helperSessionFromSession:`: the copy of a session sent to the helper in "apply" and
    // "update" commands: fresh browser table and profile folder while the session needs the
    // controlled browser, none of the three browser keys otherwise, a valid `websiteMode`.
    LooseValue helperSessionFromSession(const LooseValue& session) const;

    // The installed browsers of the built-in table below this model's browser root, then the
    // desktop applications that are web browsers (see `browserBlockingApps` in
    // BrowserBlockingApps.hpp).
    LooseValue browserBlockingApps() const;

    // The default controlled-Chrome profile folder, built anew on each call.
    std::string defaultControlledChromeProfilePath() const;

  private:
    // Adds or removes the three browser keys of `session` for a session that does (or does not)
    // use the controlled browser; keeps a non-empty profile folder and marker.
    void applyBrowserKeys(LooseValue& session, bool enforcement) const;

    std::filesystem::path browserRoot_;
    std::filesystem::path controlledChromeProfileBase_;
    Now now_;
    platform::DesktopApplicationCatalog* desktopApplications_;
};

}  // namespace quillaro::app
