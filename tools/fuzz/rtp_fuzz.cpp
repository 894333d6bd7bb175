// Fuzzes the RTP driver's receive path with a peer's datagrams: the driver is opened on loopback
// with RTCP, the remote SDP naming a socket of ours, and every datagram goes out of that socket
// (or of one on another address) to the driver's RTP or RTCP port and is taken in by the loop:
// source filter, SRTP or SRTCP check and decryption, the stack's decoding, SSRC lock, reorder
// queue, fault injection, telephone events (payload type 101) and the delivery of the audio.
//
// The first octet: bit 0 SRTP (a=crypto in both SDPs), bits 1-2 the suite (AES_CM_128_HMAC_SHA1_80,
// AES_CM_128_HMAC_SHA1_32, AEAD_AES_128_GCM), bit 3 receive fault injection (drop, swap, double).
// Then records, each an octet and, for datagrams, a length octet and the bytes:
//   bits 0-1  0 a datagram to the RTP port, 1 to the RTCP port, 2 the peer's new key (SRTP
//             re-keyed through the remote SDP), 3 a tick of the driver (it sends)
//   bit 2     with SRTP, the datagram is protected with the peer's key first (SRTP or SRTCP),
//             so that what follows the check is reached
//   bit 3     the datagram comes from another address (127.0.0.2), which the filter drops
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <re_mem.h>
}

#include "media/g711_driver.h"
#include "media/srtp.h"
#include "media/udp-uv/udp-uv.h"
#include "tools/fuzz/layer_bench.h"

using namespace tarvik;
using namespace tarvik::fuzz;

