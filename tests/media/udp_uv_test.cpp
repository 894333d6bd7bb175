#include "media/udp-uv/udp-uv.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <re_main.h>
#include <re_mem.h>
#include <re_rtp.h>
}

#include "tests/media/support/loopback_peer.h"
#include "tests/support/python_script.h"

// While set, sendmsg refuses with EAGAIN, as a kernel whose send buffer is full does; libuv's
// immediate send then fails and udp_send must queue a copy of the octets. The loop's queued sends
// go out through sendmmsg, which stays untouched.
std::atomic<bool> refuseSendmsg{false};

extern "C" ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    using SendmsgFn = ssize_t (*)(int, const struct msghdr *, int);
    static auto real = reinterpret_cast<SendmsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
    if (refuseSendmsg.load()) {
        errno = EAGAIN;
        return -1;
    }
    return real(fd, msg, flags);
}

namespace tarvik {
namespace {

struct sa loopback(uint16_t port) {
    struct sa a;
    sa_set_str(&a, "127.0.0.1", port);
    return a;
}

struct Received {
    std::vector<std::string> datagrams;
    std::vector<uint16_t> ports;
};

void recordDatagram(const struct sa *src, struct mbuf *mb, void *arg) {
    auto *r = static_cast<Received *>(arg);
    r->datagrams.emplace_back(reinterpret_cast<char *>(mbuf_buf(mb)), mbuf_get_left(mb));
    r->ports.push_back(sa_port(src));
}

uint16_t boundPort(const struct udp_sock *us) {
    struct sa local;
    EXPECT_EQ(0, udp_local_get(us, &local));
    return sa_port(&local);
}

TEST(UdpUv, PortZeroBindsAnEphemeralPortAndReceives) {
    Received got;
    struct udp_sock *us = nullptr;
    struct sa local = loopback(0);
    ASSERT_EQ(0, udp_listen(&us, &local, recordDatagram, &got));
    uint16_t port = boundPort(us);
    EXPECT_NE(0, port);
    EXPECT_GE(udp_sock_fd(us, AF_INET), 0);

    LoopbackPeer peer;
    peer.sendTo(port, "first");
    peer.sendTo(port, "2nd");
    ASSERT_TRUE(runUntil([&] { return got.datagrams.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"first", "2nd"}), got.datagrams);
    EXPECT_EQ(peer.port, got.ports[0]);

    mem_deref(us);
    drainLoop();
}

// The sockets share one receive buffer: a datagram that a handler keeps must not be overwritten
// by the next datagram of this or another socket, and one that is not kept must not leak into
// the next (the buffer is zeroed after each).
struct Keeper {
    std::vector<struct mbuf *> kept;
    std::vector<std::string> seen;
};

void keepDatagram(const struct sa *, struct mbuf *mb, void *arg) {
    static_cast<Keeper *>(arg)->kept.push_back(static_cast<struct mbuf *>(mem_ref(mb)));
}

void seeDatagram(const struct sa *, struct mbuf *mb, void *arg) {
    // Two octets past the end: what a longer earlier datagram left there must be gone.
    auto *k = static_cast<Keeper *>(arg);
    k->seen.emplace_back(reinterpret_cast<char *>(mb->buf), mb->end + 2);
}

TEST(UdpUv, SharedReceiveBufferKeptOrCleared) {
    Keeper keeper, seer;
    struct udp_sock *keeping = nullptr, *seeing = nullptr;
    struct sa local = loopback(0);
    ASSERT_EQ(0, udp_listen(&keeping, &local, keepDatagram, &keeper));
    ASSERT_EQ(0, udp_listen(&seeing, &local, seeDatagram, &seer));
    LoopbackPeer peer;
    peer.sendTo(boundPort(seeing), "long datagram");
    ASSERT_TRUE(runUntil([&] { return seer.seen.size() == 1; }));
    peer.sendTo(boundPort(keeping), "kept one");
    ASSERT_TRUE(runUntil([&] { return keeper.kept.size() == 1; }));
    peer.sendTo(boundPort(seeing), "short");
    peer.sendTo(boundPort(keeping), "kept two");
    ASSERT_TRUE(runUntil([&] { return seer.seen.size() == 2 && keeper.kept.size() == 2; }));
    EXPECT_EQ(std::string("long datagram\0\0", 15), seer.seen[0]);
    EXPECT_EQ(std::string("short\0\0", 7), seer.seen[1]);
    ASSERT_EQ(2u, keeper.kept.size());
    EXPECT_EQ("kept one", std::string(reinterpret_cast<char *>(mbuf_buf(keeper.kept[0])), mbuf_get_left(keeper.kept[0])));
    EXPECT_EQ("kept two", std::string(reinterpret_cast<char *>(mbuf_buf(keeper.kept[1])), mbuf_get_left(keeper.kept[1])));
    for (struct mbuf *mb : keeper.kept) mem_deref(mb);
    mem_deref(keeping);
    mem_deref(seeing);
    drainLoop();
}

TEST(UdpUv, ListenFailures) {
    EXPECT_EQ(EINVAL, udp_listen(nullptr, nullptr, nullptr, nullptr));
    struct udp_sock *us = nullptr;
    struct sa foreign;
    sa_set_str(&foreign, "192.0.2.1", 0);  // not an address of this host
    EXPECT_EQ(UV_EADDRNOTAVAIL, udp_listen(&us, &foreign, nullptr, nullptr));
    EXPECT_EQ(nullptr, us);
    EXPECT_EQ(EINVAL, udp_send(nullptr, &foreign, nullptr));
    drainLoop();
}

struct HelperLog {
    std::vector<std::string> calls;
    bool consume = false;
    int sendError = 0;
};

bool helperRecv(struct sa *, struct mbuf *mb, void *arg) {
    auto *log = static_cast<HelperLog *>(arg);
    log->calls.push_back("recv " + std::string(reinterpret_cast<char *>(mbuf_buf(mb)), mbuf_get_left(mb)));
    return log->consume;
}

bool helperSend(int *err, struct sa *, struct mbuf *, void *arg) {
    auto *log = static_cast<HelperLog *>(arg);
    log->calls.push_back("send");
    *err = log->sendError;
    return false;
}

TEST(UdpUv, HelpersConsumeAndVeto) {
    Received got;
    struct udp_sock *us = nullptr;
    struct sa local = loopback(0);
    ASSERT_EQ(0, udp_listen(&us, &local, recordDatagram, &got));
    HelperLog srtp;
    struct udp_helper *uh = nullptr;
    ASSERT_EQ(0, udp_register_helper(&uh, us, 10, helperSend, helperRecv, &srtp));
    EXPECT_EQ(EINVAL, udp_register_helper(nullptr, nullptr, 10, nullptr, nullptr, nullptr));

    LoopbackPeer peer;
    srtp.consume = true;
    peer.sendTo(boundPort(us), "eaten");
    ASSERT_TRUE(runUntil([&] { return !srtp.calls.empty(); }));
    srtp.consume = false;
    peer.sendTo(boundPort(us), "passed");
    ASSERT_TRUE(runUntil([&] { return !got.datagrams.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"recv eaten", "recv passed"}), srtp.calls);
    EXPECT_EQ((std::vector<std::string>{"passed"}), got.datagrams);

    // A send handler that sets an error stops the datagram and udp_send returns that error.
    struct sa to = loopback(peer.port);
    struct mbuf *mb = mbuf_alloc(16);
    mbuf_write_str(mb, "vetoed");
    mb->pos = 0;
    srtp.sendError = EPROTO;
    EXPECT_EQ(EPROTO, udp_send(us, &to, mb));
    srtp.sendError = 0;
    mbuf_rewind(mb);
    mbuf_write_str(mb, "sent");
    mb->pos = 0;
    EXPECT_EQ(0, udp_send(us, &to, mb));
    std::string arrived;
    ASSERT_TRUE(runUntil([&] { return peer.tryReceive(&arrived); }));
    EXPECT_EQ("sent", arrived);

    // Without the registration datagrams go straight to the receive handler.
    mem_deref(uh);
    srtp.calls.clear();
    peer.sendTo(boundPort(us), "direct");
    ASSERT_TRUE(runUntil([&] { return got.datagrams.size() == 2; }));
    EXPECT_TRUE(srtp.calls.empty());

    mem_deref(mb);
    mem_deref(us);
    drainLoop();
}

struct Layered {
    std::vector<int> *order;
    int layer;
};

bool layeredRecv(struct sa *, struct mbuf *, void *arg) {
    auto *l = static_cast<Layered *>(arg);
    l->order->push_back(l->layer);
    return false;
}

bool layeredSend(int *, struct sa *, struct mbuf *, void *arg) {
    auto *l = static_cast<Layered *>(arg);
    l->order->push_back(-l->layer);
    return false;
}

TEST(UdpUv, HelpersRunInLayerOrder) {
    Received got;
    struct udp_sock *us = nullptr;
    struct sa local = loopback(0);
    ASSERT_EQ(0, udp_listen(&us, &local, recordDatagram, &got));
    std::vector<int> order;
    Layered l20{&order, 20}, l5{&order, 5}, l10{&order, 10};
    // Registrations still present when the socket goes are released with it.
    ASSERT_EQ(0, udp_register_helper(nullptr, us, 20, layeredSend, layeredRecv, &l20));
    ASSERT_EQ(0, udp_register_helper(nullptr, us, 5, layeredSend, layeredRecv, &l5));
    ASSERT_EQ(0, udp_register_helper(nullptr, us, 10, layeredSend, layeredRecv, &l10));

    LoopbackPeer peer;
    peer.sendTo(boundPort(us), "x");
    ASSERT_TRUE(runUntil([&] { return !got.datagrams.empty(); }));
    struct sa to = loopback(peer.port);
    struct mbuf *mb = mbuf_alloc(4);
    mbuf_write_u8(mb, 1);
    mb->pos = 0;
    EXPECT_EQ(0, udp_send(us, &to, mb));
    EXPECT_EQ((std::vector<int>{5, 10, 20, -20, -10, -5}), order);

    mem_deref(mb);
    mem_deref(us);
    drainLoop();
}

// The receive handler destroys its own socket: nothing may touch it afterwards.
struct SelfDestroy {
    struct udp_sock *us = nullptr;
    int calls = 0;
};

bool destroyingHelper(struct sa *, struct mbuf *, void *arg) {
    auto *s = static_cast<SelfDestroy *>(arg);
    s->calls++;
    s->us = static_cast<struct udp_sock *>(mem_deref(s->us));
    return false;
}

void neverCalled(const struct sa *, struct mbuf *, void *arg) { static_cast<SelfDestroy *>(arg)->calls += 100; }

TEST(UdpUv, HandlerMayDestroyTheSocket) {
    SelfDestroy s;
    struct sa local = loopback(0);
    ASSERT_EQ(0, udp_listen(&s.us, &local, neverCalled, &s));
    ASSERT_EQ(0, udp_register_helper(nullptr, s.us, 10, nullptr, destroyingHelper, &s));
    LoopbackPeer peer;
    peer.sendTo(boundPort(s.us), "bye");
    ASSERT_TRUE(runUntil([&] { return s.us == nullptr; }));
    drainLoop();
    EXPECT_EQ(1, s.calls);
}

// The caller reuses its buffer at once; what arrives at an independent peer must be what was
// sent, both when the kernel takes the datagram at once and when it must be queued.
// Held sends leave when released, in the order of the calls across sockets, from the copies
// taken when they were given; a socket let go while a datagram of its is held still sends it.
// A datagram too large to hold goes at once, after what was held before it.
TEST(UdpUv, HeldSendsLeaveInOrderWhenReleased) {
    LoopbackPeer peer;
    struct sa local = loopback(0);
    struct udp_sock *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, udp_listen(&a, &local, nullptr, nullptr));
    ASSERT_EQ(0, udp_listen(&b, &local, nullptr, nullptr));
    struct sa to = loopback(peer.port);
    struct mbuf *mb = mbuf_alloc(4096);
    auto send = [&](struct udp_sock *us, const std::string &text) {
        mbuf_rewind(mb);
        mbuf_write_str(mb, text.c_str());
        mb->pos = 0;
        EXPECT_EQ(0, udp_send(us, &to, mb));
        memset(mb->buf, 'X', mb->size);  // reused at once
    };
    const uint16_t portA = boundPort(a), portB = boundPort(b);
    std::vector<std::string> arrived;
    std::vector<uint16_t> from;
    auto receive = [&](size_t count) {
        for (size_t i = 0; i < count; i++) {
            uint16_t port = 0;
            arrived.push_back(peer.receive(1000, &port));
            from.push_back(port);
        }
    };

