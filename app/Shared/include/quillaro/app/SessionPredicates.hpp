#pragma once

#include <string>
#include <string_view>

#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

// Questions about a session dictionary (`SessionPayload`) that the application core and the
// controlled browser must answer identically. Stateless; safe on every thread.

// True when `endsAt` (a string; anything else reads as empty) parses and lies strictly after
// `now` (the system clock's present moment when not given; `endsAt` has whole seconds, so it lies
// after a moment exactly when it lies after that moment's second).
bool sessionIsActive(const LooseValue& session);
bool sessionIsActive(const LooseValue& session, std::chrono::system_clock::time_point now);

// Whether the session runs the controlled browser: `browserEnforcementEnabled` decides when it
// is a number (booleans included) or a string (read as `stringBooleanValue`); otherwise true
// exactly when `websites` is a non-empty array.
bool sessionNeedsControlledBrowser(const LooseValue& session);

// `controlledChromeProcessMarker` when it is a string, else the empty string.
std::string sessionProcessMarker(const LooseValue& session);

// The boolean reading of a text: true when, after leading white space (the tab and the Unicode
// space separators; a line break is not white space here) and an optional sign followed by zeros,
// it begins with "Y", "y", "T", "t" or a digit 1 to 9.
bool stringBooleanValue(std::string_view text);

}  // namespace quillaro::app
