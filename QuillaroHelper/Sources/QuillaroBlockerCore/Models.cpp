/*
 * Maps HelperCommandKind to and from the exact lowercase words of request files. Parsing is
 * case-sensitive and returns nullopt for any other text, the empty string included.
 */
#include "QuillaroBlockerCore/Models.hpp"

namespace quillaro::helper {

std::optional<HelperCommandKind> helperCommandKindFromText(std::string_view text) {
    if (text == "apply") return HelperCommandKind::apply;
    if (text == "cleanup") return HelperCommandKind::cleanup;
    if (text == "restore") return HelperCommandKind::restore;
    if (text == "update") return HelperCommandKind::update;
    return std::nullopt;
}

std::string_view toText(HelperCommandKind kind) {
    switch (kind) {
        case HelperCommandKind::apply:
            return "apply";
        case HelperCommandKind::cleanup:
            return "cleanup";
        case HelperCommandKind::restore:
            return "restore";
        case HelperCommandKind::update:
            return "update";
    }
    // Reached only by a value outside the four enumerators, for example one made by a cast; it
    // reads as "apply".
    return "apply";
}

}  // namespace quillaro::helper