    udpHoldSends();
    send(a, "a1");
    send(b, "b1");
    send(a, "a2");
    std::string early;
    EXPECT_FALSE(peer.tryReceive(&early));
    mem_deref(b);
    udpReleaseSends();
    receive(3);
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "a2"}), arrived);
    EXPECT_EQ((std::vector<uint16_t>{portA, portB, portA}), from);

    arrived.clear();
    const std::string large(1600, 'z');
    udpHoldSends();
    send(a, "a3");
    send(a, large);
    receive(2);
    EXPECT_EQ((std::vector<std::string>{"a3", large}), arrived);
    udpReleaseSends();
    EXPECT_TRUE(peer.idle());

    mem_deref(mb);
    mem_deref(a);
    drainLoop();
}

TEST(UdpUv, BufferReusedAfterSendArrivesIntact) {
    const char *script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)\n"
        "s.bind(('127.0.0.1', 0))\n"
        "s.settimeout(10)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "for i in range(int(sys.argv[1])):\n"
        "    print(s.recv(2048).hex(), flush=True)\n";
    constexpr int kCount = 40;
    FILE *peer = startPythonScript("udp_uv_peer.py", script, std::to_string(kCount));
    ASSERT_NE(nullptr, peer);
    char line[4200];
    ASSERT_NE(nullptr, fgets(line, sizeof(line), peer));
    auto peerPort = static_cast<uint16_t>(atoi(line));

    struct udp_sock *us = nullptr;
    struct sa local = loopback(0);
    ASSERT_EQ(0, udp_listen(&us, &local, nullptr, nullptr));
    struct sa to = loopback(peerPort);
    struct mbuf *mb = mbuf_alloc(1200);
    std::vector<std::string> sent;
    for (int i = 0; i < kCount; i++) {
        // Every other half goes out while the kernel pushes back.
        refuseSendmsg = i >= kCount / 2;
        mbuf_rewind(mb);
        // Four octets of headroom, as the RTP stack leaves them, are not sent.
        mbuf_fill(mb, 0xEE, 4);
        std::string payload(1000, static_cast<char>('a' + i % 26));
        payload += std::to_string(i);
        mbuf_write_str(mb, payload.c_str());
        mb->pos = 4;
        EXPECT_EQ(0, udp_send(us, &to, mb));
        memset(mb->buf, 'X', mb->size);  // reused at once
        sent.push_back(payload);
    }
    refuseSendmsg = false;
    drainLoop();
    std::vector<std::string> arrived;
    for (int i = 0; i < kCount && fgets(line, sizeof(line), peer) != nullptr; i++) {
        std::string hex(line);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        std::string bytes;
        for (size_t k = 0; k + 1 < hex.size(); k += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        arrived.push_back(bytes);
    }
    EXPECT_EQ(0, pclose(peer));
    EXPECT_EQ(sent, arrived);

    mem_deref(mb);
    mem_deref(us);
    drainLoop();
}

