// RTP channels against an echo peer on loopback. N "g.711-rtp" channels (master timing, 20 ms)
// run on the engine's loop in this process; a peer thread (recvmmsg/sendmmsg) sends every packet
// straight back, so each channel also receives 50 packets a second. Beside them, the same number
// of plain libuv sockets on a loop of their own do the same sends and receives: one UDP handle
// and one 20 ms timer each, a 172-octet datagram per tick, every echo read into a static buffer.
// Reported side by side: the CPU of the loop thread, and the p99 error of the interval between
// two packets of one channel as the echo peer's socket took them in (the kernel's timestamps,
// against 20 ms).
//
// The loop and the peer run on CPUs of their own when the process may use two or more (the peer
// on the last one): a peer scheduled onto the loop's CPU would preempt the loop and put its own
// wake-ups into the loop's figures, by chance and differently for the two sides.
//
// RtpDrift runs one channel for TK_RTP_DRIFT_SECONDS (default 60; 600 for the ten-minute check)
// and counts the packets the peer receives in that many seconds from the first one: 50 a second,
// with no drift.
#include <benchmark/benchmark.h>

#include "tools/bench/bench_table.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <re_types.h>
#include <re_fmt.h>
#include <re_mbuf.h>
#include <re_mem.h>
#include <re_sa.h>
#include <re_rtp.h>
#include <re_sys.h>
}

#include "engine/channel.h"
#include "engine/dispatch.h"
#include "engine/timers.h"
#include "tarvik/parts.h"

