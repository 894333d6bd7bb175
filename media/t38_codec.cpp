/*
 * Converts IfpPacket and UdptlPacket records to and from aligned PER octets. Encoding runs through
 * PerWriter and decoding through PerReader; both hold a bit position and the first error met, so
 * callers can go through an element without testing each step and collect the result at the end.
 * The UDPTL functions treat each IFP packet as opaque octets inside an open type, so a sender
 * encodes the IFP packet first and a receiver decodes the outer packet first. The version argument
 * matters only to the IFP functions, where it selects the form of field-type.
 */
#include "media/t38_codec.h"

#include <cstring>

// Aligned PER in the few forms these two types need: bit-fields for the preambles, choice
// indexes and enumerations, octet-aligned length determinants (one octet below 128, two below
// 16384), two-octet aligned constrained numbers, and octet-aligned octet strings.

namespace tarvik {
namespace {

constexpr int kIndicatorBits = 4;  // 16 root values
constexpr int kDataTypeBits = 4;   // 9 root values
constexpr int kFieldTypeBits = 3;  // 8 root values
constexpr int kSmallNumberBits = 6;
constexpr int kMaxShortLength = 127;
constexpr int kMaxLength = 16383;
constexpr uint32_t kMaxExtensionIndex = 1u << 24;  // far beyond any T.38 extension

// Bit-level writer over a caller's buffer. After the first error it writes nothing more, and
// finish() returns that error instead of a length.
class PerWriter {
public:
    PerWriter(uint8_t *out, int size) : out_(out), size_(size) {}

    // Writes the low n bits of value, most significant first, split wherever an octet ends. With
    // bit_ at 6, bits(5, 3) puts the two bits 10 into the end of the current octet and the last 1
    // into the top of the next one, giving 0x80 there.
    void bits(uint32_t value, int n) {
        while (n > 0 && error_ == 0) {
            if (byte_ >= size_) {
                error_ = T38_CODEC_ERR_SPACE;
                return;
            }
            // Later chunks are ORed in, so each octet must be cleared on first use. This also
            // makes the padding bits left by align() zero, whatever the buffer held before.
            if (bit_ == 0) out_[byte_] = 0;
            int take = n < 8 - bit_ ? n : 8 - bit_;
            uint32_t chunk = (value >> (n - take)) & ((1u << take) - 1);
            out_[byte_] = static_cast<uint8_t>(out_[byte_] | chunk << (8 - bit_ - take));
            bit_ += take;
            n -= take;
            if (bit_ == 8) {
                byte_++;
                bit_ = 0;
            }
        }
    }
    void align() {
        if (bit_ != 0) {
            byte_++;
            bit_ = 0;
        }
    }
    void octets(const uint8_t *data, int n) {
        align();
        if (error_ != 0) return;
        // Comparing with the room left, instead of adding n to byte_, cannot overflow for a large
        // n.
        if (n > size_ - byte_) {
            error_ = T38_CODEC_ERR_SPACE;
            return;
        }
        if (n > 0) memcpy(out_ + byte_, data, static_cast<size_t>(n));
        byte_ += n;
    }
    // An unconstrained length determinant.
    void length(int n) {
        align();
        if (n < 0 || n > kMaxLength) {
            fail(T38_CODEC_ERR_VALUE);
        } else if (n <= kMaxShortLength) {
            bits(static_cast<uint32_t>(n), 8);
        } else {
            // The top bits 10 mark the two-octet form: a length of 300 (0x012C) becomes 0x81 0x2C.
            bits(0x8000u | static_cast<uint32_t>(n), 16);
        }
    }
    // A normally small non-negative whole number (the index of an extension addition).
    void smallNumber(uint32_t n) {
        // Values below 64 take a 0 bit and six value bits. Larger ones take a 1 bit, an aligned
        // octet count and the value: 300 is written as count 2, then 0x01 0x2C.
        if (n < (1u << kSmallNumberBits)) {
            bits(0, 1);
            bits(n, kSmallNumberBits);
            return;
        }
        bits(1, 1);
        int octetCount = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x1000000 ? 3 : 4;
        length(octetCount);
        bits(n, 8 * octetCount);
    }
    void fail(int code) {
        // Keeps the first error, since later ones are often only its consequences.
        if (error_ == 0) error_ = code;
    }
    // The encoding's length in whole octets (at least one), or the first error.
    int finish() {
        if (error_ != 0) return error_;
        align();
        if (byte_ == 0) {
            if (size_ < 1) return T38_CODEC_ERR_SPACE;
            out_[0] = 0;
            byte_ = 1;
        }
        return byte_;
    }

private:
    uint8_t *out_;
    int size_;
    int byte_ = 0;
    int bit_ = 0;  // bits used of out_[byte_]
    int error_ = 0;
};

// Bit-level reader over borrowed octets. After an error every read yields 0 or nullptr and
// consumes no value bits, so decoded values count only once error() has been seen to be 0.
class PerReader {
public:
    // Counted in 64 bits because length * 8 can exceed an int. A negative length reads as empty
    // input.
    PerReader(const uint8_t *in, int length) : in_(in), bitLength_(length > 0 ? int64_t{length} * 8 : 0) {}