namespace {

// The keys in base64: the peer's first (octets 1, 2, 3, ...) and second (101, 102, ...), and
// ours (201, 202, ...).
struct Suite {
    const char *name;
    int number;
    size_t keyBytes;
    const char *keys[2];
    const char *ours;
};
const Suite kSuites[3] = {
    {"AES_CM_128_HMAC_SHA1_80", SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, 30,
     {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e", "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGC"},
     "ycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm"},
    {"AES_CM_128_HMAC_SHA1_32", SRTP_SUITE_AES_CM_128_HMAC_SHA1_32, 30,
     {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e", "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGC"},
     "ycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm"},
    {"AEAD_AES_128_GCM", SRTP_SUITE_AEAD_AES_128_GCM, 28,
     {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHA==", "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gA=="},
     "ycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5A=="},
};

int peerFd = -1, foreignFd = -1;
uint16_t peerPort = 0;

int udpSocket(uint32_t address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
    return fd;
}

void openPeers() {
    if (peerFd >= 0) return;
    peerFd = udpSocket(INADDR_LOOPBACK);
    foreignFd = udpSocket(INADDR_LOOPBACK + 1);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(peerFd, reinterpret_cast<sockaddr *>(&a), &length) != 0) abort();
    peerPort = ntohs(a.sin_port);
}

void drain(int fd) {
    char buffer[2048];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

std::string sdp(int port, const Suite *suite, const char *key) {
    std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                    std::to_string(port) + (suite != nullptr ? " RTP/SAVP" : " RTP/AVP") +
                    " 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";
    if (suite != nullptr) s += std::string("a=crypto:1 ") + suite->name + " inline:" + key + "\r\n";
    return s;
}

// The modem driver's side: every octet handed up is read.
volatile unsigned touched = 0;
int deliveries = 0, events = 0;
void ownerPushRx(void *, const uint8_t *octets, int length, int, int) {
    deliveries++;
    unsigned sum = 0;
    for (int i = 0; i < length; i++) sum += octets[i];
    touched = sum;
}
int ownerPullTx(void *, uint8_t *out, int count, int *codec) {
    memset(out, 0xD5, static_cast<size_t>(count));
    *codec = 4;
    return 0;
}
void ownerPushEvent(void *, int event) {
    events++;
    touched = static_cast<unsigned>(event);
}
// The driver's log: formatted like every line, so that a bad argument is read like any other.
void driverLog(TkChannel *, int, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    dropLog(level, "RTP", fmt, args);
    va_end(args);
}

// The peer's SRTP context of its first (0) or second (1) key, or NULL.
SrtpContext *peerContext(const Suite &suite, int keySet) {
    uint8_t key[46];
    for (size_t i = 0; i < suite.keyBytes; i++) key[i] = static_cast<uint8_t>(1 + 100 * keySet + i);
    SrtpContext *ctx = nullptr;
    return srtp_alloc(&ctx, suite.number, key, suite.keyBytes, 0) == 0 ? ctx : nullptr;
}

void sendDatagram(int fd, uint16_t port, std::span<const uint8_t> bytes, SrtpContext *protect, bool rtcp) {
    struct mbuf *mb = mbuf_alloc(bytes.size() + 64);
    if (mb == nullptr) return;
    (void)mbuf_write_mem(mb, bytes.data(), bytes.size());
    mb->pos = 0;
    if (protect != nullptr) {
        const int err = rtcp ? srtcp_encrypt(protect, mb) : srtp_encrypt(protect, mb);
        if (err != 0) {
            mem_deref(mb);
            return;
        }
        mb->pos = 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)sendto(fd, mb->buf, mb->end, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    mem_deref(mb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    benchInit({});
    TrackedBlocks tracked;
    openPeers();
    Reader in{data, size};
    const uint8_t options = in.byte();
    const Suite *suite = (options & 1) ? &kSuites[((options >> 1) & 3) % 3] : nullptr;

    static MediaSettings settings;
    settings = MediaSettings{};
    settings.useRtcp = 1;
    settings.msPerPkt = 20;
    settings.g711PreferAlaw = 1;
    snprintf(settings.localSdp, sizeof settings.localSdp, "%s", sdp(4000, suite, suite ? suite->ours : "").c_str());
    snprintf(settings.remoteSdp, sizeof settings.remoteSdp, "%s",
             sdp(peerPort, suite, suite ? suite->keys[0] : "").c_str());
    if (options & 8) {
        settings.dropRxPkt = 7;
        settings.swapRxPkt = 3;
        settings.swapRxPktDelay = 2;
        settings.doubleRxPkt = 5;
    }
    void *driver = rtpDriver.Open(nullptr, "rtp", "IN IP4 127.0.0.1", 20000, 60000, &settings, ownerPushRx,
                                  ownerPullTx, ownerPushEvent, driverLog, nullptr);
    if (driver == nullptr) abort();
    static DrvCtlParam param;
    param = DrvCtlParam{};
    if (rtpDriver.Ctrl(driver, DRVCTL_GET_LOCAL_PORT, &param) != 0) abort();
    const auto port = static_cast<uint16_t>(param.value);
    int keySet = 0;
    SrtpContext *peer = suite != nullptr ? peerContext(*suite, keySet) : nullptr;

    int records = 0;
    while (in.more() && records++ < 256) {
        const uint8_t op = in.byte();
        switch (op & 3) {
        case 0:
        case 1: {
            const bool rtcp = (op & 3) == 1;
            sendDatagram((op & 8) ? foreignFd : peerFd, static_cast<uint16_t>(port + (rtcp ? 1 : 0)), in.counted(),
                         (op & 4) ? peer : nullptr, rtcp);
            uv_run(uv_default_loop(), UV_RUN_NOWAIT);
            break;
        }
        case 2:
            if (suite == nullptr) break;
            keySet ^= 1;
            mem_deref(peer);
            peer = peerContext(*suite, keySet);
            param = DrvCtlParam{};
            snprintf(param.buffer, sizeof param.buffer, "%s", sdp(peerPort, suite, suite->keys[keySet]).c_str());
            param.text = param.buffer;
            (void)rtpDriver.Ctrl(driver, DRVCTL_SET_REMOTE_SDP, &param);
            (void)rtpDriver.Ctrl(driver, DRVCTL_UPDATE_SRTP, &param);
            break;
        case 3: (void)rtpDriver.Tick(driver, 0); break;
        }
    }
    // Whatever is still on its way is taken in before the end.
    for (int i = 0; i < 4; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    static const bool verbose = getenv("TK_FUZZ_VERBOSE") != nullptr;
    if (verbose) fprintf(stderr, "rtp_fuzz: %d deliveries, %d events\n", deliveries, events);
    deliveries = events = 0;
    mem_deref(peer);
    rtpDriver.Close(driver);
    benchRunLoop();
    drain(peerFd);
    drain(foreignFd);
    return 0;
}