namespace {

constexpr int kBatch = 256;
constexpr int64_t kIntervalUs = 20000;
constexpr int kRounds = 5;  // of each 1,000-channel case, interleaved with its floors'

int64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int64_t threadCpuUs() {
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// The CPUs the process was started on, and the split: the peer takes the last one, the loop the
// rest. With a single CPU both share it.
cpu_set_t startCpus;
bool haveStartCpus = false;

void pinLoopThread() {
    if (!haveStartCpus) {
        haveStartCpus = sched_getaffinity(0, sizeof startCpus, &startCpus) == 0;
        if (!haveStartCpus) return;
    }
    if (CPU_COUNT(&startCpus) < 2) return;
    cpu_set_t loop = startCpus;
    for (int c = CPU_SETSIZE - 1; c >= 0; c--)
        if (CPU_ISSET(c, &loop)) {
            CPU_CLR(c, &loop);
            break;
        }
    sched_setaffinity(0, sizeof loop, &loop);
}

void pinPeerThread() {
    if (!haveStartCpus || CPU_COUNT(&startCpus) < 2) return;
    cpu_set_t peer;
    CPU_ZERO(&peer);
    for (int c = CPU_SETSIZE - 1; c >= 0; c--)
        if (CPU_ISSET(c, &startCpus)) {
            CPU_SET(c, &peer);
            break;
        }
    pthread_setaffinity_np(pthread_self(), sizeof peer, &peer);
}

// The remote side of every channel: one socket that echoes each datagram to its sender and notes,
// per sending port, the arrival times it needs for the interval errors and the drift count.
class EchoPeer {
public:
    bool start() {
        pinLoopThread();
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        last_.assign(65536, 0);
        first_.assign(65536, 0);
        counts_.assign(65536, 0);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // Interval errors (microseconds) of packets that arrived after `fromUs`; only valid after stop().
    std::vector<int64_t> errorsSince(int64_t fromUs) const {
        std::vector<int64_t> out;
        for (const auto &e : errors_)
            if (e.first >= fromUs) out.push_back(e.second);
        return out;
    }
    // The peer thread's CPU so far, as of its last turn.
    int64_t cpuUs() const { return cpuUs_.load(); }
    uint64_t echoed() const { return echoed_; }
    // Packets from port after its first one, within the window set by countWindow.
    int64_t countFrom(uint16_t port) const { return counts_[port]; }
    void countWindow(int64_t us) { windowUs_ = us; }

private:
    // When the kernel took the datagram in (on loopback: when it was sent), from its timestamp;
    // `fallback` when it carries none. The intervals then show the sender's timing, not how the
    // datagrams happened to fall into this thread's batches.
    static int64_t arrivalUs(const msghdr &m, int64_t fallback) {
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&m), c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
        }
        return fallback;
    }

    void run() {
        static uint8_t buffers[kBatch][512];
        sockaddr_in from[kBatch];
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        alignas(cmsghdr) static char control[kBatch][CMSG_SPACE(sizeof(timespec))];
        pinPeerThread();
        while (!stop_) {
            cpuUs_ = threadCpuUs();
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            for (int i = 0; i < kBatch; i++) {
                iov[i] = {buffers[i], sizeof buffers[i]};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
            int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) continue;
            int64_t now = monotonicUs();
            for (int i = 0; i < n; i++) {
                uint16_t port = ntohs(from[i].sin_port);
                const int64_t arrival = arrivalUs(msgs[i].msg_hdr, now);
                if (last_[port] != 0) errors_.emplace_back(now, std::llabs(arrival - last_[port] - kIntervalUs));
                last_[port] = arrival;
                if (first_[port] == 0) first_[port] = now;
                else if (windowUs_ == 0 || now - first_[port] <= windowUs_) counts_[port]++;
                iov[i].iov_len = msgs[i].msg_len;
                msgs[i].msg_hdr.msg_control = nullptr;  // the echo carries no ancillary data
                msgs[i].msg_hdr.msg_controllen = 0;
            }
            int sent = 0;
            while (sent < n) {
                int r = sendmmsg(fd_, msgs + sent, static_cast<unsigned>(n - sent), 0);
                if (r <= 0) break;
                sent += r;
            }
            echoed_ += static_cast<uint64_t>(sent);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int64_t> last_, first_, counts_;
    std::vector<std::pair<int64_t, int64_t>> errors_;  // arrival, |interval - 20 ms|
    std::atomic<int64_t> cpuUs_{0};
    uint64_t echoed_ = 0;
    int64_t windowUs_ = 0;
};

std::vector<int64_t> tickLateness;
bool recordTicks = false;

void recordLate(tarvik::TkChannel *, int64_t lateUs) {
    if (recordTicks) tickLateness.push_back(lateUs);
}

std::string sdp(uint16_t port) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";
}

// Runs `loop` for `ms` milliseconds.
void runLoopFor(uv_loop_t *loop, int64_t ms) {
    // The loop's clock stood still while other cases ran on other loops: read it anew, or the
    // stop timer counts from that old time and ends the run early.
    uv_update_time(loop);
    uv_timer_t stop;
    uv_timer_init(loop, &stop);
    uv_timer_start(&stop, [](uv_timer_t *t) { uv_stop(t->loop); }, static_cast<uint64_t>(ms), 0);
    uv_run(loop, UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t *>(&stop), nullptr);
    uv_run(loop, UV_RUN_NOWAIT);
}

// The engine's loop, which the UDP module's sockets are on too.
void runLoop(int64_t ms) { runLoopFor(uv_default_loop(), ms); }

// Every channel has sockets of its own: as many descriptors as the process may have.
void raiseFileLimit() {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// The 99th percentile of `values` (0 when there are none).
double p99(std::vector<int64_t> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() * 99 / 100]);
}

// Opens `channels` RTP channels towards the peer; false when one cannot be opened. With
// `spread`, the openings are spread over one packet interval as calls would arrive, instead of
// all in the same millisecond (which makes every channel tick in the same burst).
bool openChannels(int channels, uint16_t peerPort, std::vector<uint16_t> *ports, bool spread = false) {
    using namespace tarvik;
    raiseFileLimit();
    tkInit(nullptr, "bench", 0, "BENCH", nullptr, nullptr, nullptr);
    tkSetTickObserver(recordLate);
    tkSetMediaDrivers(tarvikMediaDrivers());
    MediaSettings s{};
    s.msPerPkt = 20;
    s.g711PreferAlaw = 1;
    snprintf(s.remoteSdp, sizeof s.remoteSdp, "%s", sdp(peerPort).c_str());
    snprintf(s.localSdp, sizeof s.localSdp, "%s", sdp(4000).c_str());
    for (int i = 0; i < channels; i++) {
        char name[16];
        snprintf(name, sizeof name, "r%d", i);
        TkChannel *ch = tkCreateChannel(name, "IN IP4 127.0.0.1", 20000, 60000, "g.711-rtp", TK_TIMING_MASTER, &s);
        if (ch == nullptr) return false;
        if (ports != nullptr) ports->push_back(static_cast<uint16_t>(ch->settings.localPort));
        if (spread && (i + 1) % std::max(1, channels / 20) == 0) runLoop(1);
    }
    return true;
}

void closeChannels() {
    tarvik::tkDestroyAllChannels(nullptr, nullptr, nullptr);
    for (int i = 0; i < 10; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

void BM_RtpChannels(benchmark::State &state, int channels, bool spread) {
    rand_init();
    EchoPeer peer;
    if (!peer.start() || !openChannels(channels, peer.port(), nullptr, spread)) {
        state.SkipWithError("cannot set up the channels");
        closeChannels();
        return;
    }
    double cpuShare = 0, peerShare = 0;
    int64_t measureFrom = 0;
    for (auto _ : state) {
        runLoop(1000);  // every channel settles into its schedule
        measureFrom = monotonicUs();
        int64_t cpu0 = threadCpuUs(), peer0 = peer.cpuUs();
        tickLateness.clear();
        // Room for every tick of the window, so no growth of the record lands in the loop's CPU.
        tickLateness.reserve(static_cast<size_t>(channels) * 50 * 6);
        recordTicks = true;
        runLoop(5000);
        recordTicks = false;
        double wall = static_cast<double>(monotonicUs() - measureFrom);
        cpuShare = 100.0 * static_cast<double>(threadCpuUs() - cpu0) / wall;
        peerShare = 100.0 * static_cast<double>(peer.cpuUs() - peer0) / wall;
    }
    closeChannels();
    peer.stop();
    const std::vector<int64_t> errors = peer.errorsSince(measureFrom);
    state.counters["engine_cpu_%"] = cpuShare;
    state.counters["peer_cpu_%"] = peerShare;
    state.counters["intervals"] = static_cast<double>(errors.size());
    state.counters["p99_interval_error_us"] = p99(errors);
    state.counters["echoed"] = static_cast<double>(peer.echoed());
    state.counters["p99_tick_late_us"] = p99(tickLateness);
}

void BM_RtpDrift(benchmark::State &state) {
    rand_init();
    const char *env = getenv("TK_RTP_DRIFT_SECONDS");
    const int64_t seconds = env != nullptr && atoi(env) > 0 ? atoi(env) : 60;
    EchoPeer peer;
    std::vector<uint16_t> ports;
    peer.countWindow(seconds * 1000000);
    if (!peer.start() || !openChannels(1, peer.port(), &ports)) {
        state.SkipWithError("cannot set up the channel");
        closeChannels();
        return;
    }
    for (auto _ : state) runLoop(seconds * 1000 + 500);
    closeChannels();
    peer.stop();
    const int64_t packets = peer.countFrom(ports[0]);
    state.counters["seconds"] = static_cast<double>(seconds);
    state.counters["packets"] = static_cast<double>(packets);
    state.counters["drift_packets"] = static_cast<double>(packets - seconds * 50);
}

// ---- the plain libuv loop: the same sends and receives with nothing of the engine ----

struct PlainChannel {
    uv_udp_t udp;
    uv_timer_t timer;
    int64_t nextDueUs = 0;
    uint16_t seq = 0;
    uint64_t received = 0;
    sockaddr_in peer{};
};

uint8_t plainRx[2048];

void plainAlloc(uv_handle_t *, size_t, uv_buf_t *buf) { *buf = uv_buf_init(reinterpret_cast<char *>(plainRx), sizeof plainRx); }

void plainRecv(uv_udp_t *h, ssize_t nread, const uv_buf_t *, const sockaddr *addr, unsigned) {
    if (nread > 0 && addr != nullptr) static_cast<PlainChannel *>(h->data)->received++;
}

// Zero drift as the engine's ticks: each wait aims at the running sum of 20 ms intervals, rounded
// up to the loop's millisecond so that no send goes early.
void scheduleNextTick(uv_timer_t *t, int64_t *nextDueUs, uv_timer_cb tick) {
    *nextDueUs += kIntervalUs;
    const int64_t dueMs = (*nextDueUs + 999) / 1000;
    const int64_t nowMs = static_cast<int64_t>(uv_now(t->loop));
    uv_timer_start(t, tick, dueMs > nowMs ? static_cast<uint64_t>(dueMs - nowMs) : 0, 0);
}

void plainTick(uv_timer_t *t) {
    auto *c = static_cast<PlainChannel *>(t->data);
    uint8_t packet[172] = {0x80, 8};
    packet[2] = static_cast<uint8_t>(c->seq >> 8);
    packet[3] = static_cast<uint8_t>(c->seq);
    c->seq++;
    uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(packet), sizeof packet);
    uv_udp_try_send(&c->udp, &b, 1, reinterpret_cast<const sockaddr *>(&c->peer));
    scheduleNextTick(t, &c->nextDueUs, plainTick);
}

// One measured round of a loop without the engine (the plain one, the floor): a second to
// settle, then five seconds whose share of the loop thread's CPU is returned, with their start.
double measureLoop(uv_loop_t *loop, int64_t *measureFrom) {
    runLoopFor(loop, 1000);
    *measureFrom = monotonicUs();
    const int64_t cpu0 = threadCpuUs();
    runLoopFor(loop, 5000);
    return 100.0 * static_cast<double>(threadCpuUs() - cpu0) / static_cast<double>(monotonicUs() - *measureFrom);
}

// The figures of such a round: the loop's CPU and the p99 interval error at the peer.
void reportLoop(benchmark::State &state, const EchoPeer &peer, int64_t measureFrom, double cpuShare) {
    state.counters["loop_cpu_%"] = cpuShare;
    state.counters["p99_interval_error_us"] = p99(peer.errorsSince(measureFrom));
}

void BM_PlainUv(benchmark::State &state, int channels, bool spread) {
    raiseFileLimit();
    EchoPeer peer;
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<PlainChannel> plain(static_cast<size_t>(channels));
    bool ok = peer.start();
    for (int i = 0; ok && i < channels; i++) {
        PlainChannel &c = plain[static_cast<size_t>(i)];
        c.peer.sin_family = AF_INET;
        c.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.peer.sin_port = htons(peer.port());
        sockaddr_in local = c.peer;
        local.sin_port = 0;
        uv_udp_init(&loop, &c.udp);
        uv_timer_init(&loop, &c.timer);
        c.udp.data = c.timer.data = &c;
        ok = uv_udp_bind(&c.udp, reinterpret_cast<const sockaddr *>(&local), 0) == 0 &&
             uv_udp_recv_start(&c.udp, plainAlloc, plainRecv) == 0;
        uv_update_time(&loop);
        c.nextDueUs = monotonicUs();
        uv_timer_start(&c.timer, plainTick, 0, 0);
        if (spread && (i + 1) % std::max(1, channels / 20) == 0) runLoopFor(&loop, 1);
    }
    double cpuShare = 0;
    int64_t measureFrom = 0;
    for (auto _ : state) {
        if (!ok) break;
        cpuShare = measureLoop(&loop, &measureFrom);
    }
    for (PlainChannel &c : plain) {
        if (c.udp.loop == nullptr) continue;
        uv_close(reinterpret_cast<uv_handle_t *>(&c.udp), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&c.timer), nullptr);
    }
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    if (peer.port() != 0) peer.stop();
    if (!ok) {
        state.SkipWithError("cannot set up the plain sockets");
        return;
    }
    reportLoop(state, peer, measureFrom, cpuShare);
}

// ---- the floor: the RTP stack's sockets with nothing of the engine ----
// The same sends and receives through what every channel must go through below the engine: an
// RTP socket of the stack (its RTP and RTCP sockets on our UDP module, its header coding and
// statistics), ticked by a libuv timer each as in the plain loop. What the engine adds on top is
// the channel, the driver, the modem's G.711 and the tick wheel.

struct StackChannel {
    struct rtp_sock *rtp = nullptr;
    struct mbuf *packet = nullptr;
    struct sa peer {};
    uv_timer_t timer{};
    int64_t nextDueUs = 0;
    uint32_t timestamp = 0;
    uint64_t received = 0;
};

void stackRecv(const struct sa *, const struct rtp_header *, struct mbuf *, void *arg) {
    static_cast<StackChannel *>(arg)->received++;
}

void stackTick(uv_timer_t *t) {
    auto *c = static_cast<StackChannel *>(t->data);
    // The payload is written anew each tick, as every sender does (the plain loop builds its
    // datagram, the engine's channel pulls its samples): the kernel copies it from a warm line.
    memset(c->packet->buf + RTP_HEADER_SIZE, 0xd5, 160);
    c->packet->pos = RTP_HEADER_SIZE;
    c->packet->end = RTP_HEADER_SIZE + 160;
    c->timestamp += 160;
    (void)rtp_send(c->rtp, &c->peer, false, false, 8, c->timestamp, c->packet);
    scheduleNextTick(t, &c->nextDueUs, stackTick);
}

void BM_StackRtp(benchmark::State &state, int channels, bool spread) {
    raiseFileLimit();
    rand_init();
    EchoPeer peer;
    uv_loop_t *loop = uv_default_loop();  // the UDP module's sockets live there
    std::vector<StackChannel> stack(static_cast<size_t>(channels));
    bool ok = peer.start();
    struct sa local;
    sa_set_str(&local, "127.0.0.1", 0);
    for (int i = 0; ok && i < channels; i++) {
        StackChannel &c = stack[static_cast<size_t>(i)];
        sa_set_str(&c.peer, "127.0.0.1", peer.port());
        c.packet = mbuf_alloc(RTP_HEADER_SIZE + 160);
        ok = c.packet != nullptr &&
             rtp_listen(&c.rtp, IPPROTO_UDP, &local, 20000, 60000, false, stackRecv, nullptr, &c) == 0;
        if (!ok) break;
        uv_timer_init(loop, &c.timer);
        c.timer.data = &c;
        uv_update_time(loop);
        c.nextDueUs = monotonicUs();
        uv_timer_start(&c.timer, stackTick, 0, 0);
        if (spread && (i + 1) % std::max(1, channels / 20) == 0) runLoop(1);
    }
    double cpuShare = 0;
    int64_t measureFrom = 0;
    for (auto _ : state) {
        if (!ok) break;
        cpuShare = measureLoop(loop, &measureFrom);
    }
    for (StackChannel &c : stack) {
        if (c.timer.loop != nullptr) uv_close(reinterpret_cast<uv_handle_t *>(&c.timer), nullptr);
        c.rtp = static_cast<struct rtp_sock *>(mem_deref(c.rtp));
        c.packet = static_cast<struct mbuf *>(mem_deref(c.packet));
    }
    for (int i = 0; i < 10; i++) uv_run(loop, UV_RUN_NOWAIT);
    if (peer.port() != 0) peer.stop();
    if (!ok) {
        state.SkipWithError("cannot set up the RTP sockets");
        return;
    }
    reportLoop(state, peer, measureFrom, cpuShare);
}

struct Config {
    int         channels;
    int         spread;
    int         rounds;
    const char *words;
};
const Config kConfigs[] = {{1, 0, 3, "1 channel"},
                           {100, 0, 3, "100 channels opened together"},
                           {1000, 0, kRounds, "1,000 channels opened together"},
                           {1000, 1, kRounds, "1,000 channels spread over 20 ms"}};

std::string caseName(const char *side, const Config &c) {
    return std::string(side) + "/channels:" + std::to_string(c.channels) + "/spread:" + std::to_string(c.spread);
}

// Each case runs its rounds as repetitions, interleaved at random with the other cases' so that
// both sides meet the machine's load of the same minutes: run one after the other, a change of
// load between them would show as a ratio.
void registerCases() {
    auto add = [](const char *side, const Config &c, void (*run)(benchmark::State &, int, bool)) {
        benchmark::RegisterBenchmark(caseName(side, c).c_str(), run, c.channels, c.spread != 0)
            ->Iterations(1)
            ->Repetitions(c.rounds)
            ->Unit(benchmark::kSecond);
    };
    for (const Config &c : kConfigs) {
        add("BM_RtpChannels", c, BM_RtpChannels);
        if (c.channels == 1000) add("BM_StackRtp", c, BM_StackRtp);
        add("BM_PlainUv", c, BM_PlainUv);
    }
    benchmark::RegisterBenchmark("BM_RtpDrift", BM_RtpDrift)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
}

// One counter of a case over its rounds.
benchtable::Figure overRounds(const benchtable::BenchResults &r, const char *side, const Config &c,
                              const std::string &key, benchtable::Kind kind) {
    return r.counter(caseName(side, c) + "/iterations:1/repeats:" + std::to_string(c.rounds), key, kind);
}

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    registerCases();
    BenchResults r = benchRun(argc, argv);
    BenchTable t("rtp", "g.711-rtp channels at 20 ms on the engine's loop",
                 "plain libuv sockets and timers doing the same sends and receives (a floor)");
    for (const Config &c : kConfigs) {
        const bool goal = c.channels == 1000;
        const Figure ours = overRounds(r, "BM_RtpChannels", c, "engine_cpu_%", Kind::Percent);
        t.floorRow(std::string("loop CPU, ") + c.words, ours, overRounds(r, "BM_PlainUv", c, "loop_cpu_%", Kind::Percent),
                   goal ? std::vector<Goal>{Goal::ratioAtMost(1.3)} : std::vector<Goal>{});
        if (goal)
            t.floorRow(std::string("loop CPU, ") + c.words + ", beside the RTP stack's sockets alone", ours,
                       overRounds(r, "BM_StackRtp", c, "loop_cpu_%", Kind::Percent));
        auto error = [&](const char *side) {
            Figure f = overRounds(r, side, c, "p99_interval_error_us", Kind::Time);
            if (f.present) f.value /= 1e6;
            return f;
        };
        t.floorRow(std::string("p99 interval error, ") + c.words, error("BM_RtpChannels"), error("BM_PlainUv"),
                   goal ? std::vector<Goal>{Goal::atMost(Figure::time(1.5e-3))} : std::vector<Goal>{});
        Figure echo = overRounds(r, "BM_RtpChannels", c, "peer_cpu_%", Kind::Percent);
        if (echo.present) t.note(std::string("echo peer's thread CPU, ") + c.words + ": " + echo.str());
    }
    t.note("loop CPU: the loop thread's CPU time over five seconds; 1,000 channels: " + std::to_string(kRounds) +
           " rounds of each side, fewer: 3, interleaved (the p99 is each round's own)");
    const std::string drift = "BM_RtpDrift/iterations:1/repeats:1";
    Figure seconds = r.counter(drift, "seconds", Kind::Count);
    Figure packets = r.counter(drift, "packets", Kind::Count, "packets");
    t.row("packets of one channel in " + (seconds.present ? seconds.str() + " s" : std::string("its run")), packets,
          Figure::none(),
          seconds.present ? std::vector<Goal>{Goal::within(Figure::count(seconds.value * 50, "packets"), 1)}
                          : std::vector<Goal>{});
    t.note("packets: TK_RTP_DRIFT_SECONDS (default 60; 600 for the ten-minute check), 50 a second without drift");
    return t.print();
}
