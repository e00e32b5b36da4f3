#pragma once

#include <optional>
#include <string_view>

namespace quillaro::platform {

// Which service manager keeps the helper daemon running on this machine, in place of launchd:
// systemd where it runs; otherwise none, and the helper's own `watch` process runs detached and
// is recognised by its exact command line ("<installed helper> watch").
enum class ServiceManagerKind { systemd, process };

// systemd when "/run/systemd/system" is a folder (systemd is the running init system), else
// process. Reads the file system only; safe on every thread.
ServiceManagerKind detectServiceManager();

// "systemd" or "process": the installer script's --service-manager value.
std::string_view serviceManagerName(ServiceManagerKind kind);

// The systemd unit that runs the daemon labelled `label`: `label` + ".service".
inline constexpr std::string_view kSystemdUnitSuffix = ".service";

}  // namespace quillaro::platform
