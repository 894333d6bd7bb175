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
#include <new>
#include <span>
#include <vector>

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
    size_t lengthAt;  // offset of the length octets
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
    h->lengthAt = at;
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

// ---- the skeleton ----
//
// The generated decoder copies every OCTET STRING it decodes, the documents' contents too: ten
// megabytes of PDF are ten megabytes of copy and of fresh memory. It is handed the message with
// the contents left empty instead, and the receiver takes them from the received bytes itself:
//
//   77 83 a0 00 1e            [APPLICATION 23]      77 15          (lengths made anew)
//     30 83 a0 00 19            element               30 13
//       bc 04 03 02 06 00         protocol version      bc 04 03 02 06 00
//       a0 07 0c 05 61 ...        file name             a0 07 0c 05 61 ...
//       be 83 a0 00 05            [30]                  be 02
//         04 83 a0 00 00 ...        10 MiB of content     04 00   -> its octets listed for
//                                                                    element 0
//
// Only a content in its usual form is left out: a primitive OCTET STRING, the first value inside
// an element's [30]. Every other octet is kept as it came, and so are the length octets of a
// value whose length did not change: the decoder meets the same message but for those contents.

// Where a value sits in the message.
enum class Place { OUTSIDE, MESSAGE, ELEMENT, MEMBER, CONTENT };

constexpr uint8_t kMessageId = 0x77;  // [APPLICATION 23], constructed
constexpr uint8_t kContentId = 0xBE;  // [30], constructed
constexpr uint8_t kOctetStringId = 0x04;

Place childPlace(Place parent, uint8_t parentId, bool first) {
    switch (parent) {
    case Place::MESSAGE: return Place::ELEMENT;
    case Place::ELEMENT: return Place::MEMBER;
    case Place::MEMBER: return parentId == kContentId && first ? Place::CONTENT : Place::OUTSIDE;
    default: return Place::OUTSIDE;
    }
}

size_t lengthOctets(size_t length) {
    size_t n = 1;
    if (length >= 0x80)
        for (size_t v = length; v != 0; v >>= 8) n++;
    return n;
}

// Two walks over a checked value: the first (out NULL) sizes every constructed value of definite
// length in the order met, the second writes the skeleton with those sizes.
struct Skeleton {
    std::span<const uint8_t> bytes;
    std::vector<size_t> sizes;  // new contents length of each constructed definite value
    size_t next = 0;            // the second walk's place in sizes
    bool elementLeftOut = false;  // the element being walked has had its content left out
    bool broken = false;
    std::vector<uint8_t> *out;
    std::vector<T434LeftOut> *contents;
};

void put(Skeleton &s, size_t from, size_t to) {
    if (s.out) s.out->insert(s.out->end(), s.bytes.begin() + (ptrdiff_t)from, s.bytes.begin() + (ptrdiff_t)to);
}

// The value at *at, which walkValue accepted at this depth; its size in the skeleton, *at past
// it. A value that does not walk as it did (which cannot happen) marks the skeleton broken.
size_t skeletonValue(Skeleton &s, size_t *at, size_t end, int depth, Place place) {
    Header h;
    const size_t start = *at;
    if (s.broken || !readHeader(s.bytes, *at, end, &h)) {
        s.broken = true;
        return 0;
    }
    const uint8_t id = s.bytes[start];
    if (place == Place::ELEMENT) {
        s.elementLeftOut = false;
        if (s.out) s.contents->emplace_back();
    }
    if (!h.constructed) {
        *at = h.contents + h.length;
        // One content per element: a second [30] stays for the decoder to refuse.
        if (place == Place::CONTENT && id == kOctetStringId && !s.elementLeftOut) {
            s.elementLeftOut = true;
            if (s.out) {
                s.out->push_back(kOctetStringId);
                s.out->push_back(0x00);
                s.contents->back() = T434LeftOut{s.bytes.data() + h.contents, h.length, true};
            }
            return 2;
        }
        put(s, start, *at);
        return *at - start;
    }
    if (place == Place::OUTSIDE) {
        // Nothing inside is left out: kept whole, walked as the check walked it.
        size_t past = start;
        if (!walkValue(s.bytes, &past, end, depth)) {
            s.broken = true;
            return 0;
        }
        put(s, start, past);
        *at = past;
        return past - start;
    }
    put(s, start, h.lengthAt);
    size_t size = h.lengthAt - start;
    *at = h.contents;
    bool first = true;
    if (h.indefinite) {
        if (s.out) s.out->push_back(0x80);
        size += 1;
        while (!s.broken && end - *at >= 2 && !(s.bytes[*at] == 0x00 && s.bytes[*at + 1] == 0x00)) {
            size += skeletonValue(s, at, end, depth + 1, childPlace(place, id, first));
            first = false;
        }
        if (s.broken || end - *at < 2) {
            s.broken = true;
            return 0;
        }
        if (s.out) s.out->insert(s.out->end(), {0x00, 0x00});
        *at += 2;
        return size + 2;
    }
    const size_t stop = h.contents + h.length;
    size_t mine = 0;
    if (!s.out) {
        mine = s.sizes.size();
        s.sizes.push_back(0);
    } else {
        const size_t length = s.sizes[s.next++];
        if (length == h.length) {
            put(s, h.lengthAt, h.contents);
        } else {
            uint8_t octets[1 + sizeof(size_t)];
            const size_t n = lengthOctets(length);
            octets[0] = n == 1 ? (uint8_t)length : (uint8_t)(0x80 | (n - 1));
            for (size_t i = n - 1, v = length; i > 0; i--, v >>= 8) octets[i] = (uint8_t)v;
            s.out->insert(s.out->end(), octets, octets + n);
        }
    }
    size_t contents = 0;
    while (!s.broken && *at < stop) {
        contents += skeletonValue(s, at, stop, depth + 1, childPlace(place, id, first));
        first = false;
    }
    if (!s.out) s.sizes[mine] = contents;
    return size + (contents == h.length ? h.contents - h.lengthAt : lengthOctets(contents)) + contents;
}

}  // namespace

size_t t434BerValueLength(std::span<const uint8_t> bytes) {
    size_t at = 0;
    return walkValue(bytes, &at, bytes.size(), 0) ? at : 0;
}

bool t434BerSkeleton(std::span<const uint8_t> value, std::vector<uint8_t> *skeleton, std::vector<T434LeftOut> *contents) {
    skeleton->clear();
    contents->clear();
    if (value.empty()) return true;
    const Place top = value[0] == kMessageId ? Place::MESSAGE : Place::OUTSIDE;
    try {
        Skeleton s{value, {}, 0, false, false, nullptr, contents};
        size_t at = 0;
        const size_t size = skeletonValue(s, &at, value.size(), 0, top);
        if (!s.broken) {
            skeleton->reserve(size);
            s.out = skeleton;
            at = 0;
            (void)skeletonValue(s, &at, value.size(), 0, top);
        }
        if (!s.broken && at == value.size()) return true;
        skeleton->clear();
        contents->clear();
        return false;
    } catch (const std::bad_alloc &) {
        skeleton->clear();
        contents->clear();
        return false;
    }
}

}  // namespace tarvik
