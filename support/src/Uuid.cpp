/*
 * Makes random UUIDs through libuuid as lowercase text and checks text for the lowercase
 * 8-4-4-4-12 layout; the check ignores the version and variant digits.
 */
#include "quillaro/support/Uuid.hpp"

#include <uuid/uuid.h>

namespace quillaro::support {

std::string makeLowercaseUuid() {
    uuid_t value;
    uuid_generate_random(value);
    char text[37];
    uuid_unparse_lower(value, text);
    return text;
}

bool isLowercaseUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace quillaro::support
