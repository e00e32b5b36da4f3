#pragma once

#include <string>

namespace quillaro::app {

// A new process marker for a controlled-browser session: "--quillaro-controlled-session="
// followed by a fresh random UUID in lower case. Passed to the controlled Chrome as an argument
// of its own; identifies its processes to the monitor and to the helper. Safe on every thread.
std::string makeControlledSessionMarker();

}  // namespace quillaro::app
