// Our packet protection against libsrtp2, both ways: what one side protects, the other
// unprotects to the same octets; sequence numbers across the rollover; replays refused by both.
// MKIs belong to the keying and are checked with it (srtp_keying_test.cpp).

#include <gtest/gtest.h>

#include <string>

#include "media/srtp.h"
#include "tests/media/support/libsrtp.h"
#include "tests/media/support/srtp_util.h"

namespace tarvik {
namespace {

const int kSuites[] = {SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, SRTP_SUITE_AES_CM_128_HMAC_SHA1_32,
                       SRTP_SUITE_AEAD_AES_128_GCM, SRTP_SUITE_AES_256_CM_HMAC_SHA1_80,
                       SRTP_SUITE_AEAD_AES_256_GCM};

// The sequence numbers of one matrix cell: across the rollover, then on.
const uint16_t kSequence[] = {65533, 65534, 65535, 0, 1, 2};

TEST(SrtpInterop, OursToLibsrtpAndBack) {
    for (int suite : kSuites) {
        for (bool rtcp : {false, true}) {
            SCOPED_TRACE(std::string(srtp_suite_name(suite)) + (rtcp ? " RTCP" : " RTP"));
            Bytes key = masterKey(suite, 9);
            Context ours = makeContext(suite, key);
            LibSrtp theirsIn(suite, key, true);
            ASSERT_TRUE(ours && theirsIn.ok());
            Bytes last;
            for (uint16_t seq : kSequence) {
                Bytes plain = rtcp ? rtcpPacket(0x1234) : rtpPacket(0x1234, seq, 160, 8, static_cast<uint8_t>(seq));
                Bytes wire;
                ASSERT_EQ(0, apply(rtcp ? srtcp_encrypt : srtp_encrypt, ours.get(), plain, &wire));
                last = wire;
                ASSERT_EQ(0, theirsIn.unprotect(wire, rtcp)) << seq;
                EXPECT_EQ(toHex(plain), toHex(wire));
            }
            EXPECT_NE(0, theirsIn.unprotect(last, rtcp)) << "libsrtp took a replay";

            Context oursIn = makeContext(suite, key);
            LibSrtp theirsOut(suite, key, false);
            for (uint16_t seq : kSequence) {
                Bytes plain = rtcp ? rtcpPacket(0x4321) : rtpPacket(0x4321, seq, 160, 8, static_cast<uint8_t>(seq));
                Bytes wire = plain, back;
                ASSERT_EQ(0, theirsOut.protect(wire, rtcp));
                last = wire;
                ASSERT_EQ(0, apply(rtcp ? srtcp_decrypt : srtp_decrypt, oursIn.get(), wire, &back)) << seq;
                EXPECT_EQ(toHex(plain), toHex(back));
            }
            EXPECT_EQ(EALREADY, apply(rtcp ? srtcp_decrypt : srtp_decrypt, oursIn.get(), last));
        }
    }
}

// An RTP packet with `csrcs` CSRCs, a header extension of `extensionWords` words (none when
// negative) and `payload` octets.
Bytes shapedRtp(uint32_t ssrc, uint16_t seq, int csrcs, int extensionWords, size_t payload) {
    Bytes p = rtpPacket(ssrc, seq, 0);
    p[0] |= static_cast<uint8_t>(csrcs | (extensionWords >= 0 ? 0x10 : 0));
    for (int i = 0; i < csrcs; i++) p.insert(p.end(), {0xC5, 0x5C, 0x00, static_cast<uint8_t>(i)});
    if (extensionWords >= 0) {
        p.insert(p.end(), {0xBE, 0xDE, 0x00, static_cast<uint8_t>(extensionWords)});
        p.insert(p.end(), 4 * static_cast<size_t>(extensionWords), 0x3C);
    }
    for (size_t i = 0; i < payload; i++) p.push_back(static_cast<uint8_t>(i * 3 + 1));
    return p;
}

// Where the header ends (CSRCs, extension) and how the keystream runs over payloads that end
// inside a block or go past the transforms' working chunk: the same octets as libsrtp's on
// the wire, and back to the plain packet either way.
TEST(SrtpInterop, PacketShapesMatchLibsrtpOctetForOctet) {
    struct Shape {
        int csrcs, extensionWords;
        size_t payload;
    };
    const Shape kShapes[] = {{0, -1, 0},   {0, -1, 1},  {0, -1, 17},  {2, -1, 160}, {0, 0, 160},
                             {0, 3, 33},   {3, 1, 255}, {0, -1, 257}, {15, 2, 1000}};
    for (int suite : kSuites) {
        SCOPED_TRACE(srtp_suite_name(suite));
        Bytes key = masterKey(suite, 5);
        Context ours = makeContext(suite, key), oursIn = makeContext(suite, key);
        LibSrtp theirs(suite, key, false), theirsIn(suite, key, true);
        ASSERT_TRUE(ours && oursIn && theirs.ok() && theirsIn.ok());
        uint16_t seq = 100;
        for (const Shape &shape : kShapes) {
            SCOPED_TRACE(testing::Message() << shape.csrcs << " CSRCs, extension " << shape.extensionWords
                                            << ", payload " << shape.payload);
            Bytes plain = shapedRtp(0x5EED, seq++, shape.csrcs, shape.extensionWords, shape.payload);
            Bytes wire, theirWire = plain, back;
            ASSERT_EQ(0, apply(srtp_encrypt, ours.get(), plain, &wire));
            ASSERT_EQ(0, theirs.protect(theirWire, false));
            EXPECT_EQ(toHex(theirWire), toHex(wire));
            ASSERT_EQ(0, apply(srtp_decrypt, oursIn.get(), theirWire, &back));
            EXPECT_EQ(toHex(plain), toHex(back));
            ASSERT_EQ(0, theirsIn.unprotect(wire, false));
            EXPECT_EQ(toHex(plain), toHex(wire));
        }
        for (size_t extra : {size_t{0}, size_t{5}, size_t{16}, size_t{300}}) {
            SCOPED_TRACE(testing::Message() << "RTCP with " << extra << " more octets");
            Bytes plain = rtcpPacket(0x5EED);
            for (size_t i = 0; i < extra; i++) plain.push_back(static_cast<uint8_t>(i + 9));
            Bytes wire, theirWire = plain, back;
            ASSERT_EQ(0, apply(srtcp_encrypt, ours.get(), plain, &wire));
            ASSERT_EQ(0, theirs.protect(theirWire, true));
            EXPECT_EQ(toHex(theirWire), toHex(wire));
            ASSERT_EQ(0, apply(srtcp_decrypt, oursIn.get(), theirWire, &back));
            EXPECT_EQ(toHex(plain), toHex(back));
        }
    }
}

// Headers that announce more than the packet holds are refused before any cryptography.
TEST(SrtpInterop, TruncatedHeadersAreRefused) {
    for (int suite : {SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, SRTP_SUITE_AEAD_AES_128_GCM}) {
        SCOPED_TRACE(srtp_suite_name(suite));
        Context c = makeContext(suite, masterKey(suite, 5));
        const Bytes whole = shapedRtp(0x5EED, 1, 2, 2, 0);  // 12 + 8 CSRC + 4 + 8 extension octets
        for (size_t cut : {size_t{11}, size_t{19}, size_t{23}, size_t{31}}) {
            Bytes p(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_EQ(EBADMSG, apply(srtp_encrypt, c.get(), p)) << cut;
            EXPECT_EQ(EBADMSG, apply(srtp_decrypt, c.get(), p)) << cut;
        }
        EXPECT_EQ(0, apply(srtp_encrypt, c.get(), whole));
    }
}

}  // namespace
}  // namespace tarvik