int fired = 0;
std::vector<std::string> firedBy;
bool runningInHandler = true;
struct tmr *handlerTimer = nullptr;

void onTimer(void *arg) {
    fired++;
    firedBy.emplace_back(static_cast<const char *>(arg));
    if (handlerTimer != nullptr) runningInHandler = tmr_isrunning(handlerTimer);
}

TEST(TmrUv, StartTwiceFiresOnceAndCancelFiresNothing) {
    struct tmr t;
    tmr_init(&t);
    EXPECT_FALSE(tmr_isrunning(&t));
    EXPECT_EQ(0u, tmr_get_expire(&t));

    fired = 0;
    firedBy.clear();
    handlerTimer = &t;
    tmr_start(&t, 5000, onTimer, const_cast<char *>("first"));
    EXPECT_TRUE(tmr_isrunning(&t));
    EXPECT_GT(tmr_get_expire(&t), 1000u);
    tmr_start(&t, 1, onTimer, const_cast<char *>("second"));
    EXPECT_TRUE(tmr_isrunning(&t));
    ASSERT_TRUE(runUntil([&] { return fired > 0; }));
    EXPECT_FALSE(runningInHandler);
    EXPECT_FALSE(tmr_isrunning(&t));
    EXPECT_EQ(0u, tmr_get_expire(&t));
    drainLoop();
    EXPECT_EQ(std::vector<std::string>{"second"}, firedBy);

    tmr_start(&t, 1, onTimer, const_cast<char *>("cancelled"));
    tmr_cancel(&t);
    EXPECT_FALSE(tmr_isrunning(&t));
    usleep(20000);
    drainLoop();
    EXPECT_EQ(1, fired);

    tmr_start(&t, 1, nullptr, nullptr);  // no handler: stays idle
    EXPECT_FALSE(tmr_isrunning(&t));
    tmr_cancel(nullptr);
    handlerTimer = nullptr;
    drainLoop();
}