    uint32_t bits(int n) {
        if (error_ != 0) return 0;
        if (pos_ + n > bitLength_) {
            error_ = T38_CODEC_ERR_SHORT;
            return 0;
        }
        uint32_t v = 0;
        while (n > 0) {
            int bit = static_cast<int>(pos_ & 7);
            int take = n < 8 - bit ? n : 8 - bit;
            uint32_t octet = in_[pos_ >> 3];
            v = v << take | ((octet >> (8 - bit - take)) & ((1u << take) - 1));
            pos_ += take;
            n -= take;
        }
        return v;
    }
    // bitLength_ is a multiple of 8, so rounding up never moves past the end.
    void align() { pos_ = (pos_ + 7) & ~int64_t{7}; }
    // Returns a pointer into the input, not a copy, so the input must outlive the result.
    const uint8_t *octets(int n) {
        align();
        if (error_ != 0) return nullptr;
        if (pos_ + int64_t{n} * 8 > bitLength_) {
            error_ = T38_CODEC_ERR_SHORT;
            return nullptr;
        }
        const uint8_t *p = in_ + (pos_ >> 3);
        pos_ += int64_t{n} * 8;
        return p;
    }
    // Returns 0 both for a real zero length and after an error, so callers check error() to tell
    // them apart. 0x81 0x2C gives 1 << 8 | 0x2C = 300; a first octet of 0xC0 or more is the
    // fragmented form.
    int length() {
        align();
        uint32_t first = bits(8);
        if ((first & 0x80) == 0) return static_cast<int>(first);
        if ((first & 0xC0) == 0x80) return static_cast<int>((first & 0x3F) << 8 | bits(8));
        fail(T38_CODEC_ERR_FRAGMENTED);
        return 0;
    }
    uint32_t smallNumber() {
        if (bits(1) == 0) return bits(kSmallNumberBits);
        int octetCount = length();
        // Three octets give at most 0xFFFFFF, so adding the root count in enumerated() cannot
        // overflow an int32_t.
        if (octetCount < 1 || octetCount > 3) {
            fail(T38_CODEC_ERR_VALUE);
            return 0;
        }
        uint32_t n = bits(8 * octetCount);
        if (n >= kMaxExtensionIndex) fail(T38_CODEC_ERR_VALUE);
        return n;
    }
    // An extensible enumeration: a root value, or rootCount + the extension index.
    int32_t enumerated(int32_t rootCount, int rootBits) {
        if (bits(1) != 0) return rootCount + static_cast<int32_t>(smallNumber());
        auto v = static_cast<int32_t>(bits(rootBits));
        // Matters where the root does not fill its bits: data types have 9 root values in four
        // bits, so 9 to 15 are refused.
        if (v >= rootCount) fail(T38_CODEC_ERR_VALUE);
        return v;
    }
    void fail(int code) {
        if (error_ == 0) error_ = code;
    }
    int error() const { return error_; }

private:
    const uint8_t *in_;
    int64_t bitLength_;
    int64_t pos_ = 0;
    int error_ = 0;
};

// Mirror of PerReader::enumerated: with 16 root values, 2 becomes 0 0010, while 16 becomes a 1 bit
// followed by small number 0.
void writeEnumerated(PerWriter &w, int32_t value, int32_t rootCount, int rootBits) {
    if (value < 0) {
        w.fail(T38_CODEC_ERR_VALUE);
    } else if (value < rootCount) {
        w.bits(0, 1);
        w.bits(static_cast<uint32_t>(value), rootBits);
    } else {
        w.bits(1, 1);
        w.smallNumber(static_cast<uint32_t>(value - rootCount));
    }
}

void writeFieldType(PerWriter &w, int32_t fieldType, int version) {
    if (version != 0) {
        writeEnumerated(w, fieldType, T38_FIELD_ROOT_COUNT, kFieldTypeBits);
    } else if (fieldType < 0 || fieldType >= T38_FIELD_ROOT_COUNT) {
        w.fail(T38_CODEC_ERR_VALUE);  // the 1998 form has no extension values
    } else {
        // Three bits without an extension bit in front: field type 6 is 110 here and 0110 in the
        // later form.
        w.bits(static_cast<uint32_t>(fieldType), kFieldTypeBits);
    }
}

// A length-prefixed open type; an empty one is no complete encoding.
bool readOpenType(PerReader &r, UdptlOpenType *out) {
    int n = r.length();
    // The length is tested before the octets are taken, and out is written only after everything
    // succeeded.
    if (r.error() == 0 && n == 0) r.fail(T38_CODEC_ERR_VALUE);
    const uint8_t *p = r.octets(n);
    if (r.error() != 0) return false;
    out->length = n;
    out->data = p;
    return true;
}

void writeOpenType(PerWriter &w, const UdptlOpenType &t) {
    if (t.length < 1 || t.data == nullptr) {
        w.fail(T38_CODEC_ERR_VALUE);
        return;
    }
    w.length(t.length);
    w.octets(t.data, t.length);
}

}  // namespace

int t38EncodeIfp(const IfpPacket *packet, int version, uint8_t *out, int size) {
    if (packet == nullptr || out == nullptr || size < 0) return T38_CODEC_ERR_VALUE;
    PerWriter w(out, size);
    // The presence bit of the optional data-field comes before the message choice. A lone CED
    // indicator is 0, 0, 0, 0010, padded to the single octet 0x04.
    w.bits(packet->dataFieldPresent ? 1 : 0, 1);
    if (packet->msgType == T38_MSG_T30_INDICATOR) {
        w.bits(0, 1);
        writeEnumerated(w, packet->value, T38_IND_ROOT_COUNT, kIndicatorBits);
    } else if (packet->msgType == T38_MSG_DATA) {
        w.bits(1, 1);
        writeEnumerated(w, packet->value, T38_DATA_ROOT_COUNT, kDataTypeBits);
    } else {
        return T38_CODEC_ERR_VALUE;
    }
    if (packet->dataFieldPresent) {
        if (packet->fieldCount < 0) return T38_CODEC_ERR_VALUE;
        if (packet->fieldCount > T38_MAX_DATA_FIELDS) return T38_CODEC_ERR_TOO_MANY;
        w.length(packet->fieldCount);
        for (int i = 0; i < packet->fieldCount; i++) {
            const T38DataField &f = packet->fields[i];
            // A zero or negative dataLength counts as no field-data, and the data pointer is then
            // not looked at.
            bool hasData = f.dataLength > 0;
            if (f.dataLength > T38_MAX_FIELD_DATA || (hasData && f.data == nullptr)) return T38_CODEC_ERR_VALUE;
            w.bits(hasData ? 1 : 0, 1);
            writeFieldType(w, f.fieldType, version);
            if (hasData) {
                w.align();
                // The size range starts at 1, so the length is sent less one: 1 octet is 0x0000,
                // 65535 octets are 0xFFFE.
                w.bits(static_cast<uint32_t>(f.dataLength - 1), 16);
                w.octets(f.data, f.dataLength);
            }
        }
    }
    return w.finish();
}

// On an error out may be partly filled: fieldCount includes the element that failed, whose data
// can be null although dataLength is set. Use the record only when the result is 0.
int t38DecodeIfp(const uint8_t *data, int length, int version, IfpPacket *out) {
    if (data == nullptr || out == nullptr) return T38_CODEC_ERR_SHORT;
    PerReader r(data, length);
    out->dataFieldPresent = static_cast<int32_t>(r.bits(1));
    if (r.bits(1) == 0) {
        out->msgType = T38_MSG_T30_INDICATOR;
        out->value = r.enumerated(T38_IND_ROOT_COUNT, kIndicatorBits);
    } else {
        out->msgType = T38_MSG_DATA;
        out->value = r.enumerated(T38_DATA_ROOT_COUNT, kDataTypeBits);
    }
    out->fieldCount = 0;
    if (out->dataFieldPresent && r.error() == 0) {
        int count = r.length();
        // Must precede the loop, which indexes the fixed fields array by i.
        if (r.error() == 0 && count > T38_MAX_DATA_FIELDS) return T38_CODEC_ERR_TOO_MANY;
        for (int i = 0; i < count && r.error() == 0; i++) {
            T38DataField &f = out->fields[i];
            bool hasData = r.bits(1) != 0;
            f.fieldType = version != 0 ? r.enumerated(T38_FIELD_ROOT_COUNT, kFieldTypeBits)
                                       : static_cast<int32_t>(r.bits(kFieldTypeBits));
            f.dataLength = 0;
            f.data = nullptr;
            if (hasData) {
                r.align();
                uint32_t offset = r.bits(16);
                // An offset of 65535 would mean 65536 octets, one above the allowed size.
                if (offset >= T38_MAX_FIELD_DATA) r.fail(T38_CODEC_ERR_VALUE);
                f.dataLength = static_cast<int32_t>(offset) + 1;
                f.data = r.octets(f.dataLength);
            }
            out->fieldCount = i + 1;
        }
    }
    return r.error();
}

int udptlEncodePacket(const UdptlPacket *packet, uint8_t *out, int size) {
    if (packet == nullptr || out == nullptr || size < 0) return T38_CODEC_ERR_VALUE;
    if (packet->secondaryCount < 0 || packet->secondaryCount > UDPTL_MAX_DECODED_SECONDARIES)
        return T38_CODEC_ERR_VALUE;
    PerWriter w(out, size);
    // With sequence number 1, a one-octet primary 0x00 and no secondaries the result is 00 01 01
    // 00 00 00: number, length, primary, choice bit with padding, count.
    w.bits(packet->seqNumber, 16);
    writeOpenType(w, packet->primary);
    w.bits(0, 1);  // secondary-ifp-packets
    w.length(packet->secondaryCount);
    for (int i = 0; i < packet->secondaryCount; i++) writeOpenType(w, packet->secondaries[i]);
    return w.finish();
}

int udptlDecodePacket(const uint8_t *data, int length, UdptlPacket *out) {
    if (data == nullptr || out == nullptr) return T38_CODEC_ERR_SHORT;
    PerReader r(data, length);
    out->seqNumber = static_cast<uint16_t>(r.bits(16));
    out->secondaryCount = 0;
    if (!readOpenType(r, &out->primary)) return r.error();
    if (r.bits(1) == 0) {
        out->recovery = UDPTL_RECOVERY_SECONDARY;
        int count = r.length();
        for (int i = 0; i < count && r.error() == 0; i++) {
            // Read into a local first, because i may already be past the end of the secondaries
            // array while the tail is still being checked.
            UdptlOpenType t{};
            if (!readOpenType(r, &t)) break;
            if (i < UDPTL_MAX_DECODED_SECONDARIES) {
                out->secondaries[i] = t;
                out->secondaryCount = i + 1;
            }
        }
    } else {
        out->recovery = UDPTL_RECOVERY_FEC;
        int npacketsLength = r.length();  // an unconstrained INTEGER: its octets follow
        if (r.error() == 0 && npacketsLength == 0) r.fail(T38_CODEC_ERR_VALUE);
        // The packet count is stepped over without being interpreted.
        r.octets(npacketsLength);
        int count = r.length();
        // A failed length() returns 0 and sets the error, so octets() then returns nullptr and the
        // loop ends.
        for (int i = 0; i < count && r.error() == 0; i++) r.octets(r.length());
    }
    return r.error();
}

const char *t38CodecError(int code) {
    switch (code) {
    case 0: return "no error";
    case T38_CODEC_ERR_SHORT: return "the octets end inside an element";
    case T38_CODEC_ERR_FRAGMENTED: return "fragmented length";
    case T38_CODEC_ERR_TOO_MANY: return "too many data fields";
    case T38_CODEC_ERR_VALUE: return "value out of range";
    case T38_CODEC_ERR_SPACE: return "no room for the encoding";
    default: return "unknown error";
    }
}

}  // namespace tarvik
