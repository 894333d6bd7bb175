// The structure of a received message, checked before the generated decoder reads it.
//
// asn1c's decoder trusts the TLV framing more than a peer deserves: its CHOICE decoder, for one,
// waits for the end-of-contents octets of an indefinite length and spins for ever when an octet
// 00 is followed by anything but a second 00:
//
//   77 80                 [APPLICATION 23], indefinite
//     30 80               SEQUENCE, indefinite
//       bc 04 03 02 06 00   [28] protocol version
//       be 80             [30] data-file-content (a CHOICE), indefinite
//         04 01 41          OCTET STRING "A"
//         00 20           <- neither the end of [30] nor a value: the CHOICE loops here
//
// So the whole value is walked first, with the rules of BER itself: a universal tag 0 only as
// the end-of-contents 00 00, and that only where an indefinite length ends; indefinite lengths
// only on constructed values; every length inside its parent; no more nesting than any message
// of ours holds. The decoder then sees only the value so checked, and every member it decodes
// ends where a value or an end-of-contents begins. A BIT STRING's count of unused bits is
// checked too, as the decoder shifts by it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "faxdoc/t434_int.h"

namespace tarvik {
namespace {

// Deepest nesting of constructed values. Ours go five deep (message, element, explicit tag,
// constructed OCTET STRING and its pieces); a peer's ANY may add some.
constexpr int kMaxDepth = 32;
// Subsequent octets of a tag in the high-tag-number form: 28 bits of tag number, far beyond
// any tag of the message.
constexpr size_t kMaxTagOctets = 4;
// Octets of a long-form length: a size_t.
constexpr size_t kMaxLengthOctets = sizeof(size_t);

// One identifier and length.
struct Header {
    bool constructed;
    bool indefinite;
    size_t contents;  // offset of the contents
    size_t length;    // of the contents, when definite
};

// Reads the header of a value at `at`, whose contents must end at or before `end`. false when
// it breaks a rule.
bool readHeader(std::span<const uint8_t> bytes, size_t at, size_t end, Header *h) {
    if (end - at < 2) return false;
    const uint8_t first = bytes[at++];
    *h = Header{};
    // Universal 0 is no value: the end-of-contents, which the walk of an indefinite length
    // looks for itself.
    if ((first & 0xDF) == 0x00) return false;
    h->constructed = (first & 0x20) != 0;
    if ((first & 0x1F) == 0x1F) {
        // The tag number in subsequent octets, 7 bits each, the first of them not zero.
        if ((bytes[at] & 0x7F) == 0) return false;
        for (size_t n = 1;; n++, at++) {
            if (at >= end || n > kMaxTagOctets) return false;
            if ((bytes[at] & 0x80) == 0) break;
        }
        at++;
    }
    if (at >= end) return false;
    const uint8_t lengthOctet = bytes[at++];
    if (lengthOctet == 0x80) {
        h->indefinite = true;
        h->contents = at;
        return h->constructed;
    }
    size_t length = lengthOctet;
    if (lengthOctet > 0x80) {
        const size_t n = lengthOctet & 0x7F;  // 0xFF, n = 127, is reserved and too long
        if (n > kMaxLengthOctets || end - at < n) return false;
        length = 0;
        for (size_t i = 0; i < n; i++) {
            if (length > (SIZE_MAX >> 8)) return false;
            length = length << 8 | bytes[at++];
        }
    }
    if (length > end - at) return false;
    h->contents = at;
    h->length = length;
    return true;
}

// Depth of a document's members: the message, then a document (Binary-File), then its members.
constexpr int kMemberDepth = 2;

// A primitive BIT STRING's first octet counts the unused bits of its last octet: 0 to 7, and 0
// when no octet follows. The decoder shifts by that count unchecked. The BIT STRINGs of the
// message are the protocol version (universal, inside its explicit tag) and the permitted
// actions (a document's member [1], implicit).
bool bitStringOk(std::span<const uint8_t> bytes, uint8_t identifier, const Header &h, int depth) {
    if (identifier != 0x03 && !(identifier == 0x81 && depth == kMemberDepth)) return true;
    if (h.length == 0) return false;
    const uint8_t unused = bytes[h.contents];
    return unused <= 7 && (unused == 0 || h.length > 1);
}

// Walks the value at *at, which must end at or before `end`; true with *at past it.
bool walkValue(std::span<const uint8_t> bytes, size_t *at, size_t end, int depth) {
    Header h;
    if (!readHeader(bytes, *at, end, &h)) return false;
    const uint8_t identifier = bytes[*at];
    *at = h.contents;
    if (!h.constructed) {
        if (!bitStringOk(bytes, identifier, h, depth)) return false;
        *at += h.length;
        return true;
    }
    if (depth >= kMaxDepth) return false;
    if (!h.indefinite) {
        const size_t stop = h.contents + h.length;
        while (*at < stop) {
            if (!walkValue(bytes, at, stop, depth + 1)) return false;
        }
        return true;
    }
    for (;;) {
        if (end - *at >= 2 && bytes[*at] == 0x00 && bytes[*at + 1] == 0x00) {
            *at += 2;
            return true;
        }
        if (!walkValue(bytes, at, end, depth + 1)) return false;
    }
}

}  // namespace

size_t t434BerValueLength(std::span<const uint8_t> bytes) {
    size_t at = 0;
    return walkValue(bytes, &at, bytes.size(), 0) ? at : 0;
}

}  // namespace tarvik
