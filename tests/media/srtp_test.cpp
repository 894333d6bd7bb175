#include "media/srtp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "media/srtp_int.h"
#include "tests/media/support/srtp_util.h"

namespace tarvik {
namespace {

// --- known answers ---

// Published vectors. RFC 3711 B.3 gives session keys derived from a master key: the expected
// packets below were computed from those session keys with an independent AES and HMAC, so they
// check our derivation. RFC 7714 section 16 gives session keys and protected packets directly.
struct KnownAnswer {
    const char *name;
    int suite;
    const char *master;                    // master key and salt; empty: the session keys below
    const char *sessionKey, *sessionSalt;  // RFC 7714
    bool rtcp;
    uint32_t srtcpIndex;  // of the protected RTCP packet
    const char *plain;
    const char *protectedPacket;
};

const KnownAnswer kKnownAnswers[] = {
    {"RFC 3711 B.3 master key, 80-bit tag", SRTP_SUITE_AES_CM_128_HMAC_SHA1_80,
     "E1F97A0D3E018BE0D64FA32C06DE41390EC675AD498AFEEBB6960B3AABE6", "", "", false, 0,
     "800012340000a0a0deadbeef47616c6c696120657374206f6d6e69732064697669736120696e207061727465732074726573", ""},
    {"RFC 7714 16.1 SRTP AEAD_AES_128_GCM", SRTP_SUITE_AEAD_AES_128_GCM, "", "000102030405060708090a0b0c0d0e0f",
     "517569642070726f2071756f", false, 0,
     "8040f17b8041f8d35501a0b247616c6c696120657374206f6d6e69732064697669736120696e207061727465732074726573",
     "8040f17b8041f8d35501a0b2f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833899d7f27"
     "beb16a9152cf765ee4390cce"},
    {"RFC 7714 16.1 SRTCP AEAD_AES_128_GCM", SRTP_SUITE_AEAD_AES_128_GCM, "", "000102030405060708090a0b0c0d0e0f",
     "517569642070726f2071756f", true, 0x5d4,
     "81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61deadbeefdeadbeefdeadbeefdeadbeefdeadbeef",
     "81c8000d4d61727363e94885dcdab67ca727d7662f6b7e997ff5c0f76c06f32dc676a5f1730d6fda4ce09b4686303ded0bb9275bc84a"
     "a45896cf4d2fc5abf87245d9eade800005d4"},
};

// The B.3 row's expected output, per tag length.
const char *const kB3Protected80 =
    "800012340000a0a0deadbeef597643821f6f665851593454e66a8d3fe87df0a0c96434d03beaaab0d81bae820cec5c7dd7900e386c99"
    "46cc403af582";
const char *const kB3Protected32 =
    "800012340000a0a0deadbeef597643821f6f665851593454e66a8d3fe87df0a0c96434d03beaaab0d81bae820cec5c7dd7900e386c99";

Context knownAnswerContext(const KnownAnswer &v) {
    if (v.master[0] != '\0') return makeContext(v.suite, fromHex(v.master));
    SrtpContext *c = nullptr;
    Bytes key = fromHex(v.sessionKey), salt = fromHex(v.sessionSalt);
    if (srtpAllocSessionKeys(&c, v.suite, key.data(), nullptr, salt.data(), 0) != 0) return Context();
    return Context(c);
}

TEST(SrtpKnownAnswers, ProtectAndUnprotect) {
    for (const KnownAnswer &v : kKnownAnswers) {
        SCOPED_TRACE(v.name);
        Bytes plain = fromHex(v.plain);
        Context sender = knownAnswerContext(v), receiver = knownAnswerContext(v);
        ASSERT_TRUE(sender && receiver);
        Bytes expected = v.protectedPacket[0] != '\0' ? fromHex(v.protectedPacket) : fromHex(kB3Protected80);
        Bytes out;
        if (v.rtcp) {
            for (uint32_t i = 1; i < v.srtcpIndex; i++) ASSERT_EQ(0, apply(srtcp_encrypt, sender.get(), plain));
            ASSERT_EQ(0, apply(srtcp_encrypt, sender.get(), plain, &out));
            EXPECT_EQ(toHex(expected), toHex(out));
            ASSERT_EQ(0, apply(srtcp_decrypt, receiver.get(), expected, &out));
        } else {
            ASSERT_EQ(0, apply(srtp_encrypt, sender.get(), plain, &out));
            EXPECT_EQ(toHex(expected), toHex(out));
            ASSERT_EQ(0, apply(srtp_decrypt, receiver.get(), expected, &out));
        }
        EXPECT_EQ(toHex(plain), toHex(out));
    }
    // The 32-bit tag is the 80-bit one cut short.
    Context c = makeContext(SRTP_SUITE_AES_CM_128_HMAC_SHA1_32, fromHex(kKnownAnswers[0].master));
    Bytes out;
    ASSERT_EQ(0, apply(srtp_encrypt, c.get(), fromHex(kKnownAnswers[0].plain), &out));
    EXPECT_EQ(kB3Protected32, toHex(out));
}

// --- round trips over every suite ---

const int kAllSuites[] = {SRTP_SUITE_AES_CM_128_HMAC_SHA1_32, SRTP_SUITE_AES_CM_128_HMAC_SHA1_80,
                          SRTP_SUITE_AES_256_CM_HMAC_SHA1_32, SRTP_SUITE_AES_256_CM_HMAC_SHA1_80,
                          SRTP_SUITE_AEAD_AES_128_GCM,        SRTP_SUITE_AEAD_AES_256_GCM};

TEST(SrtpRoundTrip, EverySuiteBothDirectionsAndTampering) {
    for (int suite : kAllSuites) {
        for (int flags : {0, SRTP_FLAG_UNENCRYPTED_SRTCP}) {
            SCOPED_TRACE(std::string(srtp_suite_name(suite)) + (flags ? " unencrypted SRTCP" : ""));
            Context tx = makeContext(suite, masterKey(suite, 1), flags);
            Context rx = makeContext(suite, masterKey(suite, 1), flags);
            ASSERT_TRUE(tx && rx);
            Bytes rtp = rtpPacket(0x11223344, 7), protectedRtp, back;
            ASSERT_EQ(0, apply(srtp_encrypt, tx.get(), rtp, &protectedRtp));
            EXPECT_NE(toHex(rtp).substr(24), toHex(protectedRtp).substr(24, 2 * (rtp.size() - 12)));
            Bytes rtcp = rtcpPacket(0x11223344), protectedRtcp;
            ASSERT_EQ(0, apply(srtcp_encrypt, tx.get(), rtcp, &protectedRtcp));
            EXPECT_EQ(flags == 0, toHex(rtcp).substr(16) != toHex(protectedRtcp).substr(16, 2 * (rtcp.size() - 8)));
            // Any changed octet, header and trailer included, fails authentication.
            for (size_t at : {size_t{1}, size_t{13}, protectedRtp.size() - 1}) {
                Bytes forged = protectedRtp;
                forged[at] ^= 0x01;
                EXPECT_EQ(SRTP_ERR_AUTH, apply(srtp_decrypt, rx.get(), forged)) << at;
            }
            for (size_t at : {size_t{1}, size_t{9}, protectedRtcp.size() - 1}) {
                Bytes forged = protectedRtcp;
                forged[at] ^= 0x01;
                EXPECT_EQ(SRTP_ERR_AUTH, apply(srtcp_decrypt, rx.get(), forged)) << at;
            }
            ASSERT_EQ(0, apply(srtp_decrypt, rx.get(), protectedRtp, &back));
            EXPECT_EQ(toHex(rtp), toHex(back));
            ASSERT_EQ(0, apply(srtcp_decrypt, rx.get(), protectedRtcp, &back));
            EXPECT_EQ(toHex(rtcp), toHex(back));
            // The same packets again are replays.
            EXPECT_EQ(EALREADY, apply(srtp_decrypt, rx.get(), protectedRtp));
            EXPECT_EQ(EALREADY, apply(srtcp_decrypt, rx.get(), protectedRtcp));
        }
    }
}

TEST(SrtpAlloc, Refusals) {
    SrtpContext *c = nullptr;
    Bytes key = masterKey(SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, 1);
    EXPECT_EQ(EINVAL, srtp_alloc(nullptr, SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, key.data(), key.size(), 0));
    EXPECT_EQ(EINVAL, srtp_alloc(&c, SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, nullptr, key.size(), 0));
    EXPECT_EQ(EINVAL, srtp_alloc(&c, SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, key.data(), 29, 0));
    EXPECT_EQ(EINVAL, srtp_alloc(&c, SRTP_SUITE_AEAD_AES_128_GCM, key.data(), 30, 0));
    EXPECT_EQ(ENOTSUP, srtp_alloc(&c, 6, key.data(), key.size(), 0));
    EXPECT_EQ(nullptr, c);
    EXPECT_STREQ("?", srtp_suite_name(6));
    EXPECT_STREQ("AEAD_AES_256_GCM", srtp_suite_name(SRTP_SUITE_AEAD_AES_256_GCM));
}

// --- sequence numbers, rollover, replay ---

// A sender and a receiver context of one key, moving packets by sequence number.
struct Pair {
    explicit Pair(int suite = SRTP_SUITE_AES_CM_128_HMAC_SHA1_80)
        : tx(makeContext(suite, masterKey(suite, 3))), rx(makeContext(suite, masterKey(suite, 3))) {}
    Bytes protect(uint16_t seq, uint32_t ssrc = 0xCAFE) {
        Bytes out;
        EXPECT_EQ(0, apply(srtp_encrypt, tx.get(), rtpPacket(ssrc, seq, 40), &out));
        return out;
    }
    int deliver(const Bytes &p) { return apply(srtp_decrypt, rx.get(), p); }
    Context tx, rx;
};

TEST(SrtpSequence, RolloverIsFollowedByTheReceiver) {
    Pair p;
    for (uint16_t seq : {65534, 65535, 0, 1, 2}) EXPECT_EQ(0, p.deliver(p.protect(seq))) << seq;
    // A receiver that missed the wrap guesses the old rollover counter: the packet with 0 was
    // protected with rollover counter 1.
    Pair late;
    late.protect(65534);
    late.protect(65535);
    Bytes zero = late.protect(0);
    EXPECT_EQ(SRTP_ERR_AUTH, late.deliver(zero));
}

TEST(SrtpSequence, WindowsAndLimits) {
    {
        Pair p;  // highest 100: 40000 is too far ahead of it
        Bytes early = p.protect(100);
        EXPECT_EQ(0, p.deliver(early));
        Pair other;
        other.protect(100);
        EXPECT_EQ(ETIMEDOUT, p.deliver(other.protect(40000)));
        EXPECT_EQ(0, p.deliver(p.protect(101)));  // and nothing changed
    }
    {
        Pair p;  // highest 40000: 100 belongs to the next cycle
        EXPECT_EQ(0, p.deliver(p.protect(40000)));
        p.protect(60000);
        EXPECT_EQ(0, p.deliver(p.protect(100)));
        EXPECT_EQ(0, p.deliver(p.protect(101)));
    }
    {
        Pair p;  // the replay window: 64 packets
        std::vector<Bytes> sent;
        for (uint16_t seq = 10; seq < 80; seq++) sent.push_back(p.protect(seq));
        EXPECT_EQ(0, p.deliver(sent[69]));        // 79
        EXPECT_EQ(0, p.deliver(sent[69 - 63]));   // 16: just inside, late but new
        EXPECT_EQ(EALREADY, p.deliver(sent[6]));  // the same again
        EXPECT_EQ(EALREADY, p.deliver(sent[5]));  // 15: 64 behind, outside the window
    }
    {
        Pair p;  // eight SSRCs per context
        for (uint32_t ssrc = 1; ssrc <= 8; ssrc++) EXPECT_EQ(0, p.deliver(p.protect(5, ssrc)));
        Bytes ninth;
        EXPECT_EQ(ENOSR, apply(srtp_encrypt, p.tx.get(), rtpPacket(9, 5), &ninth));
        Pair other;
        EXPECT_EQ(ENOSR, p.deliver(other.protect(5, 9)));
    }
    Context c = makeContext(SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, masterKey(SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, 1));
    EXPECT_EQ(EBADMSG, apply(srtcp_encrypt, c.get(), Bytes(7, 0x80)));
    EXPECT_EQ(EBADMSG, apply(srtcp_decrypt, c.get(), Bytes(7, 0x80)));
    EXPECT_EQ(EBADMSG, apply(srtp_decrypt, c.get(), Bytes(11, 0x80)));
    EXPECT_EQ(EBADMSG, apply(srtp_decrypt, c.get(), rtpPacket(1, 1, 9)));  // shorter than the tag
}

// --- state changes only after a packet proved genuine ---

TEST(SrtpAuthenticateFirst, ForgedPacketFarBehindLeavesTheStream) {
    for (int suite : {SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, SRTP_SUITE_AEAD_AES_128_GCM}) {
        SCOPED_TRACE(srtp_suite_name(suite));
        Pair p(suite);
        for (uint16_t seq = 44990; seq <= 45000; seq++) ASSERT_EQ(0, p.deliver(p.protect(seq)));
        // 40,000 behind: taken for the next cycle, it would move the rollover counter and lock
        // out every genuine packet after it.
        Bytes forged = rtpPacket(0xCAFE, 5000, 40);
        forged.resize(forged.size() + 16, 0x5A);
        EXPECT_EQ(SRTP_ERR_AUTH, p.deliver(forged));
        for (uint16_t seq = 45001; seq <= 45010; seq++) EXPECT_EQ(0, p.deliver(p.protect(seq))) << seq;
    }
}

TEST(SrtpAuthenticateFirst, JunkSsrcsTakeNoStreamSlot) {
    Pair p;
    for (uint32_t junk = 1; junk <= 8; junk++) {
        Bytes forged = rtpPacket(0xBAD00000 + junk, 1, 40);
        forged.resize(forged.size() + 10, 0);
        EXPECT_EQ(SRTP_ERR_AUTH, p.deliver(forged));
        Bytes forgedRtcp = rtcpPacket(0xBAD10000 + junk);
        forgedRtcp.resize(forgedRtcp.size() + 14, 0x80);
        EXPECT_EQ(SRTP_ERR_AUTH, apply(srtcp_decrypt, p.rx.get(), forgedRtcp));
    }
    for (uint16_t seq = 1; seq <= 3; seq++) EXPECT_EQ(0, p.deliver(p.protect(seq, 0xCAFE)));
}

TEST(SrtpAuthenticateFirst, GcmSrtcpIsReplayChecked) {
    Pair p(SRTP_SUITE_AEAD_AES_128_GCM);
    Bytes first, second;
    ASSERT_EQ(0, apply(srtcp_encrypt, p.tx.get(), rtcpPacket(0xCAFE), &first));
    ASSERT_EQ(0, apply(srtcp_encrypt, p.tx.get(), rtcpPacket(0xCAFE), &second));
    EXPECT_EQ(0, apply(srtcp_decrypt, p.rx.get(), second));
    EXPECT_EQ(0, apply(srtcp_decrypt, p.rx.get(), first));  // late, inside the window
    EXPECT_EQ(EALREADY, apply(srtcp_decrypt, p.rx.get(), second));
    EXPECT_EQ(EALREADY, apply(srtcp_decrypt, p.rx.get(), first));
}

// --- re-keying ---

TEST(SrtpCopyStreamList, CountersContinueWindowsStartEmpty) {
    const int suite = SRTP_SUITE_AES_CM_128_HMAC_SHA1_80;
    Context oldTx = makeContext(suite, masterKey(suite, 1));
    Context rxOld = makeContext(suite, masterKey(suite, 1));
    for (uint16_t seq : {65534, 65535, 0}) {
        Bytes p;
        ASSERT_EQ(0, apply(srtp_encrypt, oldTx.get(), rtpPacket(0xCAFE, seq), &p));
        ASSERT_EQ(0, apply(srtp_decrypt, rxOld.get(), p));
    }
    for (int i = 0; i < 3; i++) ASSERT_EQ(0, apply(srtcp_encrypt, oldTx.get(), rtcpPacket(0xCAFE)));

    Context newTx = makeContext(suite, masterKey(suite, 2));
    ASSERT_EQ(0, srtp_copy_stream_list(newTx.get(), oldTx.get()));
    // The sender goes on with rollover counter 1 and SRTCP index 4: a receiver of the new key
    // that carries the same counters decrypts; one that starts from zero does not.
    Bytes rtp, rtcp;
    ASSERT_EQ(0, apply(srtp_encrypt, newTx.get(), rtpPacket(0xCAFE, 1), &rtp));
    ASSERT_EQ(0, apply(srtcp_encrypt, newTx.get(), rtcpPacket(0xCAFE), &rtcp));
    EXPECT_EQ("80000004", toHex(Bytes(rtcp.end() - 14, rtcp.end() - 10)));
    Context fresh = makeContext(suite, masterKey(suite, 2));
    EXPECT_EQ(SRTP_ERR_AUTH, apply(srtp_decrypt, fresh.get(), rtp));
    Context carried = makeContext(suite, masterKey(suite, 2));
    ASSERT_EQ(0, srtp_copy_stream_list(carried.get(), rxOld.get()));
    EXPECT_EQ(0, apply(srtp_decrypt, carried.get(), rtp));
    // Replay windows start empty: the receiver's history does not come along.
    Context again = makeContext(suite, masterKey(suite, 2));
    ASSERT_EQ(0, srtp_copy_stream_list(again.get(), carried.get()));
    EXPECT_EQ(0, apply(srtp_decrypt, again.get(), rtp));
}

}  // namespace
}  // namespace tarvik
