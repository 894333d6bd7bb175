// RTP channels against an echo peer on loopback. N "g.711-rtp" channels (master timing, 20 ms)
// run on the engine's loop in this process; a peer thread (recvmmsg/sendmmsg) sends every packet
// straight back, so each channel also receives 50 packets a second. Reported side by side: the
// CPU of the engine's loop thread and of the peer thread, and the p99 error of the interval
// between two packets of one channel as the peer sees them (against 20 ms).
//
// RtpDrift runs one channel for TK_RTP_DRIFT_SECONDS (default 60; 600 for the ten-minute check)
// and counts the packets the peer receives in that many seconds from the first one: 50 a second,
// with no drift.
#include <benchmark/benchmark.h>

#include "tools/bench/bench_table.h"

#include <arpa/inet.h>
#include <poll.h>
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
#include <re_sys.h>
}

#include "engine/channel.h"
#include "engine/dispatch.h"
#include "engine/timers.h"
#include "tarvik/parts.h"

namespace {

constexpr int kBatch = 256;
constexpr int64_t kIntervalUs = 20000;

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

// The remote side of every channel: one socket that echoes each datagram to its sender and notes,
// per sending port, the arrival times it needs for the interval errors and the drift count.
class EchoPeer {
public:
    bool start() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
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
    void run() {
        static uint8_t buffers[kBatch][512];
        sockaddr_in from[kBatch];
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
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
            }
            int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) continue;
            int64_t now = monotonicUs();
            for (int i = 0; i < n; i++) {
                uint16_t port = ntohs(from[i].sin_port);
                if (last_[port] != 0) errors_.emplace_back(now, std::llabs(now - last_[port] - kIntervalUs));
                last_[port] = now;
                if (first_[port] == 0) first_[port] = now;
                else if (windowUs_ == 0 || now - first_[port] <= windowUs_) counts_[port]++;
                iov[i].iov_len = msgs[i].msg_len;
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

void runLoop(int64_t ms);

// Opens `channels` RTP channels towards the peer; false when one cannot be opened. With
// `spread`, the openings are spread over one packet interval as calls would arrive, instead of
// all in the same millisecond (which makes every channel tick in the same burst).
bool openChannels(int channels, uint16_t peerPort, std::vector<uint16_t> *ports, bool spread = false) {
    using namespace tarvik;
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;  // two sockets per channel
    setrlimit(RLIMIT_NOFILE, &rl);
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

void runLoop(int64_t ms) {
    uv_timer_t stop;
    uv_timer_init(uv_default_loop(), &stop);
    uv_timer_start(&stop, [](uv_timer_t *t) { uv_stop(t->loop); }, static_cast<uint64_t>(ms), 0);
    uv_run(uv_default_loop(), UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t *>(&stop), nullptr);
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

void closeChannels() {
    tarvik::tkDestroyAllChannels(nullptr, nullptr, nullptr);
    for (int i = 0; i < 10; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

void BM_RtpChannels(benchmark::State &state) {
    rand_init();
    const int channels = static_cast<int>(state.range(0));
    const bool spread = state.range(1) != 0;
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
        recordTicks = true;
        runLoop(5000);
        recordTicks = false;
        double wall = static_cast<double>(monotonicUs() - measureFrom);
        cpuShare = 100.0 * static_cast<double>(threadCpuUs() - cpu0) / wall;
        peerShare = 100.0 * static_cast<double>(peer.cpuUs() - peer0) / wall;
    }
    closeChannels();
    peer.stop();
    std::vector<int64_t> errors = peer.errorsSince(measureFrom);
    std::sort(errors.begin(), errors.end());
    state.counters["engine_cpu_%"] = cpuShare;
    state.counters["peer_cpu_%"] = peerShare;
    state.counters["intervals"] = static_cast<double>(errors.size());
    state.counters["p99_interval_error_us"] = errors.empty() ? 0 : static_cast<double>(errors[errors.size() * 99 / 100]);
    state.counters["echoed"] = static_cast<double>(peer.echoed());
    std::sort(tickLateness.begin(), tickLateness.end());
    state.counters["p99_tick_late_us"] =
        tickLateness.empty() ? 0 : static_cast<double>(tickLateness[tickLateness.size() * 99 / 100]);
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

BENCHMARK(BM_RtpChannels)
    ->ArgNames({"channels", "spread"})
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RtpDrift)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("rtp", "g.711-rtp channels at 20 ms on the engine's loop", "the echo peer's thread (recvmmsg/sendmmsg)");
    struct Config {
        int         channels;
        int         spread;
        const char *words;
    };
    for (const Config &c : {Config{1, 0, "1 channel"}, Config{100, 0, "100 channels opened together"},
                            Config{1000, 0, "1,000 channels opened together"},
                            Config{1000, 1, "1,000 channels spread over 20 ms"}}) {
        const std::string name = "BM_RtpChannels/channels:" + std::to_string(c.channels) +
                                 "/spread:" + std::to_string(c.spread) + "/iterations:1";
        const bool goal = c.channels == 1000;
        t.row(std::string("CPU, ") + c.words, r.counter(name, "engine_cpu_%", Kind::Percent),
              r.counter(name, "peer_cpu_%", Kind::Percent),
              goal ? std::vector<Goal>{Goal::atMost(Figure::percent(50))} : std::vector<Goal>{});
        Figure error = r.counter(name, "p99_interval_error_us", Kind::Time);
        if (error.present) error.value /= 1e6;
        t.row(std::string("p99 interval error, ") + c.words, error, Figure::none(),
              goal ? std::vector<Goal>{Goal::atMost(Figure::time(2e-3))} : std::vector<Goal>{});
    }
    const std::string drift = "BM_RtpDrift/iterations:1";
    Figure seconds = r.counter(drift, "seconds", Kind::Count);
    Figure packets = r.counter(drift, "packets", Kind::Count, "packets");
    t.row("packets of one channel in " + (seconds.present ? seconds.str() + " s" : std::string("its run")), packets,
          Figure::none(),
          seconds.present ? std::vector<Goal>{Goal::within(Figure::count(seconds.value * 50, "packets"), 1)}
                          : std::vector<Goal>{});
    t.note("peer: the CPU share of the echo peer's thread, which answers every packet");
    t.note("packets: TK_RTP_DRIFT_SECONDS (default 60; 600 for the ten-minute check), 50 a second without drift");
    return t.print();
}
