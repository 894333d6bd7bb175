/*
 * Pins the wire form of T.38 IFP packets and of the UDPTL packets that carry them, in both
 * directions. Packets are built by small helpers, encoded, compared as hex text with fixed octets,
 * then decoded and compared with what went in. Other tests feed hand-written octets straight to
 * the decoders and expect a given error code. Encoders return the number of octets written or an
 * error code, while decoders return 0 on success. The packets hold plain pointers to field data,
 * so the byte buffers behind them must outlive every use of the packet.
 */
#include "media/t38_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/media/support/udptl_forms.h"
#include "tests/support/hex.h"

namespace tarvik {
namespace {

struct Field {
    int32_t type;
    const Bytes *data;  // NULL: no field-data
};

// Zero-initialising leaves dataFieldPresent at 0, so the packet has no data-field unless the
// caller sets it afterwards.
IfpPacket indicator(int32_t value) {
    IfpPacket p{};
    p.msgType = T38_MSG_T30_INDICATOR;
    p.value = value;
    return p;
}

// Copies only the pointer and length of each Bytes, not the octets. The field list may be a
// temporary, but the Bytes it points to must live as long as the packet. The list must fit
// p.fields, and an empty list still marks the data-field as present.
IfpPacket dataPacket(int32_t type, const std::vector<Field> &fields) {
    IfpPacket p{};
    p.msgType = T38_MSG_DATA;
    p.value = type;
    p.dataFieldPresent = 1;
    p.fieldCount = static_cast<int32_t>(fields.size());
    for (size_t i = 0; i < fields.size(); i++) {
        p.fields[i].fieldType = fields[i].type;
        const Bytes *d = fields[i].data;
        // A field without data gets length 0 and a null pointer, which the encoder writes as a
        // clear field-data presence bit.
        p.fields[i].dataLength = d != nullptr ? static_cast<int32_t>(d->size()) : 0;
        p.fields[i].data = d != nullptr ? d->data() : nullptr;
    }
    return p;
}

// A readable form of a decoded packet, to compare with what was encoded.
std::string describe(const IfpPacket &p) {
    // For example, a V.21 packet with three octets of hdlc-data reads "data 0 [0:01 02 03]". A
    // field of length 0 shows its type alone, so null data and empty data look the same here.
    std::string s = (p.msgType == T38_MSG_T30_INDICATOR ? "ind " : "data ") + std::to_string(p.value);
    if (p.dataFieldPresent) {
        s += " [";
        for (int i = 0; i < p.fieldCount; i++) {
            s += (i ? ", " : "") + std::to_string(p.fields[i].fieldType);
            if (p.fields[i].dataLength > 0)
                s += ":" + toHex(p.fields[i].data, static_cast<size_t>(p.fields[i].dataLength), " ");
        }
        s += "]";
    }
    return s;
}

Bytes repeated(uint8_t value, size_t n) { return Bytes(n, value); }

// Encodings worked out from X.691 by hand; the 1998 and corrected forms differ only in field-type.
struct IfpVector {
    const char *name;
    IfpPacket packet;
    const char *v1998;
    const char *v2002;  // NULL: the same as v1998
};

TEST(T38Codec, IfpVectorsBothWays) {
    const Bytes d123 = {1, 2, 3}, dAA = {0xAA}, d31 = {0x31};
    static Bytes big = repeated(0x5A, 128);
    // Field lengths are written as length minus one in two octets, so 128 octets give 00 7f. The
    // table keeps a pointer into this string, so it has to be declared before the table and
    // outlive it.
    const std::string bigHex = "c0 01 80 00 7f " + toHex(big, " ");
    // The first octet holds, from the top bit, data-field presence, the indicator/data choice, an
    // extension bit and a four-bit value: ced is 2, giving 0 0 0 0010 and a padding bit, 04. With
    // the extension bit set, a seven-bit index follows instead, so index 6 spans two octets as 21
    // 80. A field element starts with its presence bit and a three-bit type; the corrected form
    // puts an extension bit between them, which turns fcs-OK from 20 into 10.
    const IfpVector vectors[] = {
        {"no-signal", indicator(T38_IND_NO_SIGNAL), "00", nullptr},
        {"ced", indicator(T38_IND_CED), "04", nullptr},
        {"v17-14400 long training", indicator(T38_IND_V17_14400_LONG_TRAINING), "1e", nullptr},
        {"v8-ansam (first extension)", indicator(T38_IND_ROOT_COUNT), "20 00", nullptr},
        {"v33-14400 training (seventh extension)", indicator(T38_IND_ROOT_COUNT + 6), "21 80", nullptr},
        {"v21 hdlc-data", dataPacket(T38_DATA_V21, {{T38_FIELD_HDLC_DATA, &d123}}), "c0 01 80 00 02 01 02 03", nullptr},
        {"v21 fcs-OK", dataPacket(T38_DATA_V21, {{T38_FIELD_HDLC_FCS_OK, nullptr}}), "c0 01 20", "c0 01 10"},
        {"v21 fcs-BAD-sig-end", dataPacket(T38_DATA_V21, {{T38_FIELD_HDLC_FCS_BAD_SIG_END, nullptr}}), "c0 01 50",
         "c0 01 28"},
        {"v17-14400 t4-non-ecm-data", dataPacket(T38_DATA_V17_14400, {{T38_FIELD_T4_NON_ECM_DATA, &dAA}}),
         "d0 01 e0 00 00 aa", "d0 01 b0 00 00 aa"},
        {"v27-4800 t4-non-ecm-sig-end", dataPacket(T38_DATA_V27_4800, {{T38_FIELD_T4_NON_ECM_SIG_END, nullptr}}),
         "c4 01 70", "c4 01 38"},
        // Elements are not octet-aligned: two without data share an octet.
        {"fcs-OK then sig-end", dataPacket(T38_DATA_V21, {{T38_FIELD_HDLC_FCS_OK, nullptr}, {T38_FIELD_HDLC_SIG_END, nullptr}}),
         "c0 02 21", "c0 02 10 40"},
        {"data then fcs-OK", dataPacket(T38_DATA_V29_9600, {{T38_FIELD_HDLC_DATA, &dAA}, {T38_FIELD_HDLC_FCS_OK, nullptr}}),
         "c8 02 80 00 00 aa 20", "c8 02 80 00 00 aa 10"},
        {"128 data octets", dataPacket(T38_DATA_V21, {{T38_FIELD_HDLC_DATA, &big}}), bigHex.c_str(), nullptr},
        {"data without data-field", [] {
             // dataFieldPresent stays 0, which clears the top bit: 0 1 0 0011 0 is 46, and no
             // count octet follows.
             IfpPacket p{};
             p.msgType = T38_MSG_DATA;
             p.value = T38_DATA_V29_7200;
             return p;
         }(),
         "46", nullptr},
        {"indicator with an empty data-field", [] {
             // A present data-field with no elements still needs its count, so ced becomes 84 and
             // is followed by 00.
             IfpPacket p = indicator(T38_IND_CED);
             p.dataFieldPresent = 1;
             return p;
         }(),
         "84 00", nullptr},
    };
    for (const IfpVector &v : vectors) {
        for (int version : {0, 2}) {
            SCOPED_TRACE(std::string(v.name) + " version " + std::to_string(version));
            const char *want = version != 0 && v.v2002 != nullptr ? v.v2002 : v.v1998;
            uint8_t out[200];
            int n = t38EncodeIfp(&v.packet, version, out, sizeof out);
            // Must stop the test on failure: a negative error code cast to size_t below would
            // become a huge length.
            ASSERT_GT(n, 0);
            EXPECT_EQ(toHex(out, static_cast<size_t>(n), " "), want);
            IfpPacket back{};
            ASSERT_EQ(t38DecodeIfp(out, n, version, &back), 0);
            EXPECT_EQ(describe(back), describe(v.packet));
        }
    }
    // cm-message exists only in the corrected form.
    IfpPacket cm = dataPacket(T38_DATA_V21, {{T38_FIELD_ROOT_COUNT, &d31}});
    uint8_t out[32];
    // The element opens with presence bit 1, extension bit 1 and a seven-bit index of 0, nine bits
    // in all, hence c0 00. The length 00 00 then starts on a fresh octet and stands for one octet
    // of data.
    int n = t38EncodeIfp(&cm, 1, out, sizeof out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(toHex(out, static_cast<size_t>(n), " "), "c0 01 c0 00 00 00 31");
    EXPECT_EQ(t38EncodeIfp(&cm, 0, out, sizeof out), T38_CODEC_ERR_VALUE);
}

TEST(T38Codec, IfpRefusals) {
    struct Case {
        const char *name;
        Bytes octets;
        int version;
        int result;
    };
    // Limits are judged before the octets they announce: a length of FF FF means 65536 and gives a
    // value error although no data follows, and a count of 33 is refused without any element. In
    // the last case 0x40 leaves six bits after the extension bit, one fewer than the index needs.
    const Case cases[] = {
        {"empty", {}, 0, T38_CODEC_ERR_SHORT},
        {"data without its count", {0xC0}, 0, T38_CODEC_ERR_SHORT},
        {"count without element", {0xC0, 0x01}, 0, T38_CODEC_ERR_SHORT},
        {"half a field length", {0xC0, 0x01, 0x80, 0x00}, 0, T38_CODEC_ERR_SHORT},
        {"field data cut", {0xC0, 0x01, 0x80, 0x00, 0x05, 1, 2}, 0, T38_CODEC_ERR_SHORT},
        {"field of 65536 octets", {0xC0, 0x01, 0x80, 0xFF, 0xFF}, 0, T38_CODEC_ERR_VALUE},
        {"data type 9 in the root", {0xD2}, 0, T38_CODEC_ERR_VALUE},
        {"fragmented count", {0xC0, 0xC1}, 0, T38_CODEC_ERR_FRAGMENTED},
        {"33 fields", {0xC0, 0x21}, 0, T38_CODEC_ERR_TOO_MANY},
        {"extension index of four octets", {0x30, 0x04, 1, 2, 3, 4}, 0, T38_CODEC_ERR_VALUE},
        {"extended field-type cut", {0xC0, 0x01, 0x40}, 1, T38_CODEC_ERR_SHORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IfpPacket p{};
        EXPECT_EQ(t38DecodeIfp(c.octets.data(), static_cast<int>(c.octets.size()), c.version, &p), c.result);
    }
    // An extension index in its long form is still a valid encoding.
    const Bytes longForm = {0x30, 0x01, 0x05};
    IfpPacket p{};
    ASSERT_EQ(t38DecodeIfp(longForm.data(), 3, 0, &p), 0);
    EXPECT_EQ(p.value, T38_IND_ROOT_COUNT + 5);
    // What cannot be encoded is refused, never cut.
    uint8_t out[16];
    const Bytes five = {1, 2, 3, 4, 5};
    IfpPacket d = dataPacket(T38_DATA_V21, {{T38_FIELD_HDLC_DATA, &five}});
    // The packet needs two octets of header and count, one for the element, two for the length and
    // five of data, so 10 fit exactly and 9 do not.
    EXPECT_EQ(t38EncodeIfp(&d, 0, out, 9), T38_CODEC_ERR_SPACE);
    EXPECT_EQ(t38EncodeIfp(&d, 0, out, 10), 10);
    IfpPacket bad = indicator(-1);
    EXPECT_EQ(t38EncodeIfp(&bad, 0, out, sizeof out), T38_CODEC_ERR_VALUE);
}

TEST(UdptlCodec, PacketVectorsBothWays) {
    const Bytes ced = {0x04}, cng = {0x02}, none = {0x00};
    static Bytes big(133, 0x11);
    struct Case {
        const char *name;
        UdptlPacket packet;
        std::string octets;
    };
    // Octets are the sequence number, high octet first, the primary with its length, the
    // error-recovery choice and the count of secondaries. A length above 127 takes two octets with
    // the top bit set, so 133 is 80 85.
    const Case cases[] = {
        {"no secondaries", udptlPacket(5, ced, {}), "00 05 01 04 00 00"},
        {"two secondaries", udptlPacket(0x1234, ced, {&cng, &none}), "12 34 01 04 00 02 01 02 01 00"},
        {"long primary", udptlPacket(65535, big, {&ced}), "ff ff 80 85 " + toHex(big, " ") + " 00 01 01 04"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[400];
        int n = udptlEncodePacket(&c.packet, out, sizeof out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(toHex(out, static_cast<size_t>(n), " "), c.octets);
        UdptlPacket back{};
        ASSERT_EQ(udptlDecodePacket(out, n, &back), 0);
        EXPECT_EQ(back.seqNumber, c.packet.seqNumber);
        EXPECT_EQ(back.recovery, UDPTL_RECOVERY_SECONDARY);
        EXPECT_EQ(toHex(back.primary.data, static_cast<size_t>(back.primary.length), " "),
                  toHex(c.packet.primary.data, static_cast<size_t>(c.packet.primary.length), " "));
        // The loop below indexes both packets by the decoded count, so a mismatch has to end the
        // test here.
        ASSERT_EQ(back.secondaryCount, c.packet.secondaryCount);
        for (int i = 0; i < back.secondaryCount; i++)
            EXPECT_EQ(toHex(back.secondaries[i].data, static_cast<size_t>(back.secondaries[i].length), " "),
                      toHex(c.packet.secondaries[i].data, static_cast<size_t>(c.packet.secondaries[i].length), " "));
    }
}

TEST(UdptlCodec, DecodeCases) {
    struct Case {
        const char *name;
        Bytes octets;
        int result;
        int recovery;
    };
    // A set top bit after the primary selects FEC. The first case then reads one octet of
    // fec-npackets, 3, and two fec-data entries, AA and an empty one. An empty entry is accepted
    // there, whereas an empty primary or secondary is a value error. Octets left over after a
    // complete packet are ignored.
    const Case cases[] = {
        {"fec-info", {0, 7, 1, 4, 0x80, 1, 3, 2, 1, 0xAA, 0}, 0, UDPTL_RECOVERY_FEC},
        {"octets after the packet", {0, 5, 1, 4, 0, 0, 0xEE}, 0, UDPTL_RECOVERY_SECONDARY},
        {"empty", {}, T38_CODEC_ERR_SHORT, 0},
        {"half a sequence number", {0}, T38_CODEC_ERR_SHORT, 0},
        {"no primary", {0, 5}, T38_CODEC_ERR_SHORT, 0},
        {"empty primary", {0, 5, 0}, T38_CODEC_ERR_VALUE, 0},
        {"primary cut", {0, 5, 3, 4}, T38_CODEC_ERR_SHORT, 0},
        {"no error-recovery", {0, 5, 1, 4}, T38_CODEC_ERR_SHORT, 0},
        {"no secondary count", {0, 5, 1, 4, 0}, T38_CODEC_ERR_SHORT, 0},
        {"secondary missing", {0, 5, 1, 4, 0, 1}, T38_CODEC_ERR_SHORT, 0},
        {"empty secondary", {0, 5, 1, 4, 0, 1, 0}, T38_CODEC_ERR_VALUE, 0},
        {"fragmented primary", {0, 5, 0xC1, 4}, T38_CODEC_ERR_FRAGMENTED, 0},
        {"fec-npackets without octets", {0, 5, 1, 4, 0x80, 0, 0}, T38_CODEC_ERR_VALUE, 0},
        {"fec-data cut", {0, 5, 1, 4, 0x80, 1, 3, 1, 4, 1}, T38_CODEC_ERR_SHORT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdptlPacket p{};
        int rc = udptlDecodePacket(c.octets.data(), static_cast<int>(c.octets.size()), &p);
        EXPECT_EQ(rc, c.result);
        if (rc == 0) {
            EXPECT_EQ(p.recovery, c.recovery);
            // Zero holds for the FEC case too, as its entries are not counted as secondaries.
            EXPECT_EQ(p.secondaryCount, 0);
        }
    }
    // A sequence of 40 secondaries is checked whole; the first 32 are kept.
    Bytes many = {0, 9, 1, 4, 0, 40};
    // Each secondary carries a different octet, so the last one kept can be recognised: entry 31
    // holds 62.
    for (int i = 0; i < 40; i++) many.insert(many.end(), {1, static_cast<uint8_t>(i << 1)});
    UdptlPacket p{};
    ASSERT_EQ(udptlDecodePacket(many.data(), static_cast<int>(many.size()), &p), 0);
    EXPECT_EQ(p.secondaryCount, UDPTL_MAX_DECODED_SECONDARIES);
    EXPECT_EQ(p.secondaries[31].data[0], 31 << 1);
    // This cuts the fortieth secondary, well beyond the 32 kept, and the packet must still be
    // refused as short.
    many.pop_back();
    EXPECT_EQ(udptlDecodePacket(many.data(), static_cast<int>(many.size()), &p), T38_CODEC_ERR_SHORT);
}

}  // namespace
}  // namespace tarvik
