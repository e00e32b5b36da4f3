#pragma once

// The shared folder and its command folder as one preparation of them left them: both opened
// without following a symbolic link, the command folder relative to the opened shared folder.
//
// Every local user can write in the shared folder, so paths there cannot be trusted from one
// step to the next: a user may swap either folder for a link at any moment. The operations that
// follow a preparation (listing, reading and deleting requests, writing responses, the readiness
// file and the event log) therefore go through these two open folders and never look a path up
// again. Made by BlockerService::prepareCommandDirectory() and owned by the operation that asked
// for it, for that one operation; it lives on the service's thread.

#include <memory>

#include "QuillaroBlockerCore/HelperDirectory.hpp"

namespace quillaro::helper {

struct PreparedSharedFolder {
    std::unique_ptr<HelperDirectory> sharedFolder;   // holds the readiness file and event log
    std::unique_ptr<HelperDirectory> commandFolder;  // holds the request and response files
};

}  // namespace quillaro::helper
