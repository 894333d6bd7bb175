// SRTP keying: a=crypto lines decoded into keys, pairing by tag, and sessions on real RTP
// sockets of the RTP stack (on the engine's loop) talking to a libsrtp2 peer on loopback.

#include "media/srtp_keying.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <re_main.h>
#include <re_sa.h>
#include <re_rtp.h>
}

#include "engine/dispatch.h"
#include "engine/log_sink.h"
#include "media/rtpmap.h"
#include "tests/media/support/driver_log.h"
#include "tests/media/support/libsrtp.h"
#include "tests/media/support/loopback_peer.h"
#include "tests/media/support/srtp_util.h"
#include "tests/support/stderr_capture.h"

namespace tarvik {
namespace {

// EVP_EncodeBlock writes four characters for each started group of three octets, plus a closing
// NUL, hence the extra octet in the buffer; its return value leaves the NUL out and resize cuts it
// off. Keys of 28, 29 and 30 octets all come to 4 * 10 = 40 characters, so the length of the text
// does not tell them apart.
std::string base64(const Bytes &b) {
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), b.data(), static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// --- crypto_decode ---

const Bytes kKey30 = masterKey(SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, 1);
// The GCM key is two octets shorter than the AES_CM one; Lines compares 28 octets against it and
// 30 against kKey30.
const Bytes kKey28 = masterKey(SRTP_SUITE_AEAD_AES_128_GCM, 2);
const std::string k30 = base64(kKey30), k30b = base64(masterKey(SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, 2));
const std::string k30c = base64(masterKey(SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, 3));
const std::string k28 = base64(kKey28);
// One octet short of kKey30 but still 40 characters, now ending in '='. The fault shows only once
// the text is decoded, which is what the 29-octet cases here and in the session tests need.
const std::string k29 = base64(Bytes(kKey30.begin(), kKey30.end() - 1));

// One crypto line and what decoding it must give. The fields after `result` are compared only when
// `result` is 0; in the refused rows they are just fillers.
struct DecodeCase {
    const char *name;
    std::string line;
    // The exact return value: 0 for a line that is taken, -2 for one with more keys than fit, -1
    // for the other refusals.
    int result;
    int keys;
    const char *lifetime;  // of key 0
    // Also of key 0. The further keys of a line are checked through the key count alone.
    int mkiValue, mkiLength;
    const char *sessionParams;
};

// The rows copy k30, k28 and the other texts while the program initialises its globals, which
// happens in the order of definition within a file, so the table must stay below them. A line with
// neither lifetime nor MKI gives an empty lifetime; an MKI alone gives "2^31". Three keys pass and
// a fourth is refused. An MKI value must fit its length: 256 needs nine bits, so "256:1" fails.
const DecodeCase kDecodeCases[] = {
    {"one key", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30, 0, 1, "", 0, 0, ""},
    {"lifetime and MKI", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|2^20|1:4", 0, 1, "2^20", 1, 4, ""},
    {"MKI without lifetime", "7 aes_cm_128_hmac_sha1_32 inline:" + k30 + "|3:2", 0, 1, "2^31", 3, 2, ""},
    {"GCM", "2 AEAD_AES_128_GCM inline:" + k28, 0, 1, "", 0, 0, ""},
    {"session parameters", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " KDR=0 WSH=64", 0, 1, "", 0, 0,
     "KDR=0 WSH=64"},
    {"two keys by MKI", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:1;inline:" + k30b + "|2:1", 0, 2, "2^31", 1,
     1, ""},
    {"three keys by MKI",
     "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:1;inline:" + k30b + "|2:1;inline:" + k30c + "|3:1", 0, 3, "2^31",
     1, 1, ""},
    {"another method is passed over", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + ";uri:sip:x", 0, 1, "", 0, 0, ""},
    {"four keys", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:1;inline:" + k30 + "|2:1;inline:" + k30 +
                      "|3:1;inline:" + k30 + "|4:1",
     -2, 0, "", 0, 0, ""},
    {"unknown suite", "1 F8_128_HMAC_SHA1_80 inline:" + k30, -1, 0, "", 0, 0, ""},
    {"29-octet key", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k29, -1, 0, "", 0, 0, ""},
    {"GCM with a 30-octet key", "1 AEAD_AES_128_GCM inline:" + k30, -1, 0, "", 0, 0, ""},
    {"not base64", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30.substr(0, 39) + "*", -1, 0, "", 0, 0, ""},
    {"two keys without MKI", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + ";inline:" + k30b, -1, 0, "", 0, 0, ""},
    {"two keys, one MKI value", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:1;inline:" + k30b + "|1:1", -1, 0, "",
     0, 0, ""},
    {"MKI of 32 octets", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|2^20|1:32", 0, 1, "2^20", 1, 32, ""},
    {"MKI of 129 octets", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:129", -1, 0, "", 0, 0, ""},
    {"MKI value too big for its length", "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|256:1", -1, 0, "", 0, 0, ""},
    {"no key", "1 AES_CM_128_HMAC_SHA1_80 uri:sip:x", -1, 0, "", 0, 0, ""},
    {"no key field", "1 AES_CM_128_HMAC_SHA1_80", -1, 0, "", 0, 0, ""},
    {"tag not a number", "x AES_CM_128_HMAC_SHA1_80 inline:" + k30, -1, 0, "", 0, 0, ""},
};

TEST(CryptoDecode, Lines) {
    for (const DecodeCase &c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        CryptoAttribute a;
        ASSERT_EQ(c.result, crypto_decode(&a, c.line.c_str(), "inline", nullptr, nullptr));
        // After a refusal the contents of the attribute are not part of what is tested.
        if (c.result != 0) continue;
        EXPECT_EQ(c.keys, a.keyCount);
        EXPECT_STREQ(c.lifetime, a.keys[0].lifetime);
        EXPECT_EQ(c.mkiValue, a.keys[0].mkiValue);
        EXPECT_EQ(c.mkiLength, a.keys[0].mkiLength);
        EXPECT_STREQ(c.sessionParams, a.sessionParams);
        EXPECT_STREQ("inline", a.keys[0].method);
        // The expected key follows from the suite's name in the line: AEAD means kKey28 and 28
        // octets, otherwise kKey30 and 30. A new row that is to succeed must therefore have k28 or
        // k30 as its first key.
        EXPECT_EQ(0, memcmp(a.keys[0].key, c.line.find("AEAD") != std::string::npos ? kKey28.data() : kKey30.data(),
                            c.line.find("AEAD") != std::string::npos ? 28 : 30));
        EXPECT_EQ(8u, strlen(a.keys[0].fingerprint));
    }
}

// --- sessions on the RTP stack's sockets ---

// The next datagram to `peer`, running the loop while waiting: the RTP stack's sends may wait
// there.
Bytes receiveOnLoop(const LoopbackPeer &peer) {
    Bytes b;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // wait that fails is recorded, and the caller goes on with whatever `b` holds.
    EXPECT_TRUE(runUntil([&] { return peer.tryReceive(&b); }));
    return b;
}

// A minimal SDP with one audio stream on loopback. `cryptoLines` holds the values without
// "a=crypto:", separated by '\n'; an empty text gives an SDP without any crypto line.
std::string sdp(uint16_t port, const std::string &cryptoLines, const char *profile = "RTP/SAVP",
                const std::string &formats = "8 0") {
    std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=keying test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                    std::to_string(port) + " " + profile + " " + formats + "\r\n";
    // For "1 A\n2 B" the first turn takes three characters and sets `at` to 4. The second finds no
    // newline: `nl - at` is then a huge count that substr cuts to the end of the text, and `at`
    // becomes 7, the size, which ends the loop. A trailing newline adds no empty line.
    for (size_t at = 0; at < cryptoLines.size();) {
        size_t nl = cryptoLines.find('\n', at);
        s += "a=crypto:" + cryptoLines.substr(at, nl - at) + "\r\n";
        at = nl == std::string::npos ? cryptoLines.size() : nl + 1;
    }
    return s;
}

// The value of one a=crypto line with a single key. An `mkiLength` of 0 leaves out both lifetime
// and MKI; with value 5 and length 2 the line ends in "|2^20|5:2".
std::string line(int tag, const char *suite, const Bytes &key, int mkiValue = 0, int mkiLength = 0) {
    std::string l = std::to_string(tag) + " " + suite + " inline:" + base64(key);
    if (mkiLength > 0) l += "|2^20|" + std::to_string(mkiValue) + ":" + std::to_string(mkiLength);
    return l;
}

// The engine's end: an RTP socket of the RTP stack with RTCP, keyed by srtpUpdate.
class Endpoint {
public:
    // The stack picks a port in the given range and gets `this` as the argument of both handlers,
    // so the object must stay at its address while the socket lives. That is why copying is
    // deleted below.
    Endpoint() {
        struct sa ip;
        sa_set_str(&ip, "127.0.0.1", 0);
        EXPECT_EQ(0, rtp_listen(&rs_, IPPROTO_UDP, &ip, 20000, 40000, true, onRtp, onRtcp, this));
        packet_ = mbuf_alloc(512);
    }
    // The session goes first, while the socket it was keyed on still exists. It may be null here:
    // a plain profile or a failed pairing leaves none, and a test may have freed it and cleared
    // the pointer.
    ~Endpoint() {
        srtpSessionFree(session);
        mem_deref(packet_);
        mem_deref(rs_);
        sdphFree(local_);
        sdphFree(remote_);
        drainLoop();
    }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // The port the stack chose. RTCP is received on the next one up, which is where the matrix
    // test sends its report.
    uint16_t rtpPort() const { return sa_port(rtp_local(rs_)); }
    // Keys (or re-keys) from the two crypto texts (lines separated by '\n').
    int key(const std::string &localCrypto, const std::string &remoteCrypto, uint16_t peerPort,
            const char *profile = "RTP/SAVP", TkLogFn log = captureLog, TkChannel *logContext = nullptr) {
        // The maps of the previous call are replaced, but `session` is kept, so that a second call
        // re-keys the running session and does not start a new one.
        sdphFree(local_);
        sdphFree(remote_);
        local_ = sdphBuildRtpMap(sdp(rtpPort(), localCrypto, profile, localFormats).c_str(), nullptr, nullptr);
        remote_ = sdphBuildRtpMap(sdp(peerPort, remoteCrypto, profile, remoteFormats).c_str(), nullptr, nullptr);
        EXPECT_TRUE(local_ != nullptr && remote_ != nullptr);
        // The session is passed by address because the first call creates it. A non-zero result
        // does not imply a null session: a remote key of the wrong length fails and still leaves
        // one, which then blocks traffic.
        return srtpUpdate(&session, rs_, local_, remote_, log, logContext);
    }
    int sendRtp(uint16_t to, uint8_t fill, uint8_t pt = 8) {
        mbuf_rewind(packet_);
        // The first 12 octets stay free for the RTP header, which rtp_send writes in front of the
        // position it is given. The payload is written behind them, and `pos` must then be set
        // back to its first octet, or the packet would go out without it.
        packet_->pos = packet_->end = RTP_HEADER_SIZE;
        for (int i = 0; i < 160; i++) mbuf_write_u8(packet_, static_cast<uint8_t>(fill + i));
        packet_->pos = RTP_HEADER_SIZE;
        struct sa dst;
        sa_set_str(&dst, "127.0.0.1", to);
        // Each packet carries 160 samples, 20 ms at 8 kHz, so the timestamp moves on by 160. The
        // stack numbers the packets itself. The result is returned unchecked, as some tests expect
        // the send to fail.
        return rtp_send(rs_, &dst, false, false, pt, ts_ += 160, packet_);
    }
    int sendRtcp(uint16_t to) {
        struct sa dst;
        sa_set_str(&dst, "127.0.0.1", to);
        // Sets the address that RTCP goes to, so it has to come before the send.
        rtcp_start(rs_, "keying", &dst);
        // Eight octets, since the data of an APP packet has to fill whole 32-bit words. The matrix
        // test looks for the name and these octets in the decrypted report.
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        return rtcp_send_app(rs_, "tktk", data, sizeof data);
    }

    // Set by srtpUpdate through key() and freed by the destructor. A test that frees it earlier
    // must set it to null, or it would be freed twice.
    SrtpSession *session = nullptr;
    std::string localFormats = "8 0", remoteFormats = "8 0";  // the m= line's formats of each SDP
    std::vector<Bytes> payloads;  // of the RTP packets that reached the stack's handler
    // Counts messages, not datagrams: a compound packet can hold several, so tests wait for at
    // least one.
    int rtcpMessages = 0;

private:
    static void onRtp(const struct sa *, const struct rtp_header *, struct mbuf *mb, void *arg) {
        // Runs after the stack has read the header, so the buffer's position is at the payload.
        // The octets are copied because the buffer belongs to the stack.
        static_cast<Endpoint *>(arg)->payloads.emplace_back(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb));
    }
    static void onRtcp(const struct sa *, struct rtcp_msg *, void *arg) {
        static_cast<Endpoint *>(arg)->rtcpMessages++;
    }

    struct rtp_sock *rs_ = nullptr;
    struct mbuf *packet_ = nullptr;
    RtpMap *local_ = nullptr;
    RtpMap *remote_ = nullptr;
    // Raised before use, so the first packet carries 160.
    uint32_t ts_ = 0;
};

// Starts the RTP library afresh for each test and empties the log lines, which are shared by the
// whole program; otherwise logged() could find a line of an earlier test.
class SrtpSessionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, libre_init());
        logLines.clear();
    }
    void TearDown() override {
        // Pending work on the loop has to run before libre_close takes the loop away.
        drainLoop();
        libre_close();
    }
};

// True for exactly 160 octets counting up from `fill` and wrapping at 256: with a fill of 102,
// octet 153 is 255 and octet 154 is 0. The cast is needed, as the sum is an int that does not
// wrap.
bool isPayload(const Bytes &b, uint8_t fill) {
    if (b.size() != 160) return false;
    for (size_t i = 0; i < b.size(); i++)
        if (b[i] != static_cast<uint8_t>(fill + i)) return false;
    return true;
}

// The peer's RTP packet with the payload the engine's sendRtp makes, protected by `out`.
Bytes peerPacket(LibSrtp &out, uint16_t seq, uint8_t fill, uint8_t pt = 8) {
    // The SSRC is the same for each sender context, so packets under different keys look like one
    // stream to the engine. The sequence numbers a test picks must rise across them.
    Bytes p = rtpPacket(0xFEED, seq, 160, pt, fill);
    EXPECT_EQ(0, out.protect(p, false));
    return p;
}

struct Suite {
    const char *name;
    int number;
};
// The name goes into the SDP and the number picks the key and the libsrtp policy, so the two must
// name the same suite.
const Suite kKeyingSuites[] = {{"AES_CM_128_HMAC_SHA1_80", SRTP_SUITE_AES_CM_128_HMAC_SHA1_80},
                               {"AES_CM_128_HMAC_SHA1_32", SRTP_SUITE_AES_CM_128_HMAC_SHA1_32},
                               {"AEAD_AES_128_GCM", SRTP_SUITE_AEAD_AES_128_GCM}};

TEST_F(SrtpSessionTest, InteropMatrixWithLibsrtp) {
    for (const Suite &suite : kKeyingSuites) {
        for (int mkiLength : {0, 4, 32}) {
            SCOPED_TRACE(std::string(suite.name) + " MKI of " + std::to_string(mkiLength) + " octets");
            // As an MKI this is the octets 1, 2, 3, 4, preceded by 28 zeros when the length is 32.
            const int mki = mkiLength ? 0x01020304 : 0;
            Bytes localKey = masterKey(suite.number, 11), remoteKey = masterKey(suite.number, 12);
            Endpoint engine;
            LoopbackPeer peerRtp, peerRtcp;
            // The key in an SDP is the one its owner sends with. The peer therefore unprotects
            // with the engine's local key and protects with the one from the remote line.
            LibSrtp peerIn(suite.number, localKey, true, mki, mkiLength);
            LibSrtp peerOut(suite.number, remoteKey, false, mki, mkiLength);
            ASSERT_TRUE(peerIn.ok() && peerOut.ok());
            ASSERT_EQ(0, engine.key(line(1, suite.name, localKey, mki, mkiLength),
                                    line(1, suite.name, remoteKey, mki, mkiLength), peerRtp.port));

            // RTP, engine to peer: the MKI sits in front of the tag, libsrtp finds its key by it.
            for (uint8_t fill : {10, 20, 30}) {
                ASSERT_EQ(0, engine.sendRtp(peerRtp.port, fill));
                Bytes p = receiveOnLoop(peerRtp);
                ASSERT_EQ(0, peerIn.unprotect(p, false)) << int(fill);
                // Unprotecting leaves the plain packet in `p`: 12 octets of header, then the
                // payload.
                EXPECT_TRUE(isPayload(Bytes(p.begin() + 12, p.end()), fill));
            }
            // RTP, peer to engine, and a replay that is refused.
            Bytes replay;
            // The sequence number doubles as the fill, so a payload shows which packet it came
            // from. The last packet is kept in `replay`.
            for (uint16_t seq : {100, 101, 102}) {
                replay = peerPacket(peerOut, seq, static_cast<uint8_t>(seq));
                peerRtp.sendTo(engine.rtpPort(), replay);
            }
            ASSERT_TRUE(runUntil([&] { return engine.payloads.size() == 3; }));
            EXPECT_TRUE(isPayload(engine.payloads[2], 102));
            // A refused packet leaves nothing to wait for, so a fresh one is sent behind the
            // replay. Once 103 has arrived the replay has been dealt with: four payloads mean it
            // was refused, five that it was taken.
            peerRtp.sendTo(engine.rtpPort(), replay);
            peerRtp.sendTo(engine.rtpPort(), peerPacket(peerOut, 103, 103));
            ASSERT_TRUE(runUntil([&] { return engine.payloads.size() >= 4; }));
            EXPECT_EQ(4u, engine.payloads.size());
            EXPECT_TRUE(isPayload(engine.payloads.back(), 103));

            // RTCP both ways. libsrtp looks for an SRTCP packet's MKI behind the SRTP tag length,
            // so it cannot read its own 32-bit-suite SRTCP with an MKI (the tag is 80 bits).
            // The MKI is not covered by the SRTCP tag: there the MKI is checked in front of the
            // tag, cut out, and the rest verified by a libsrtp session of the same key without MKI.
            ASSERT_EQ(0, engine.sendRtcp(peerRtcp.port));
            Bytes report = receiveOnLoop(peerRtcp);
            if (suite.number == SRTP_SUITE_AES_CM_128_HMAC_SHA1_32 && mkiLength > 0) {
                const size_t srtcpTag = 10;
                Bytes mkiOctets(static_cast<size_t>(mkiLength), 0);
                // The value sits at the end, most significant octet first, as in the packet: for
                // 32 octets, indexes 28 to 31 become 1, 2, 3, 4.
                for (int i = 0; i < 4; i++) mkiOctets[mkiOctets.size() - 4 + i] = static_cast<uint8_t>(i + 1);
                ASSERT_GT(report.size(), srtcpTag + mkiOctets.size());
                // Counted from the end, where the 10-octet tag comes last and the MKI right before
                // it: with an MKI of 4 octets it starts 14 octets from the end.
                auto mkiAt = report.end() - static_cast<long>(srtcpTag + mkiOctets.size());
                EXPECT_EQ(toHex(mkiOctets), toHex(Bytes(mkiAt, mkiAt + mkiLength)));
                report.erase(mkiAt, mkiAt + mkiLength);
                LibSrtp peerInWithoutMki(suite.number, localKey, true);
                EXPECT_EQ(0, peerInWithoutMki.unprotect(report, true));
                // The APP packet sendRtcp made, now in clear.
                const Bytes app = {'t', 'k', 't', 'k', 1, 2, 3, 4, 5, 6, 7, 8};
                // The report was unprotected in place, so finding the APP octets shows that it was
                // really decrypted, not just accepted.
                EXPECT_NE(report.end(), std::search(report.begin(), report.end(), app.begin(), app.end()));
            } else {
                EXPECT_EQ(0, peerIn.unprotect(report, true));
            }
            Bytes sr = rtcpPacket(0xFEED);
            ASSERT_EQ(0, peerOut.protect(sr, true));
            peerRtcp.sendTo(engine.rtpPort() + 1, sr);
            ASSERT_TRUE(runUntil([&] { return engine.rtcpMessages >= 1; }));
        }
    }
}

// The suite of the keying cases below, by its name in the SDP and by its number.
constexpr char kS80[] = "AES_CM_128_HMAC_SHA1_80";
constexpr int kSuite80 = SRTP_SUITE_AES_CM_128_HMAC_SHA1_80;

TEST_F(SrtpSessionTest, SeveralKeysAreChosenByMki) {
    Bytes first = masterKey(kSuite80, 21), second = masterKey(kSuite80, 22), third = masterKey(kSuite80, 23);
    Endpoint engine;
    LoopbackPeer peer;
    std::string remote = "1 AES_CM_128_HMAC_SHA1_80 inline:" + base64(first) + "|1:1;inline:" + base64(second) +
                         "|2:1;inline:" + base64(third) + "|3:1";
    // The local line has no MKI while the remote one has: each direction follows its own line.
    ASSERT_EQ(0, engine.key(line(1, kS80, masterKey(kSuite80, 20)), remote, peer.port));
    LibSrtp byFirst(kSuite80, first, false, 1, 1), bySecond(kSuite80, second, false, 2, 1),
        byThird(kSuite80, third, false, 3, 1);
    // The second key comes first, so an engine that simply tried the first key of the line would
    // fail here. The fills 1, 2, 3 follow the order of sending, not that of the keys.
    peer.sendTo(engine.rtpPort(), peerPacket(bySecond, 50, 1));
    peer.sendTo(engine.rtpPort(), peerPacket(byFirst, 51, 2));
    peer.sendTo(engine.rtpPort(), peerPacket(byThird, 52, 3));
    ASSERT_TRUE(runUntil([&] { return engine.payloads.size() == 3; }));
    EXPECT_TRUE(isPayload(engine.payloads[0], 1));
    EXPECT_TRUE(isPayload(engine.payloads[1], 2));
    EXPECT_TRUE(isPayload(engine.payloads[2], 3));
}

TEST_F(SrtpSessionTest, Pairing) {
    Bytes k1 = masterKey(kSuite80, 31), k2 = masterKey(kSuite80, 32), r = masterKey(kSuite80, 33);
    struct Case {
        const char *name;
        std::string local, remote;
        const char *profile;
        int result;  // 0, or non-zero
        // Whether a session exists afterwards, which is separate from the result: the 29-octet row
        // fails and has one, the plain-profile rows succeed without one.
        bool session;
    };
    // One line on either side is enough to pair when its tag occurs on the other; two lines on
    // both sides leave the choice open and fail. Missing crypto is accepted under RTP/AVP, where
    // no session is made, and refused under RTP/SAVP.
    const Case cases[] = {
        {"local 1 and 2, remote 2", line(1, kS80, k1) + "\n" + line(2, kS80, k2), line(2, kS80, r), "RTP/SAVP", 0, true},
        {"both sides two lines", line(1, kS80, k1) + "\n" + line(2, kS80, k2), line(1, kS80, r) + "\n" + line(2, kS80, r),
         "RTP/SAVP", 1, false},
        {"tags differ", line(1, kS80, k1), line(2, kS80, r), "RTP/SAVP", 1, false},
        {"no crypto, plain profile", "", "", "RTP/AVP", 0, false},
        {"one side without crypto, plain profile", line(1, kS80, k1), "", "RTP/AVP", 0, false},
        {"secure profile without crypto", line(1, kS80, k1), "", "RTP/SAVP", 1, false},
        {"29-octet key", line(1, kS80, k1), "1 AES_CM_128_HMAC_SHA1_80 inline:" + k29, "RTP/SAVP", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint engine;
        LoopbackPeer peer;
        int result = engine.key(c.local, c.remote, peer.port, c.profile);
        // Both sides are reduced to 0 or 1, so the rows do not depend on which error code is
        // returned.
        EXPECT_EQ(c.result, result != 0);
        EXPECT_EQ(c.session, engine.session != nullptr);
    }
    // With local tags 1 and 2 and the remote's 2, the engine sends with its tag-2 key.
    Endpoint engine;
    LoopbackPeer peer;
    ASSERT_EQ(0, engine.key(cases[0].local, cases[0].remote, peer.port));
    // Holds the tag-2 key alone: a packet sent under k1 would fail its authentication.
    LibSrtp peerIn(kSuite80, k2, true);
    ASSERT_EQ(0, engine.sendRtp(peer.port, 5));
    Bytes p = receiveOnLoop(peer);
    EXPECT_EQ(0, peerIn.unprotect(p, false));
}

TEST_F(SrtpSessionTest, FailedKeyingStopsEverything) {
    Bytes local = masterKey(kSuite80, 41), remote = masterKey(kSuite80, 42);
    Endpoint engine;
    LoopbackPeer peer;
    // Uses the correct remote key throughout, so what the engine refuses below is due to its own
    // keying and not to a bad packet.
    LibSrtp peerOut(kSuite80, remote, false);
    // A first keying whose remote key decodes to 29 octets: nothing leaves, nothing is taken.
    EXPECT_NE(0, engine.key(line(1, kS80, local), "1 AES_CM_128_HMAC_SHA1_80 inline:" + k29, peer.port));
    EXPECT_TRUE(logged("srtp keylen is 29 (should be 30)"));
    EXPECT_NE(0, engine.sendRtp(peer.port, 1));
    peer.sendTo(engine.rtpPort(), peerPacket(peerOut, 1, 1));
    // 182 is 12 octets of header, 160 of payload and the 10-octet tag: the packet did reach the
    // engine and was refused there.
    ASSERT_TRUE(runUntil([&] { return logged("decryption of packet (size 182) failed"); }));
    // A good keying starts traffic; a re-keying that fails stops it again.
    ASSERT_EQ(0, engine.key(line(1, kS80, local), line(1, kS80, remote), peer.port));
    EXPECT_EQ(0, engine.sendRtp(peer.port, 2));
    receiveOnLoop(peer);
    peer.sendTo(engine.rtpPort(), peerPacket(peerOut, 2, 2));
    ASSERT_TRUE(runUntil([&] { return engine.payloads.size() == 1; }));
    // An MKI of 200 octets is too long, so the remote line does not decode, although its key is
    // the one in use.
    EXPECT_NE(0, engine.key(line(1, kS80, local), line(1, kS80, remote) + "|1:200", peer.port));
    EXPECT_NE(0, engine.sendRtp(peer.port, 3));
    // The first failure has already logged such a line; without clearing, the wait below would end
    // before the packet was handled.
    logLines.clear();
    peer.sendTo(engine.rtpPort(), peerPacket(peerOut, 3, 3));
    ASSERT_TRUE(runUntil([&] { return logged("decryption of packet"); }));
    EXPECT_EQ(1u, engine.payloads.size());
}

// The peer sends what our SDP offered; its own SDP lists what it takes, which may differ.
TEST_F(SrtpSessionTest, PayloadTypesAreTheLocalSdps) {
    struct Case {
        const char *name;
        const char *localFormats, *remoteFormats;
        // Each row also sends a second packet of type 8, so 8 has to stay among the local formats.
        uint8_t pt;  // of an authentic packet
        bool taken;
    };
    const Case cases[] = {
        {"offered by us, not by the peer", "8 0", "8", 0, true},
        {"offered by the peer only", "8", "8 18", 18, false},
        {"offered by neither", "8 0", "8 0", 18, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        Bytes remote = masterKey(kSuite80, 52);
        Endpoint engine;
        engine.localFormats = c.localFormats;
        engine.remoteFormats = c.remoteFormats;
        LoopbackPeer peer;
        ASSERT_EQ(0, engine.key(line(1, kS80, masterKey(kSuite80, 51)), line(1, kS80, remote), peer.port));
        LibSrtp peerOut(kSuite80, remote, false);
        peer.sendTo(engine.rtpPort(), peerPacket(peerOut, 1, 1, c.pt));
        peer.sendTo(engine.rtpPort(), peerPacket(peerOut, 2, 2, 8));  // marks the end
        ASSERT_TRUE(runUntil([&] { return !engine.payloads.empty() && isPayload(engine.payloads.back(), 2); }));
        // The second packet is in by now, so the first has been decided: two payloads if it was
        // taken, one if not.
        ASSERT_EQ(c.taken ? 2u : 1u, engine.payloads.size());
        if (c.taken) {
            EXPECT_TRUE(isPayload(engine.payloads[0], 1));
        }
        // A refused type leaves an error line and a taken one does not. The log is emptied at the
        // start of each case for this check.
        EXPECT_EQ(!c.taken, logged("error=-1"));
    }
}

TEST_F(SrtpSessionTest, ReKeyingKeepsOldReceiveKeysUntilTheNewOnesWork) {
    Bytes local = masterKey(kSuite80, 61), oldRemote = masterKey(kSuite80, 62), newRemote = masterKey(kSuite80, 63);
    Endpoint engine;
    LoopbackPeer peer;
    // Both contexts live through the whole test, so later packets continue their streams and are
    // not refused for a restarted counter.
    LibSrtp oldOut(kSuite80, oldRemote, false), newOut(kSuite80, newRemote, false);
    ASSERT_EQ(0, engine.key(line(1, kS80, local), line(1, kS80, oldRemote), peer.port));
    peer.sendTo(engine.rtpPort(), peerPacket(oldOut, 1, 1));
    ASSERT_TRUE(runUntil([&] { return engine.payloads.size() == 1; }));

    ASSERT_EQ(0, engine.key(line(1, kS80, local), line(1, kS80, newRemote), peer.port));
    EXPECT_TRUE(logged("setting current keys as old keys"));
    peer.sendTo(engine.rtpPort(), peerPacket(oldOut, 2, 2));  // still the old key: taken
    peer.sendTo(engine.rtpPort(), peerPacket(newOut, 3, 3));  // the first under the new key
    peer.sendTo(engine.rtpPort(), peerPacket(oldOut, 4, 4));  // the old key is gone now
    peer.sendTo(engine.rtpPort(), peerPacket(newOut, 5, 5));
    // Waiting for the packet with sequence number 5 settles the fate of number 4 before it. The
    // payloads must be 1, 2, 3, 5.
    ASSERT_TRUE(runUntil([&] { return engine.payloads.size() >= 4; }));
    ASSERT_EQ(4u, engine.payloads.size());
    EXPECT_TRUE(isPayload(engine.payloads[1], 2));
    EXPECT_TRUE(isPayload(engine.payloads[2], 3));
    EXPECT_TRUE(isPayload(engine.payloads[3], 5));

    // The send side goes on with the same counters: a peer that kept its receive context
    // across our re-keying still takes our packets.
    LibSrtp peerIn(kSuite80, local, true);
    for (uint8_t fill : {1, 2}) {
        ASSERT_EQ(0, engine.sendRtp(peer.port, fill));
        Bytes p = receiveOnLoop(peer);
        EXPECT_EQ(0, peerIn.unprotect(p, false));
        // Keys again after each packet, so the second packet is sent by a re-keyed session while
        // `peerIn` stays the same.
        ASSERT_EQ(0, engine.key(line(1, kS80, local), line(1, kS80, newRemote), peer.port));
    }
    // An unchanged remote line keeps the running receive contexts: a replay stays refused.
    Bytes seen = peerPacket(newOut, 6, 6);
    peer.sendTo(engine.rtpPort(), seen);
    ASSERT_TRUE(runUntil([&] { return engine.payloads.size() == 5; }));
    // The tag moves from 1 to 2 on both sides but the keys stay, so the receive context must be
    // kept on the strength of the key, not the tag.
    ASSERT_EQ(0, engine.key(line(2, kS80, local), line(2, kS80, newRemote), peer.port));
    peer.sendTo(engine.rtpPort(), seen);
    peer.sendTo(engine.rtpPort(), peerPacket(newOut, 7, 7));
    ASSERT_TRUE(runUntil([&] { return engine.payloads.size() >= 6; }));
    // Five before, plus number 7; a seventh would be the replay.
    EXPECT_EQ(6u, engine.payloads.size());
    EXPECT_TRUE(isPayload(engine.payloads.back(), 7));
}

TEST_F(SrtpSessionTest, NoKeyMaterialInAnyLogLine) {
    Bytes local = masterKey(kSuite80, 71), remote = masterKey(kSuite80, 72), next = masterKey(kSuite80, 73);
    // Through the engine's own log sink to standard error, with every RTP log level at 3.
    TkChannel channel{};
    strcpy(channel.settings.channelName, "srtp");
    // Every log name is raised, so that no line is held back by its level and escapes the search
    // below.
    for (int i = 0; i < TK_LOG_NAMES; i++) {
        channel.logLevels[i] = 3;
        tkSetLogNames(&channel, i, "RTP");
    }
    // The sink is global to the program and is put back after the block. Up to there the checks
    // are EXPECT: an ASSERT would return early and leave this sink in place for later tests.
    TkSinkFn saved = tkRoot.log;
    tkRoot.log = syslogOutput;
    std::string err;
    {
        // Declared before the endpoint, so it outlives it and standard error is still captured
        // while the endpoint is torn down.
        StderrCapture capture;
        Endpoint engine;
        LoopbackPeer peer;
        EXPECT_EQ(0, engine.key(line(1, kS80, local, 5, 2), line(1, kS80, remote, 6, 2), peer.port, "RTP/SAVP", tkLog,
                                &channel));
        EXPECT_EQ(0, engine.sendRtp(peer.port, 1));
        receiveOnLoop(peer);
        EXPECT_EQ(0, engine.key(line(1, kS80, local, 5, 2), line(1, kS80, next, 6, 2), peer.port, "RTP/SAVP", tkLog,
                                &channel));
        // Freed by hand so that the lines logged on freeing are in the text taken below; the
        // destructor would run too late for that.
        srtpSessionFree(engine.session);
        engine.session = nullptr;
        err = capture.text();
    }
    tkRoot.log = saved;
    // These two lines show that the capture worked from keying to freeing. With an empty text the
    // searches below would pass and prove nothing.
    EXPECT_NE(std::string::npos, err.find("SRTP is Enabled (cryptosuite=AES_CM_128_HMAC_SHA1_80)"));
    EXPECT_NE(std::string::npos, err.find("srtp_free"));
    for (const Bytes &k : {local, remote, next}) {
        // Looks for partial keys too: 16 characters of base64 stand for the first 12 octets, 16
        // hex digits for the first 8.
        for (const std::string &text : {base64(k), base64(k).substr(0, 16), toHex(k).substr(0, 16)}) {
            EXPECT_EQ(std::string::npos, err.find(text)) << text;
        }
    }
}

}  // namespace
}  // namespace tarvik