struct Restart {
    struct tmr t;
    int count = 0;
};

void restartOnce(void *arg) {
    auto *r = static_cast<Restart *>(arg);
    if (++r->count == 1) tmr_start(&r->t, 1, restartOnce, r);
}

TEST(TmrUv, HandlerMayRestartItsTimer) {
    Restart r;
    tmr_init(&r.t);
    tmr_start(&r.t, 1, restartOnce, &r);
    ASSERT_TRUE(runUntil([&] { return r.count == 2; }));
    EXPECT_FALSE(tmr_isrunning(&r.t));
    drainLoop();
}

TEST(TmrUv, JiffiesAreMonotonicMilliseconds) {
    uint64_t a = tmr_jiffies();
    usleep(20000);
    uint64_t b = tmr_jiffies();
    EXPECT_GE(b, a + 15);
}

// libre's RTP stack, a shared library, binds its sockets through our udp_listen and runs its
// RTCP session on our timers: only the libuv loop runs here (never libre's own main loop), so
// every datagram that reaches libre or leaves it went through this module.
struct RtpSide {
    int rtp = 0;
    int rtcp = 0;
};

void onRtp(const struct sa *, const struct rtp_header *, struct mbuf *, void *arg) { static_cast<RtpSide *>(arg)->rtp++; }
void onRtcp(const struct sa *, struct rtcp_msg *, void *arg) { static_cast<RtpSide *>(arg)->rtcp++; }

