#pragma once
// Octets as hex digits and back, for expected values written in hex and for failure messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

// The octets as lower-case hex digits, `separator` between two octets.
inline std::string toHex(const uint8_t *octets, size_t count, const char *separator = "") {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < count; i++) {
        if (i > 0) s += separator;
        s += digits[octets[i] >> 4];
        s += digits[octets[i] & 15];
    }
    return s;
}

inline std::string toHex(const std::vector<uint8_t> &octets, const char *separator = "") {
    return toHex(octets.data(), octets.size(), separator);
}

// Pairs of hex digits as octets; a last single digit is left out.
inline std::vector<uint8_t> fromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace tarvik
