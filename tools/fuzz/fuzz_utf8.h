// What the fuzz targets hold printed text to: well-formed UTF-8, checked here on its own terms
// rather than with the printers' code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// fuzzWellFormedUtf8 tells whether `s` is well-formed UTF-8, decoded one code point at a time:
// shortest forms only, no surrogates, nothing above U+10FFFF.
inline bool fuzzWellFormedUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        size_t length = 1;
        uint32_t code = lead, least = 0;
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0) {
                length = 2, code = lead & 0x1F, least = 0x80;
            } else if ((lead & 0xF0) == 0xE0) {
                length = 3, code = lead & 0x0F, least = 0x800;
            } else if ((lead & 0xF8) == 0xF0) {
                length = 4, code = lead & 0x07, least = 0x10000;
            } else {
                return false;
            }
            if (s.size() - i < length) return false;
            for (size_t k = 1; k < length; k++) {
                const auto next = static_cast<unsigned char>(s[i + k]);
                if ((next & 0xC0) != 0x80) return false;
                code = code << 6 | (next & 0x3F);
            }
            if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        }
        i += length;
    }
    return true;
}
