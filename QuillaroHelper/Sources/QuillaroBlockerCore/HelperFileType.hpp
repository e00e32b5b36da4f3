#pragma once

namespace quillaro::helper {

// What stands at a path or name itself; a symbolic link is reported as such, never followed.
enum class HelperFileType { none, regularFile, directory, symbolicLink, other };

}  // namespace quillaro::helper