TEST(UdpUv, LibreRtpRunsOnOurSocketsAndTimers) {
    ASSERT_EQ(0, libre_init());
    RtpSide side;
    struct rtp_sock *rs = nullptr;
    struct sa ip = loopback(0);
    ASSERT_EQ(0, rtp_listen(&rs, IPPROTO_UDP, &ip, 20000, 40000, true, onRtp, onRtcp, &side));
    auto *rtpSocket = static_cast<struct udp_sock *>(rtp_sock(rs));
    auto *rtcpSocket = static_cast<struct udp_sock *>(rtcp_sock(rs));
    ASSERT_NE(nullptr, rtpSocket);
    ASSERT_NE(nullptr, rtcpSocket);
    // Our udp_local_get reads our own record: the ports agree with what libre was told.
    EXPECT_EQ(sa_port(rtp_local(rs)), boundPort(rtpSocket));
    EXPECT_EQ(sa_port(rtp_local(rs)) + 1, boundPort(rtcpSocket));

    // A datagram from a peer reaches libre's receive handler through our socket.
    LoopbackPeer rtpPeer, rtcpPeer;
    std::string packet("\x80\x08\x00\x01\x00\x00\x00\xA0\x12\x34\x56\x78", 12);
    packet.append(160, '\xD5');
    rtpPeer.sendTo(sa_port(rtp_local(rs)), packet);
    ASSERT_TRUE(runUntil([&] { return side.rtp == 1; }));

    // libre sends its RTP through our udp_send, and its RTCP report leaves on our timer.
    struct sa peerRtp = loopback(rtpPeer.port), peerRtcp = loopback(rtcpPeer.port);
    rtcp_start(rs, "tarvik-test", &peerRtcp);
    struct mbuf *mb = mbuf_alloc(RTP_HEADER_SIZE + 160);
    for (int i = 0; i < 5; i++) {
        mbuf_rewind(mb);
        mb->pos = mb->end = RTP_HEADER_SIZE;
        mbuf_fill(mb, 0xD5, 160);
        mb->pos = RTP_HEADER_SIZE;
        ASSERT_EQ(0, rtp_send(rs, &peerRtp, false, i == 0, 8, 160 * i, mb));
    }
    std::string rtpOut, report;
    ASSERT_TRUE(runUntil([&] { return rtpPeer.tryReceive(&rtpOut); }));
    EXPECT_EQ(12u + 160u, rtpOut.size());
    ASSERT_TRUE(runUntil([&] { return rtcpPeer.tryReceive(&report); }));
    ASSERT_GE(report.size(), 8u);
    EXPECT_EQ(2, static_cast<uint8_t>(report[0]) >> 6);  // RTCP version 2
    EXPECT_EQ(200, static_cast<uint8_t>(report[1]));     // a sender report: we sent RTP

    mem_deref(mb);
    mem_deref(rs);
    drainLoop();
    libre_close();
}

}  // namespace
}  // namespace tarvik
