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

}  // namespace
}  // namespace tarvik
