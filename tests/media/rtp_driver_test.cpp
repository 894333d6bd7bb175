// The RTP driver through its table, against plain sockets on loopback standing for the remote
// side: what it sends per tick, its telephone events, its control codes, and the receive path
// (fault injection, SSRC lock, reorder queue, events) with the close statistics.
#include "media/g711_driver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/media/support/driver_log.h"
#include "tests/media/support/loopback_peer.h"

namespace tarvik {
namespace {

// The modem driver's side of the callbacks.
struct Owner {
    // The octets are copied out of the callback, so a test can still look at them after later
    // ticks and after the driver is closed.
    struct Delivery {
        std::string payload;
        int codec;
        int marker;
    };
    std::vector<Delivery> delivered;
    std::vector<int> events;
    int pulls = 0;
    // The octet and codec the next pull reports. Tests change them between ticks to act as a modem
    // that switches between A-law (4, sent as payload type 8) and mu-law (5, sent as payload type
    // 0).
    uint8_t txOctet = 0xD5;
    int txCodec = 4;
};

void ownerPushRx(void *owner, const uint8_t *octets, int length, int codec, int marker) {
    static_cast<Owner *>(owner)->delivered.push_back(
        {std::string(reinterpret_cast<const char *>(octets), static_cast<size_t>(length)), codec, marker});
}

// Fills the whole block whatever its size, so the payload length seen on the wire is the count the
// driver asked for. The pull counter tells a tick that lost its audio from one that never asked
// for it.
int ownerPullTx(void *owner, uint8_t *out, int count, int *codec) {
    auto *o = static_cast<Owner *>(owner);
    o->pulls++;
    memset(out, o->txOctet, static_cast<size_t>(count));
    *codec = o->txCodec;
    return 0;
}

void ownerPushEvent(void *owner, int event) { static_cast<Owner *>(owner)->events.push_back(event); }

struct RtpPacket {
    int version, marker, pt, seq;
    uint32_t ts, ssrc;
    std::string payload;
};

// Reads the fixed 12-octet header and takes all that follows as payload; CSRC entries and header
// extensions are not looked for.
RtpPacket decode(const std::string &d) {
    RtpPacket p{};
    // An empty string, which is what receive() yields when nothing came, decodes to all zeros. The
    // expectations on version or payload type then fail without reading past the end.
    if (d.size() < 12) return p;
    // Char may be signed: without the cast an octet such as 0xD5 would be sign-extended and set
    // high bits in the shifted values below.
    auto u = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
    p.version = u(0) >> 6;
    p.marker = u(1) >> 7;
    p.pt = u(1) & 0x7f;
    p.seq = u(2) << 8 | u(3);
    // Network byte order, so 00 00 00 A0 gives 160. The top octet is widened to unsigned first,
    // because 0x80 or more shifted left by 24 does not fit an int.
    p.ts = static_cast<uint32_t>(u(4)) << 24 | u(5) << 16 | u(6) << 8 | u(7);
    p.ssrc = static_cast<uint32_t>(u(8)) << 24 | u(9) << 16 | u(10) << 8 | u(11);
    p.payload = d.substr(12);
    return p;
}

// The inverse of decode(). 0x80 in the first octet is version 2 with no padding, extension or
// CSRC, and the marker shares the second octet with the payload type: type 8 with the marker gives
// 0x88.
std::string encode(uint16_t seq, uint32_t ts, uint32_t ssrc, int pt, const std::string &payload, bool marker = false) {
    std::string d(12, '\0');
    d[0] = static_cast<char>(0x80);
    d[1] = static_cast<char>((marker ? 0x80 : 0) | pt);
    d[2] = static_cast<char>(seq >> 8);
    d[3] = static_cast<char>(seq);
    // Writes both 32-bit fields most significant octet first: the shift goes 24, 16, 8, 0, so a
    // timestamp of 160 becomes 00 00 00 A0.
    for (int i = 0; i < 4; i++) {
        d[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
        d[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return d + payload;
}

// Builds a one-stream audio description. Lines in extra are appended as they stand and must bring
// their own CRLF. The default extra maps type 101 even when formats does not list it, so a test
// that wants no trace of telephone-event passes an empty extra.
std::string sdp(int port, const char *formats = "8 101", const char *address = "127.0.0.1",
                const std::string &extra = "a=rtpmap:101 telephone-event/8000\r\n") {
    return std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 ") + address + "\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP " + formats + "\r\n" + extra;
}

// Holds one driver instance at a time. The settings and SDP texts are filled in before open(),
// which hands them to the driver; later changes go through ctrl(), whose answer stays in param
// until the next ctrl().
class RtpDriver : public testing::Test {
protected:
    void SetUp() override {
        // The log lines live outside the fixture, so those of an earlier test would otherwise be
        // counted in this one.
        logLines.clear();
        settings.msPerPkt = 20;
        settings.g711PreferAlaw = 1;
    }
    void TearDown() override {
        // Closing comes first, so that whatever the close leaves to the loop is finished before
        // the next test starts.
        closeDriver();
        drainLoop();
    }
    void setRemote(const std::string &text) { snprintf(settings.remoteSdp, sizeof settings.remoteSdp, "%s", text.c_str()); }
    void setLocal(const std::string &text) { snprintf(settings.localSdp, sizeof settings.localSdp, "%s", text.c_str()); }
    // Overwrites the handle without closing the one it held, so a test that opens again must call
    // closeDriver() first. A refused open leaves null, for which closeDriver() does nothing.
    void *open(const char *localIp = "IN IP4 127.0.0.1", int low = 20000, int high = 60000) {
        handle = rtpDriver.Open(&owner, "rtp", localIp, low, high, &settings, ownerPushRx, ownerPullTx, ownerPushEvent,
                                captureLog, nullptr);
        return handle;
    }
    void closeDriver() {
        if (handle != nullptr) rtpDriver.Close(handle);
        // Forgetting the handle lets TearDown run after a test that has already closed its driver,
        // without a second close.
        handle = nullptr;
    }
    // Starts from a fresh param each time, so an answer left by an earlier code cannot pass for
    // this one. The same buffer carries the text in and the answer out.
    int ctrl(int code, int value = 0, const char *text = nullptr) {
        param = DrvCtlParam{};
        param.value = value;
        if (text != nullptr) snprintf(param.buffer, sizeof param.buffer, "%s", text);
        param.text = param.buffer;
        return rtpDriver.Ctrl(handle, code, &param);
    }
    // The RTP port; the tests reach the driver's RTCP at the next one up. The call replaces param,
    // both its value and its text.
    uint16_t localPort() {
        EXPECT_EQ(0, ctrl(DRVCTL_GET_LOCAL_PORT));
        return static_cast<uint16_t>(param.value);
    }
    int64_t tick() { return rtpDriver.Tick(handle, 0); }

    MediaSettings settings{};
    Owner owner;
    void *handle = nullptr;
    DrvCtlParam param{};
};

// --- Transmit ---

TEST_F(RtpDriver, SendsOnePacketPerTick) {
    LoopbackPeer peer;
    setRemote(sdp(peer.port));
    ASSERT_NE(nullptr, open());
    uint16_t port = localPort();
    // RTP takes the even port of a pair, which leaves the odd one above it for RTCP.
    EXPECT_EQ(0, port % 2);
    EXPECT_TRUE(port >= 20000 && port < 60000);
    std::vector<RtpPacket> got;
    for (int i = 0; i < 5; i++) {
        // Tick returns the time to the next one in microseconds: 20 ms is 20000.
        EXPECT_EQ(20000, tick());
        got.push_back(decode(peer.receive()));
    }
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(2, got[i].version);
        EXPECT_EQ(8, got[i].pt);
        EXPECT_EQ(i == 0, got[i].marker);
        // The clock moves before the packet goes out, so the first one carries 160 and the fifth
        // 800, at 8 samples per millisecond.
        EXPECT_EQ(160u * (i + 1), got[i].ts);
        EXPECT_EQ(got[0].ssrc, got[i].ssrc);
        // The first sequence number is the driver's own choice, so only the steps are checked. The
        // mask allows for a wrap: from 65534 the third packet carries 0.
        EXPECT_EQ((got[0].seq + i) & 0xffff, got[i].seq);
        EXPECT_EQ(std::string(160, '\xD5'), got[i].payload);
    }
    // 30 ms from the next tick on; more than the packet buffer holds is refused.
    EXPECT_EQ(0, ctrl(DRVCTL_SET_MS_PER_PKT, 30));
    EXPECT_EQ(30000, tick());
    RtpPacket p = decode(peer.receive());
    EXPECT_EQ(240u, p.payload.size());
    // The step is that of the new packet size: 800 + 240 = 1040.
    EXPECT_EQ(got[4].ts + 240, p.ts);
    EXPECT_EQ(-1, ctrl(DRVCTL_SET_MS_PER_PKT, 33));
    EXPECT_EQ(0, ctrl(DRVCTL_GET_MS_PER_PKT));
    // The refused 33 ms, which would need 264 octets, has left the earlier setting in force.
    EXPECT_EQ(30, param.value);
}

TEST_F(RtpDriver, PayloadTypeFollowsTheReportedCodec) {
    LoopbackPeer peer;
    setRemote(sdp(peer.port, "0"));
    ASSERT_NE(nullptr, open());
    owner.txCodec = 5;
    owner.txOctet = 0xFF;
    tick();
    RtpPacket p = decode(peer.receive());
    EXPECT_EQ(0, p.pt);
    EXPECT_EQ(std::string(160, '\xFF'), p.payload);
    // The remote side does not take PCMA: the tick's audio is lost, its time still passes.
    owner.txCodec = 4;
    tick();
    // Payload type 8 is missing from the remote format list, so nothing may be sent, not even
    // under type 0.
    EXPECT_TRUE(peer.idle());
    owner.txCodec = 5;
    tick();
    // Two ticks of 160 lie between the packets that were sent, the lost one included.
    EXPECT_EQ(p.ts + 320, decode(peer.receive()).ts);
    // The lost block was pulled as well, so the modem side keeps its pace.
    EXPECT_EQ(3, owner.pulls);
}

TEST_F(RtpDriver, NothingMovesWithoutARemoteSdp) {
    LoopbackPeer peer;
    ASSERT_NE(nullptr, open());
    // The tick still reports its normal period, so a caller keeps ticking while it waits for the
    // remote SDP.
    EXPECT_EQ(20000, tick());
    EXPECT_EQ(0, owner.pulls);
    EXPECT_EQ(-1, rtpDriver.Event(handle, 5));  // no remote SDP offers telephone-event
    EXPECT_EQ(0, ctrl(DRVCTL_SET_REMOTE_SDP, 0, sdp(peer.port).c_str()));
    // Nothing is sent yet: the event is queued and goes out with the first tick after a usable SDP
    // is in place, at the end of this test.
    EXPECT_EQ(0, rtpDriver.Event(handle, 5));
    // An empty remote SDP cannot be mapped: refused, but the text is taken and stops the ticks.
    EXPECT_EQ(-1, ctrl(DRVCTL_SET_REMOTE_SDP, 0, ""));
    tick();
    EXPECT_EQ(0, owner.pulls);
    EXPECT_TRUE(peer.idle());
    EXPECT_EQ(0, ctrl(DRVCTL_SET_REMOTE_SDP, 0, sdp(peer.port).c_str()));
    tick();
    RtpPacket audio = decode(peer.receive());
    EXPECT_EQ(1, audio.marker);  // the first packet ever sent
    // The two ticks without a remote SDP did not move the clock, or this would be 480. Ticks that
    // pull audio and then lose it do move it.
    EXPECT_EQ(160u, audio.ts);
    RtpPacket event = decode(peer.receive());  // the event queued before waited
    EXPECT_EQ(101, event.pt);
    // Within one tick the audio goes out first, then the event under the same timestamp.
    EXPECT_EQ(audio.ts, event.ts);
}

TEST_F(RtpDriver, TelephoneEventsFollowTheirSchedule) {
    LoopbackPeer peer;
    setRemote(sdp(peer.port));
    ASSERT_NE(nullptr, open());
    EXPECT_EQ(0, rtpDriver.Event(handle, 5));
    EXPECT_EQ(0, rtpDriver.Event(handle, 11));
    EXPECT_EQ(0, rtpDriver.Event(handle, 16));  // accepted, never sent
    struct Sent {
        int tick;
        RtpPacket p;
    };
    std::vector<Sent> events;
    uint32_t firstTs = 0;
    // Sixteen ticks pass tick 14, where a third event would start if the spacing of seven ticks
    // held. That shows code 16 is never sent.
    for (int t = 0; t < 16; t++) {
        tick();
        RtpPacket audio = decode(peer.receive());
        if (t == 0) firstTs = audio.ts;
        EXPECT_EQ(8, audio.pt);
        // Takes whatever follows the audio packet until nothing more arrives in the short wait, so
        // an extra event packet would be noticed too.
        for (std::string d; !(d = peer.receive(20)).empty();) events.push_back({t, decode(d)});
    }
    // Each payload is the event code, then the end bit with the volume (0x0C, or 0x8C in the last
    // packet), then the duration in samples: 00A0 is 160, 0140 is 320, 01E0 is 480. An event thus
    // takes three ticks, and the next one starts seven ticks after it.
    const std::vector<std::pair<int, const char *>> want = {
        {0, "\x05\x0C\x00\xA0"}, {1, "\x05\x0C\x01\x40"}, {2, "\x05\x8C\x01\xE0"},
        {7, "\x0B\x0C\x00\xA0"}, {8, "\x0B\x0C\x01\x40"}, {9, "\x0B\x8C\x01\xE0"},
    };
    ASSERT_EQ(want.size(), events.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].first, events[i].tick);
        // The length is given because the payloads contain zero octets, at which a plain C string
        // would end.
        EXPECT_EQ(std::string(want[i].second, 4), events[i].p.payload);
        EXPECT_EQ(101, events[i].p.pt);
        EXPECT_EQ(0, events[i].p.marker);
        // All packets of an event keep the timestamp of its start while the duration grows. The
        // second event starts 7 * 160 = 1120 later.
        EXPECT_EQ(firstTs + (i < 3 ? 0 : 7 * 160), events[i].p.ts);
    }
}

TEST_F(RtpDriver, EventRingHoldsOneHundredTwentySeven) {
    LoopbackPeer peer;
    setRemote(sdp(peer.port));
    ASSERT_NE(nullptr, open());
    // The modulo keeps the codes within 0 to 15, so a refusal can only come from the full ring.
    for (int i = 0; i < 127; i++) ASSERT_EQ(0, rtpDriver.Event(handle, i % 16)) << i;
    EXPECT_EQ(-1, rtpDriver.Event(handle, 1));
    // One taken out by a tick makes room for one.
    tick();
    EXPECT_EQ(0, rtpDriver.Event(handle, 1));
    // The tick freed exactly one place, and the call before has taken it.
    EXPECT_EQ(-1, rtpDriver.Event(handle, 1));
    EXPECT_EQ(-1, rtpDriver.Event(nullptr, 1));

    closeDriver();
    setRemote(sdp(peer.port, "8", "127.0.0.1", ""));  // no telephone-event offered
    ASSERT_NE(nullptr, open());
    EXPECT_EQ(-1, rtpDriver.Event(handle, 1));
}

TEST_F(RtpDriver, InvalidDestinationIsLoggedOncePerRemoteSdp) {
    LoopbackPeer peer;
    setRemote(sdp(peer.port, "8", "0.0.0.0"));
    ASSERT_NE(nullptr, open());
    for (int i = 0; i < 3; i++) tick();
    EXPECT_EQ(1, countLogged("not a valid destination address (0.0.0.0:" + std::to_string(peer.port) + ")"));
    // The same text again is enough to allow one more log line, so the count goes from one to two
    // and not to four.
    EXPECT_EQ(0, ctrl(DRVCTL_SET_REMOTE_SDP, 0, sdp(peer.port, "8", "0.0.0.0").c_str()));
    for (int i = 0; i < 3; i++) tick();
    EXPECT_EQ(2, countLogged("not a valid destination address"));
    EXPECT_TRUE(peer.idle());
    EXPECT_EQ(0, ctrl(DRVCTL_SET_REMOTE_SDP, 0, sdp(peer.port, "8").c_str()));
    tick();
    RtpPacket p = decode(peer.receive());
    EXPECT_EQ(1, p.marker);
    EXPECT_EQ(7u * 160, p.ts);
}

// --- Open and control ---

TEST_F(RtpDriver, OpenRefusals) {
    struct Case {
        const char *name;
        const char *localIp;
        int low, high;
        const char *localSdp;
    };
    const Case cases[] = {
        {"no IN", "IP4 127.0.0.1", 20000, 30000, ""},
        {"lower case", "in ip4 127.0.0.1", 20000, 30000, ""},
        {"two blanks", "IN  IP4 127.0.0.1", 20000, 30000, ""},
        {"unknown family", "IN IP5 127.0.0.1", 20000, 30000, ""},
        {"empty range", "IN IP4 127.0.0.1", 30000, 30000, ""},
        {"inverted range", "IN IP4 127.0.0.1", 30001, 30000, ""},
        {"beyond 65535", "IN IP4 127.0.0.1", 65534, 70000, ""},
        {"not our address", "IN IP4 192.0.2.1", 20000, 30000, ""},
        {"SDP that does not parse", "IN IP4 127.0.0.1", 20000, 30000, "v=0\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setLocal(c.localSdp);
        EXPECT_EQ(nullptr, open(c.localIp, c.low, c.high));
        // Does nothing after a refusal. If an open succeeds against expectation, this closes it
        // before the next row overwrites the handle.
        closeDriver();
    }
    // Just one row gets as far as binding a socket to a foreign address; the others must not log
    // this failure.
    EXPECT_EQ(1, countLogged("rtp_listen failed (Cannot assign requested address)"));
}

TEST_F(RtpDriver, LocalAddressAndPort) {
    struct Case {
        const char *localIp;
        int low, high;
        const char *addr;
    };
    // Blanks before IN are skipped, and an address that cannot be read for its family becomes the
    // wildcard of that family instead of a refusal. In the first row only the pair 30002 and 30003
    // fits.
    const Case cases[] = {
        {"  IN IP4 127.0.0.1", 30001, 30003, "IN IP4 127.0.0.1"},  // odd low: still even, in range
        {"IN IP4 not-an-address", 30000, 30010, "IN IP4 0.0.0.0"},
        {"IN IP6 ::1", 30000, 30010, "IN IP6 ::1"},
        {"IN IP6 127.0.0.1", 30000, 30010, "IN IP6 ::"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.localIp);
        ASSERT_NE(nullptr, open(c.localIp, c.low, c.high));
        EXPECT_EQ(0, ctrl(DRVCTL_GET_LOCAL_ADDR));
        EXPECT_STREQ(c.addr, param.buffer);
        uint16_t port = localPort();
        // The port comes back both as a number and as text.
        EXPECT_EQ(std::to_string(port), param.buffer);
        EXPECT_EQ(0, port % 2);
        // The RTCP port above it must lie within the range too.
        EXPECT_TRUE(port >= c.low && port + 1 <= c.high) << port;
        closeDriver();
    }
}

TEST_F(RtpDriver, ControlCodes) {
    setLocal(sdp(4000));
    ASSERT_NE(nullptr, open());
    EXPECT_EQ(-1, ctrl(DRVCTL_SET_RX_MODE, 3));
    EXPECT_EQ(-1, ctrl(DRVCTL_GET_RX_MODE));
    EXPECT_EQ(-1, ctrl(99));
    EXPECT_EQ(0, ctrl(DRVCTL_SET_G711_PREFER_ALAW, 0));
    EXPECT_EQ(0, ctrl(DRVCTL_GET_G711_PREFER_ALAW));
    // The fixture opens with 1, so a 0 here shows that the set took effect.
    EXPECT_EQ(0, param.value);
    EXPECT_EQ(0, ctrl(DRVCTL_GET_LOCAL_SDP));
    EXPECT_EQ(sdp(4000), param.buffer);
    EXPECT_EQ(0, ctrl(DRVCTL_GET_REMOTE_SDP));
    EXPECT_STREQ("", param.buffer);
    // A text without a map is taken, the map in use stays.
    EXPECT_EQ(-1, ctrl(DRVCTL_SET_LOCAL_SDP, 0, "not sdp"));
    EXPECT_EQ(0, ctrl(DRVCTL_GET_LOCAL_SDP));
    EXPECT_STREQ("not sdp", param.buffer);
    for (int code : {DRVCTL_GET_LOCAL_SDP, DRVCTL_SET_LOCAL_SDP, DRVCTL_GET_REMOTE_SDP, DRVCTL_SET_REMOTE_SDP}) {
        // Unlike ctrl(), this does not point the text at a buffer, which the codes that carry a
        // text refuse.
        DrvCtlParam p{};
        EXPECT_EQ(-1, rtpDriver.Ctrl(handle, code, &p)) << code;
    }
    // A remote SDP longer than 4096 characters is cut there.
    std::string longSdp = sdp(4000) + std::string(5000 - sdp(4000).size(), 'a');
    ctrl(DRVCTL_SET_REMOTE_SDP, 0, longSdp.c_str());
    EXPECT_EQ(0, ctrl(DRVCTL_GET_REMOTE_SDP));
    EXPECT_EQ(4096u, strlen(param.buffer));
    // A null handle makes a tick fail, but closing one counts as done.
    EXPECT_EQ(-1, rtpDriver.Tick(nullptr, 0));
    EXPECT_EQ(0, rtpDriver.Close(nullptr));
}

TEST_F(RtpDriver, RtcpPortChoice) {
    struct Case {
        const char *name;
        int useRtcp;
        std::string remote;
        const char *want;
    };
    setLocal(sdp(4000));
    // An rtcp attribute takes precedence over the RTP port plus one, and 0 stands for RTCP being
    // off. Without PCMA or PCMU the open still succeeds and only the log tells.
    const Case cases[] = {
        {"rtcp attribute", 1, sdp(4000, "8", "127.0.0.1", "a=rtcp:5006\r\n"), "rtcp port 5006"},
        {"next port", 1, sdp(4000, "8"), "rtcp port 4001"},
        {"PCMU only", 1, sdp(4000, "0"), "rtcp port 4001"},
        {"no RTCP asked", 0, sdp(4000, "8"), "rtcp port 0"},
        {"no G.711", 1, sdp(4000, "9"), "neither ALAW nor ULAW enabled"},
        {"no remote SDP", 1, "", "neither ALAW nor ULAW enabled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        settings.useRtcp = c.useRtcp;
        setRemote(c.remote);
        ASSERT_NE(nullptr, open());
        EXPECT_EQ(1, countLogged(c.want));
        // The keying step runs before RTCP starts, and says there is nothing to key.
        EXPECT_EQ(0, ctrl(DRVCTL_UPDATE_SRTP));
        // The update logs the same line a second time, so it has come to the same choice as the
        // open.
        EXPECT_EQ(2, countLogged(c.want));
        closeDriver();
    }
}

TEST_F(RtpDriver, BothSdpsWithCryptoAreRefusedWhenKeyingFails) {
    // A key of 29 octets, where the suite needs 30: SRTP cannot be keyed.
    const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGU=\r\n";
    LoopbackPeer peer;
    setLocal(sdp(4000, "8", "127.0.0.1", crypto));
    setRemote(sdp(peer.port, "8", "127.0.0.1", crypto));
    // With crypto on both sides a failed keying refuses the whole open; it does not fall back to
    // plain RTP.
    EXPECT_EQ(nullptr, open());
    // One side only negotiates nothing: plain RTP.
    setRemote(sdp(peer.port, "8"));
    ASSERT_NE(nullptr, open());
    EXPECT_EQ(1, countLogged("no crypto attribute either local or remote SDP"));
    // A re-open that negotiates SRTP fails and stops the media.
    EXPECT_EQ(0, ctrl(DRVCTL_SET_REMOTE_SDP, 0, sdp(peer.port, "8", "127.0.0.1", crypto).c_str()));
    // Setting the SDP was accepted just before: the keying is only tried, and only fails, at this
    // update.
    EXPECT_EQ(-1, ctrl(DRVCTL_UPDATE_SRTP));
    tick();
    EXPECT_TRUE(peer.idle());
    EXPECT_EQ(0, ctrl(DRVCTL_SET_REMOTE_SDP, 0, sdp(peer.port, "8").c_str()));
    EXPECT_EQ(0, ctrl(DRVCTL_UPDATE_SRTP));
    tick();
    // Removing the crypto from the remote side and updating again brings the media back on the
    // same handle.
    EXPECT_EQ(8, decode(peer.receive()).pt);
}

// --- Receive ---

struct In {
    uint16_t seq;
    uint32_t ssrc;
    int pt;
    uint32_t ts;
    std::string payload;  // empty: two octets of the sequence number, then 158 of silence
};

In audio(uint16_t seq, uint32_t ssrc = 0x1234) { return {seq, ssrc, 8, 160u * seq, ""}; }
// The literal holds five octets, of which length takes the first four for a proper event or all
// five for one that is too long. Its first octet is then replaced by the code.
In event(uint16_t seq, uint32_t ts, int code, size_t length = 4) {
    std::string payload = std::string("\x00\x0C\x00\xA0\x00", length);
    payload[0] = static_cast<char>(code);
    return {seq, 0x1234, 101, ts, payload};
}
// Both ends are included. The counter is an int because a 16-bit one would wrap after 65535 and
// never pass a last of 65535. A first above last gives nothing, so a run across the wrap is
// written as two joined runs.
std::vector<In> run(uint16_t first, uint16_t last, uint32_t ssrc = 0x1234) {
    std::vector<In> v;
    for (int s = first; s <= last; s++) v.push_back(audio(static_cast<uint16_t>(s), ssrc));
    return v;
}
std::vector<In> operator+(std::vector<In> a, const std::vector<In> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint16_t> seqs(uint16_t first, uint16_t last) {
    std::vector<uint16_t> v;
    for (int s = first; s <= last; s++) v.push_back(static_cast<uint16_t>(s));
    return v;
}
std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One stream and what must come of it. For "nine ahead", 101 is missing after 100: 102 to 109 wait
// in the queue, and 110, nine past the expected 101, flushes them and counts one lost. When 101
// comes after all it is late: 11 received, 10 delivered.
struct RxCase {
    const char *name;
    // Copied to dropRxPkt, swapRxPkt, swapRxPktDelay and doubleRxPkt; 0 turns a fault off.
    // Injected drops happen before the counting: with drop 3, thirteen packets are sent, 102, 105,
    // 108 and 111 vanish, and nine count as received. A packet still held for a swap at the close
    // is not counted either.
    int drop, swap, swapDelay, twice;
    // For the SSRC lock, 500 to 508 from a foreign source are nine packets: eight count as wrong
    // and the ninth, 508, is delivered. One accepted packet in between starts that count over, so
    // twice eight gives 16 wrong and no move.
    std::vector<In> packets;
    std::vector<uint16_t> delivered;  // audio, by the sequence number in the payload
    // Codes handed up, one per timestamp: three packets at timestamp 0 give a single 1. A
    // five-octet payload and code 16 give nothing, yet both still count as delivered in the
    // statistics.
    std::vector<int> events;
    // received, delivered, late, out of sequence, lost, wrong SSRC
    uint32_t stats[6];
    // The figures of the fault injection line, which is logged only if one of them is not zero.
    int dropped, swapped;
};

// Distances are taken from the next expected number, modulo 65536. After 1000 and 1001 that is
// 1002, so 902 is 100 behind and merely late, while 901 is 101 behind and lets the following 902
// start a new count. A jump from an expected 103 forward to 40103 is the same as 25536 behind, so
// it follows the same rule.
const RxCase kRxCases[] = {
    {"one swapped pair", 0, 0, 0, 0, {audio(100), audio(102), audio(101)}, {100, 101, 102}, {}, {3, 3, 0, 1, 0, 0}, 0, 0},
    {"nine ahead flushes and counts the gap", 0, 0, 0, 0, run(100, 100) + run(102, 110) + run(101, 101),
     seqs(100, 100) + seqs(102, 110), {}, {11, 10, 1, 0, 1, 0}, 0, 0},
    {"far ahead with nothing queued", 0, 0, 0, 0, {audio(100), audio(110), audio(105)}, {100, 110}, {},
     {3, 2, 1, 0, 0, 0}, 0, 0},
    {"duplicate of a queued packet", 0, 0, 0, 0, {audio(100), audio(102), audio(102), audio(101)}, {100, 101, 102},
     {}, {4, 3, 0, 2, 0, 0}, 0, 0},
    {"duplicate of a delivered packet", 0, 0, 0, 0, {audio(100), audio(101), audio(100)}, {100, 101}, {},
     {3, 2, 1, 0, 0, 0}, 0, 0},
    {"sequence wraps", 0, 0, 0, 0, {audio(65534), audio(0), audio(65535)}, {65534, 65535, 0}, {},
     {3, 3, 0, 1, 0, 0}, 0, 0},
    {"ninth foreign SSRC moves the lock", 0, 0, 0, 0, run(100, 100) + run(500, 508, 0x99), {100, 508}, {},
     {10, 2, 0, 0, 0, 8}, 0, 0},
    {"an accepted packet resets the run", 0, 0, 0, 0,
     run(100, 100) + run(500, 507, 0x99) + run(101, 101) + run(508, 515, 0x99), {100, 101}, {},
     {18, 2, 0, 0, 0, 16}, 0, 0},
    {"SSRC 0 locks like any other", 0, 0, 0, 0, {audio(100, 0), audio(200, 7), audio(101, 0)}, {100, 101}, {},
     {3, 2, 0, 0, 0, 1}, 0, 0},
    {"events: one per timestamp, four octets only", 0, 0, 0, 0,
     {event(100, 0, 1), event(101, 0, 1), event(102, 0, 1), event(103, 960, 5), event(104, 960, 5),
      event(105, 960, 5), event(106, 1920, 7, 5), event(107, 2880, 16), event(108, 3840, 11)},
     {}, {1, 5, 11}, {9, 9, 0, 0, 0, 0}, 0, 0},
    {"dropRxPkt 3", 3, 0, 0, 0, run(100, 112), {100, 101, 103, 104, 106, 107, 109, 110, 112}, {},
     {9, 9, 0, 0, 3, 0}, 4, 0},
    {"swapRxPkt 5, swapRxPktDelay 1", 0, 5, 1, 0, run(100, 106), seqs(100, 106), {}, {7, 7, 0, 1, 0, 0}, 0, 1},
    {"swap while one is held", 0, 2, 3, 0, run(100, 105), seqs(100, 104), {}, {5, 5, 0, 2, 0, 0}, 0, 3},
    {"doubleRxPkt 4", 0, 0, 0, 4, run(100, 105), seqs(100, 105), {}, {7, 6, 1, 0, 0, 0}, 0, 0},
    // A source that starts its count again under the same SSRC: the packet after one more than
    // 100 behind takes up the new count, where the late rule dropped everything until the new
    // count reached the old one. Up to 100 behind a packet stays a late one.
    {"a jump back of 1000, and its next: the new count taken up", 0, 0, 0, 0, run(2000, 2005) + run(1006, 1010),
     seqs(2000, 2005) + seqs(1007, 1010), {}, {11, 10, 1, 0, 0, 0}, 0, 0},
    {"a jump back of 10: late packets, no new count", 0, 0, 0, 0, run(100, 110) + run(101, 115),
     seqs(100, 110) + seqs(111, 115), {}, {26, 16, 10, 0, 0, 0}, 0, 0},
    {"100 behind is late, 101 behind starts a count", 0, 0, 0, 0,
     run(1000, 1001) + run(902, 903) + run(901, 902), {1000, 1001, 902}, {}, {6, 3, 3, 0, 0, 0}, 0, 0},
    {"two far-behind packets that do not follow each other", 0, 0, 0, 0,
     run(2000, 2002) + run(500, 500) + run(700, 700) + run(2003, 2003), seqs(2000, 2003), {}, {6, 4, 2, 0, 0, 0}, 0,
     0},
    {"a far-behind packet, then the old count goes on", 0, 0, 0, 0,
     run(2000, 2002) + run(500, 500) + run(2003, 2004) + run(501, 501), seqs(2000, 2004), {}, {7, 5, 2, 0, 0, 0}, 0,
     0},
    {"a jump forward of 40000, and its next: taken up", 0, 0, 0, 0, run(100, 102) + run(40103, 40106),
     seqs(100, 102) + seqs(40104, 40106), {}, {7, 6, 1, 0, 0, 0}, 0, 0},
    {"a new count across the wrap", 0, 0, 0, 0, run(30000, 30002) + run(65535, 65535) + run(0, 2),
     seqs(30000, 30002) + seqs(0, 2), {}, {7, 6, 1, 0, 0, 0}, 0, 0},
    {"a new count empties the reorder slots", 0, 0, 0, 0, run(2000, 2000) + run(2002, 2002) + run(1000, 1001),
     {2000, 1001}, {}, {4, 2, 1, 1, 0, 0}, 0, 0},
    {"telephone events share the count", 0, 0, 0, 0,
     {event(100, 0, 1), event(101, 0, 1), event(1, 960, 5), event(2, 960, 5), event(3, 1920, 7)}, {}, {1, 5, 7},
     {5, 4, 1, 0, 0, 0}, 0, 0},
};

TEST_F(RtpDriver, ReceiveCases) {
    // A second loopback address is needed, as the driver tells sources apart by address and not by
    // port.
    LoopbackPeer peer, foreign("127.0.0.2");
    setRemote(sdp(peer.port));
    setLocal(sdp(4000));
    for (const RxCase &c : kRxCases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        owner = Owner{};
        // Set before the open, since each row gets a driver of its own with these faults.
        settings.dropRxPkt = c.drop;
        settings.swapRxPkt = c.swap;
        settings.swapRxPktDelay = c.swapDelay;
        settings.doubleRxPkt = c.twice;
        ASSERT_NE(nullptr, open());
        uint16_t port = localPort();
        for (const In &in : c.packets) {
            std::string payload = in.payload;
            if (payload.empty()) {
                payload = std::string(160, '\xD5');
                // The receive callback is not given the sequence number, so it travels in the
                // payload and is read back from there below.
                payload[0] = static_cast<char>(in.seq >> 8);
                payload[1] = static_cast<char>(in.seq);
            }
            peer.sendTo(port, encode(in.seq, in.ts, in.ssrc, in.pt, payload));
        }
        // Datagrams of one socket are handled in order: once this one is dropped, all were seen.
        foreign.sendTo(port, encode(1, 1, 1, 8, "x"));
        ASSERT_TRUE(runUntil([] { return countLogged("not the remote SDP's address") == 1; }));
        std::vector<uint16_t> got;
        for (const Owner::Delivery &d : owner.delivered) {
            EXPECT_EQ(4, d.codec);
            got.push_back(static_cast<uint16_t>(static_cast<uint8_t>(d.payload[0]) << 8 | static_cast<uint8_t>(d.payload[1])));
        }
        EXPECT_EQ(c.delivered, got);
        EXPECT_EQ(c.events, owner.events);
        // The totals are logged by the close, so they can only be checked after it.
        closeDriver();
        char want[256];
        snprintf(want, sizeof want,
                 "RTP total packets received: %u, delivered: %u, late: %u, out of sequence: %u, lost: %u, "
                 "wrongSSRC: %u",
                 c.stats[0], c.stats[1], c.stats[2], c.stats[3], c.stats[4], c.stats[5]);
        EXPECT_EQ(1, countLogged(want)) << loggedLine("RTP total packets received");
        // The closing datagram is counted here and not among the received packets of the
        // statistics.
        EXPECT_EQ(1, countLogged("from other addresses than the remote SDP's dropped: 1"));
        snprintf(want, sizeof want, "RTP rx fault injection, dropped: %d, swapped: %d", c.dropped, c.swapped);
        // A row without faults must not log the line at all, not even with zeros.
        EXPECT_EQ(c.dropped != 0 || c.swapped != 0 ? 1 : 0, countLogged(want));
    }
}

TEST_F(RtpDriver, CodecComesFromTheLocalSdp) {
    LoopbackPeer peer;
    setRemote(sdp(peer.port));
    struct Case {
        const char *name;
        std::string local;
        int pt;
        int codec;
    };
    // A payload type the local SDP does not map is still delivered, with codec 0, so the decision
    // is left to the owner.
    const Case cases[] = {
        {"listed PCMA", sdp(4000, "8 0"), 8, 4},
        {"listed PCMU", sdp(4000, "8 0"), 0, 5},
        {"not listed", sdp(4000, "8"), 0, 0},
        {"no local SDP", "", 8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        owner = Owner{};
        setLocal(c.local);
        ASSERT_NE(nullptr, open());
        // A payload of three octets and a set marker: both must come through unchanged.
        peer.sendTo(localPort(), encode(7, 0, 5, c.pt, "abc", true));
        ASSERT_TRUE(runUntil([&] { return !owner.delivered.empty(); }));
        EXPECT_EQ("abc", owner.delivered[0].payload);
        EXPECT_EQ(c.codec, owner.delivered[0].codec);
        EXPECT_EQ(1, owner.delivered[0].marker);
        closeDriver();
    }
}

TEST_F(RtpDriver, OnlyTheRemoteAddressIsHeard) {
    LoopbackPeer peer, foreign("127.0.0.2");
    setRemote(sdp(peer.port));
    setLocal(sdp(4000));
    ASSERT_NE(nullptr, open());
    uint16_t port = localPort();
    for (int i = 0; i < 3; i++) foreign.sendTo(port, encode(static_cast<uint16_t>(i), 0, 5, 8, "no"));
    // The length is explicit because the packet contains zero octets. It goes to the RTCP port, so
    // the four drops expected below cover both sockets.
    foreign.sendTo(port + 1, std::string("\x80\xC9\x00\x01\x00\x00\x00\x05", 8));  // an RTCP RR
    // Any port of the remote address is heard; its RTCP is logged packet by packet.
    LoopbackPeer otherPort;
    otherPort.sendTo(port, encode(1, 0, 5, 8, "yes"));
    // An SR header whose length field of 6 means six more 32-bit words, which are the 24 octets
    // appended next.
    std::string sr("\x80\xC8\x00\x06", 4);
    sr += std::string(24, '\x01');
    std::string sdes("\x81\xCA\x00\x02\x00\x00\x00\x05\x01\x01x\x00", 12);
    // Both packets travel in one datagram and must be logged as two, which shows that the driver
    // walks through compound RTCP.
    peer.sendTo(port + 1, sr + sdes);
    ASSERT_TRUE(runUntil([&] { return !owner.delivered.empty() && countLogged("received RTCP") == 2; }));
    EXPECT_EQ(1, countLogged("received RTCP SR from 127.0.0.1"));
    EXPECT_EQ(1, countLogged("received RTCP SDES from 127.0.0.1"));
    ASSERT_TRUE(runUntil([] { return countLogged("not the remote SDP's address") == 4; }));
    EXPECT_EQ(1u, owner.delivered.size());
    // The running count is part of the line, so only the first of the four drops can match.
    EXPECT_EQ(1, countLogged("datagram from 127.0.0.2 dropped: not the remote SDP's address (1 so far)"));
    closeDriver();
    EXPECT_EQ(1, countLogged("RTP datagrams from other addresses than the remote SDP's dropped: 4"));
    EXPECT_EQ(1, countLogged("RTP total packets received: 1, delivered: 1"));
}

TEST_F(RtpDriver, Ipv6BothWays) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is still 0 here, so the system picks a free one, and getsockname() reads it back
    // for the SDP.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    std::string remote = "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=-\r\nc=IN IP6 ::1\r\nt=0 0\r\nm=audio " +
                         std::to_string(ntohs(a.sin6_port)) + " RTP/AVP 8\r\n";
    setRemote(remote);
    setLocal(remote);
    ASSERT_NE(nullptr, open("IN IP6 ::1"));
    tick();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 1000));
    char buffer[512];
    // 12 octets of header and 160 of audio. The poll before it keeps the receive from blocking if
    // nothing was sent.
    ASSERT_EQ(172, recv(fd, buffer, sizeof buffer, 0));
    EXPECT_EQ(8, decode(std::string(buffer, 172)).pt);
    // Same address, but with the port of the driver in place of the one the test socket got.
    sockaddr_in6 to = a;
    to.sin6_port = htons(localPort());
    std::string back = encode(1, 160, 3, 8, "v6");
    sendto(fd, back.data(), back.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    EXPECT_TRUE(runUntil([&] { return owner.delivered.size() == 1; }));
    close(fd);
}

// Open and close leave no socket behind: the ports can be bound again at once.
TEST_F(RtpDriver, CloseReleasesBothSockets) {
    for (int i = 0; i < 50; i++) {
        // The range holds a single even and odd pair, so the driver has no other ports to turn to:
        // a socket left from the round before would make this open fail.
        ASSERT_NE(nullptr, open("IN IP4 127.0.0.1", 31000, 31001)) << i;
        EXPECT_EQ(31000, localPort());
        closeDriver();
        // Lets the loop finish what the close started before the same ports are bound again.
        drainLoop();
    }
}

}  // namespace
}  // namespace tarvik
