#include "quillaro/platform/NativeModule.hpp"

namespace quillaro::platform {

std::string ExportRecord::exportedName() const {
    if (!jsName.empty()) return jsName;
    auto colon = declaration.find(':');
    std::string name = declaration.substr(0, colon);
    // Tolerate white space around the selector's first part.
    auto first = name.find_first_not_of(" \t\n");
    auto last = name.find_last_not_of(" \t\n");
    if (first == std::string::npos) return {};
    return name.substr(first, last - first + 1);
}

}  // namespace quillaro::platform
