/*
 * Decides that the host runs under systemd when /run/systemd/system exists as a directory, and
 * gives each kind a short name. Any other host counts as a plain process.
 */
#include "quillaro/platform/ServiceManager.hpp"

#include <sys/stat.h>

namespace quillaro::platform {

ServiceManagerKind detectServiceManager() {
    struct stat info {};
    if (::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode)) {
        return ServiceManagerKind::systemd;
    }
    return ServiceManagerKind::process;
}

std::string_view serviceManagerName(ServiceManagerKind kind) {
    return kind == ServiceManagerKind::systemd ? "systemd" : "process";
}

}  // namespace quillaro::platform
