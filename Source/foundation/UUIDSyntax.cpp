/*
 * Decides whether a text is a UUID from its length and the character at each position.
 */
#include "foundation/UUIDSyntax.h"

#include <cctype>
#include <cstddef>

bool isPlainUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            // The cast keeps bytes above 0x7F from reaching isxdigit as negative values, which is
            // undefined.
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}
