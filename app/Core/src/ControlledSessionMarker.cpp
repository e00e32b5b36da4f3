/*
 * Makes a fresh marker string from a fixed prefix followed by a new lowercase UUID.
 */
#include "quillaro/app/ControlledSessionMarker.hpp"

#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/support/Uuid.hpp"

namespace quillaro::app {

std::string makeControlledSessionMarker() {
    return std::string(kControlledSessionMarkerPrefix) + support::makeLowercaseUuid();
}

}  // namespace quillaro::app
