// The CPU of a whole fax call per end (three A4 fine text pages, MH, no ECM, 14400 bit/s), in two
// tables.
//
// Like for like: our two ends of the call (one sending, one receiving, with the fax layer, its
// page workers and our modem or T.38 driver) run back to back in this process with no sockets
// and no real-time waits (tests/t30/support/fax_pair.h), half of their CPU; beside spandsp's own
// two ends of the same call run the same way, half of their CPU: kRuns calls on each side, the
// two sides by turns, each side's figure their median with the spread of the ratios.
//
// Real time: our engine process (build/Tarvik) sending the pages to spandsp's fax machine (the
// tests' fax peer) over G.711 RTP and over T.38 on loopback, its CPU from start to exit; beside
// the floor of such a process: a plain libuv loop in a child process that only sends and receives
// as many datagrams a second, of the same size, as the engine did in the last call (as the peer
// counted them), on 20-ms ticks, running at the same time as the call and as long. After one
// uncounted call that gives the shape, kRealTimeRuns calls each with its floor.
#include <benchmark/benchmark.h>

#include "runtime/log.h"
#include "tests/t30/support/fax_pair.h"
#include "tools/bench/bench_table.h"

extern "C" {
#include <spandsp.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int kPages = 3;
constexpr int kRows = 2200;  // each text page is a whole A4 page at fine resolution (1728 x 2200)
constexpr int kRuns = 7;          // like-for-like rows: calls on each side, by turns
constexpr int kRealTimeRuns = 2;  // real-time rows: calls, each beside its floor, after one uncounted

// What a real-time call was: its length and the datagrams the peer counted each way; the floor
// repeats them.
struct CallShape {
    bool known = false;
    double seconds = 0;
    long toPeer = 0, toPeerOctets = 0, fromPeer = 0, fromPeerOctets = 0;
};

// What a case measured, one value a run, for the tables; [0] G.711, [1] T.38. Call lengths are
// each side's own (the same call every run).
struct Runs {
    std::vector<double> ours, other;  // CPU seconds of each run
    double oursSeconds = 0, otherSeconds = 0;
    CallShape shape;  // real time: the last call's, for the note
};
Runs likeRuns[2], realRuns[2];

std::string buildDir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "build";
    self[n] = '\0';
    // <build>/bench/fax_call -> <build>
    for (int cut = 0; cut < 2; cut++)
        if (char *slash = strrchr(self, '/')) *slash = '\0';
    return self;
}
std::string enginePath() {
    if (const char *p = getenv("TARVIK_BIN")) return p;
    return buildDir() + "/Tarvik";
}
std::string peerPath() { return buildDir() + "/tests/fax_peer"; }

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buf;

    bool start(const std::vector<std::string> &args, const std::string &cwd) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        return rc == 0;
    }
    // The next line, or "" at the end.
    std::string readLine() { return readLineWithin(-1); }
    // The next line within ms milliseconds (-1: no limit), or "" (time-out or end).
    std::string readLineWithin(int ms) {
        for (;;) {
            const size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line(buf.data(), nl);
                buf.erase(0, nl + 1);
                return line;
            }
            pollfd p = {out, POLLIN, 0};
            if (ms >= 0 && poll(&p, 1, ms) <= 0) return {};
            char chunk[65536];
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf.append(chunk, static_cast<size_t>(n));
        }
    }
    void send(const std::string &text) {
        size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = write(in, text.data() + off, text.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Waits for the end; the child's CPU seconds.
    double finish() {
        if (in >= 0) close(in);
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        close(out);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
};

int freePort() {
    for (int port = 20000 + static_cast<int>(getpid() % 10000) * 2; port < 65000; port += 2) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return port;
    }
    return -1;
}

struct Dir {
    std::string path;
    Dir() {
        char tmpl[] = "/tmp/fax-call-bench-XXXXXX";
        path = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~Dir() {
        if (!path.empty()) std::system(("rm -rf " + path).c_str());
    }
};

bool run(const std::vector<std::string> &args) {
    Child c;
    if (!c.start(args, "/")) return false;
    c.finish();
    return true;
}

double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Opens the channel "line" towards 127.0.0.1:peerPort; its local port, or -1.
int openLine(Child *engine, bool t38, int peerPort) {
    const std::string media = t38 ? "m=image %d udptl t38\\r\\n" : "m=audio %d RTP/AVP 8\\r\\na=rtpmap:8 PCMA/8000\\r\\n";
    auto sdp = [&](int port) {
        char m[128];
        snprintf(m, sizeof m, media.c_str(), port);
        return std::string("v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\nt=0 0\\r\\n") + m;
    };
    engine->send(std::string("{\"command\":\"channelOpen\",\"channelName\":\"line\",\"mediaDriver\":\"") +
                 (t38 ? "t.38-udptl" : "g.711-rtp") +
                 "\",\"timing\":\"master\",\"localIp\":\"IN IP4 127.0.0.1\",\"localPortLow\":30000,"
                 "\"localPortHigh\":39999,\"remoteSdp\":\"" + sdp(peerPort) + "\",\"localSdp\":\"" + sdp(4000) +
                 "\"}\n");
    const std::string line = engine->readLine();
    const size_t at = line.find("\"localPort\":");
    if (line.find("101 channelOpened") == std::string::npos || at == std::string::npos) return -1;
    return atoi(line.c_str() + at + 12);
}

// One real-time call, our engine sending to the peer: the engine's CPU seconds and the call's
// shape, and "", or why the call could not be measured.
std::string realTimeCall(bool t38, double *cpuOut, CallShape *shapeOut) {
    Dir dir;
    const std::string bff = dir.path + "/pages.bff";
    if (dir.path.empty() || !run({peerPath(), "make-bff", bff, std::to_string(kPages), std::to_string(kRows)})) {
        return "cannot make the document (is build/tests/fax_peer built?)";
    }
    const int peerPort = freePort();
    Child engine;
    if (!engine.start({enginePath(), "stdio", "0", "BENCH"}, dir.path) ||
        engine.readLine().find("100 idle") == std::string::npos) {
        return "cannot start the engine";
    }
    const double began = monotonic();
    const int localPort = openLine(&engine, t38, peerPort);
    if (localPort < 0) {
        engine.finish();
        return "the channel did not open";
    }
    Child peer;
    peer.start({peerPath(), t38 ? "t38" : "rtp", std::to_string(peerPort), std::to_string(localPort), "--no-ecm",
                "--rx-tiff", dir.path + "/received.tif", "--seconds", "400"},
               dir.path);
    if (peer.readLine() != "ready") {
        engine.finish();
        return "the peer did not start";
    }
    engine.send("{\"command\":\"faxSend\",\"jobId\":\"b\",\"channelName\":\"line\",\"imagePath\":\"" + dir.path +
                "\",\"bffFile\":\"pages.bff\",\"maxCompression\":\"T.4-MH\",\"coding2D\":0,\"ecm\":0,\"header\":0}\n");
    bool ok = false;
    for (;;) {
        const std::string line = engine.readLine();
        if (line.empty()) break;
        if (line.find("205 TX END OK") != std::string::npos) ok = true;
        if (line.find("105 OPERATION FINISHED") != std::string::npos) break;
    }
    engine.send("{\"command\":\"exit\",\"exitCode\":0}\n");
    const double cpu = engine.finish();
    const double seconds = monotonic() - began;
    // The peer ends a second after its phase E, with its count of the datagrams.
    CallShape shape;
    for (std::string line = peer.readLineWithin(5000); !line.empty(); line = peer.readLineWithin(5000)) {
        if (sscanf(line.c_str(), "packets %ld %ld %ld %ld", &shape.toPeer, &shape.toPeerOctets, &shape.fromPeer,
                   &shape.fromPeerOctets) == 4) {
            shape.known = true;
            break;
        }
    }
    kill(peer.pid, SIGINT);
    peer.finish();
    if (!ok) return "the call failed";
    shape.seconds = seconds;
    *cpuOut = cpu;
    *shapeOut = shape;
    return "";
}

// ---- our two ends in this process ----

bool has(const std::vector<std::string> &lines, const char *status) {
    for (const std::string &s : tarvik::faxpair::statusTexts(lines))
        if (s == status) return true;
    return false;
}

// One call of our two ends sending dir/pages.bff: the CPU of the whole process (the page workers
// run on the pool's threads) while the call runs, or -1 with *failure; *seconds the call's own time.
double pairCall(const std::string &dir, bool t38, double *seconds, std::string *failure) {
    tarvik::faxpair::PairSetup setup;
    setup.t38 = t38;
    const std::string common =
        "\"imagePath\":\"" + dir + "\",\"maxCompression\":\"T.4-MH\",\"coding2D\":0,\"ecm\":0,\"bps\":14400";
    setup.sendJob = "{\"command\":\"faxSend\"," + common + ",\"bffFile\":\"pages.bff\",\"header\":0";
    setup.receiveJob = "{\"command\":\"faxReceive\"," + common + ",\"bffFile\":\"received.bff\"";
    // The receiver creates its files new and refuses a name that is taken: each call starts
    // without the last one's.
    for (const char *name : {"received.bff", "received.pdf"}) unlink((dir + "/" + name).c_str());
    const double start = benchtable::processCpuSeconds();
    const tarvik::faxpair::PairResult r = tarvik::faxpair::runPairCall(setup);
    const double cpu = benchtable::processCpuSeconds() - start;
    *seconds = r.seconds;
    if (!r.failure.empty() || !has(r.sender, "205 TX END OK") || !has(r.receiver, "306 RX END OK")) {
        *failure = "our call failed: " + (r.failure.empty() ? std::string("a job ended in error") : r.failure);
        return -1;
    }
    return cpu;
}

// ---- the floor: a plain libuv loop with the real-time call's datagrams ----

struct FloorLoop {
    uv_loop_t loop;
    uv_udp_t udp;
    uv_timer_t tick;
    sockaddr_in to{};
    double perTick = 0, owed = 0;
    std::vector<char> datagram;
    int ticksLeft = 0;
    char rx[2048];
};

void floorAlloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
    auto *f = static_cast<FloorLoop *>(h->data);
    *buf = uv_buf_init(f->rx, sizeof f->rx);
}
void floorRecv(uv_udp_t *, ssize_t, const uv_buf_t *, const sockaddr *, unsigned) {}
void floorTick(uv_timer_t *t) {
    auto *f = static_cast<FloorLoop *>(t->data);
    f->owed += f->perTick;
    uv_buf_t buf = uv_buf_init(f->datagram.data(), static_cast<unsigned>(f->datagram.size()));
    for (; f->owed >= 1; f->owed -= 1)
        (void)uv_udp_try_send(&f->udp, &buf, 1, reinterpret_cast<const sockaddr *>(&f->to));
    if (--f->ticksLeft <= 0) uv_stop(&f->loop);
}

// The far end, not measured: every 20 ms its share of datagrams to the loop, and drains its own.
[[noreturn]] void farEnd(int fd, const sockaddr_in &to, double perTick, int size, int ticks) {
    std::vector<char> d(static_cast<size_t>(size), 0);
    char rx[2048];
    double owed = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < ticks + 10; i++) {
        while (recv(fd, rx, sizeof rx, MSG_DONTWAIT) > 0) {
        }
        for (owed += perTick; owed >= 1; owed -= 1)
            (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        next.tv_nsec += 20000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    _exit(0);
}

int boundUdp(sockaddr_in *addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr->sin_port = 0;
    socklen_t len = sizeof *addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A floor run under way: the plain loop's child and its far end's.
struct FloorRun {
    pid_t loop = -1, far = -1;
};

// Starts the plain loop for `seconds` at the call's rates; false when it cannot.
bool floorStart(const CallShape &c, double seconds, FloorRun *run) {
    sockaddr_in loopAddr{}, farAddr{};
    const int loopFd = boundUdp(&loopAddr), farFd = boundUdp(&farAddr);
    if (loopFd < 0 || farFd < 0 || c.toPeer <= 0 || c.fromPeer <= 0 || c.seconds <= 0) {
        if (loopFd >= 0) close(loopFd);
        if (farFd >= 0) close(farFd);
        return false;
    }
    const double callTicks = c.seconds * 50;
    const int ticks = static_cast<int>(seconds * 50 + 0.5);
    run->far = fork();
    if (run->far == 0) {
        close(loopFd);
        farEnd(farFd, loopAddr, static_cast<double>(c.fromPeer) / callTicks,
               static_cast<int>(c.fromPeerOctets / c.fromPeer), ticks);
    }
    close(farFd);
    run->loop = fork();
    if (run->loop == 0) {
        auto *f = new FloorLoop;
        uv_loop_init(&f->loop);
        uv_udp_init(&f->loop, &f->udp);
        uv_udp_open(&f->udp, loopFd);
        f->udp.data = f;
        f->to = farAddr;
        f->perTick = static_cast<double>(c.toPeer) / callTicks;
        f->datagram.assign(static_cast<size_t>(c.toPeerOctets / c.toPeer), 0);
        f->ticksLeft = ticks;
        uv_udp_recv_start(&f->udp, floorAlloc, floorRecv);
        uv_timer_init(&f->loop, &f->tick);
        f->tick.data = f;
        uv_timer_start(&f->tick, floorTick, 20, 20);
        uv_run(&f->loop, UV_RUN_DEFAULT);
        _exit(0);
    }
    close(loopFd);
    return run->loop > 0;
}

// Waits for the floor's end; the plain loop's CPU seconds, or -1.
double floorFinish(FloorRun *run) {
    int status = 0;
    rusage ru{};
    const bool ok = run->loop > 0 && wait4(run->loop, &status, 0, &ru) == run->loop;
    if (run->far > 0) waitpid(run->far, &status, 0);
    if (!ok) return -1;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One uncounted call that gives the line's shape, then kRealTimeRuns calls, each beside a floor
// that runs at the same time for as long as the last call lasted, at its rates: whatever load
// the machine has meets both in the same seconds. The floor's CPU is scaled to the call's own
// length (they differ by a few ticks).
void realTime(benchmark::State &state, bool t38) {
    Runs &runs = realRuns[t38 ? 1 : 0];
    for (auto _ : state) {
        CallShape last;
        for (int i = -1; i < kRealTimeRuns; i++) {
            FloorRun floor;
            if (i >= 0 && !floorStart(last, last.seconds, &floor)) {
                state.SkipWithError("cannot set up the plain loop");
                return;
            }
            double cpu = 0;
            CallShape shape;
            const std::string failure = realTimeCall(t38, &cpu, &shape);
            const double floorCpu = i >= 0 ? floorFinish(&floor) : 0;
            if (!failure.empty()) {
                state.SkipWithError(failure.c_str());
                return;
            }
            if (!shape.known) {
                state.SkipWithError("the peer gave no count of the datagrams");
                return;
            }
            if (floorCpu < 0) {
                state.SkipWithError("the plain loop failed");
                return;
            }
            if (i >= 0) {
                runs.ours.push_back(cpu);
                runs.other.push_back(floorCpu / last.seconds * shape.seconds);
            }
            runs.oursSeconds = runs.otherSeconds = shape.seconds;
            runs.shape = last = shape;
        }
    }
}
void BM_RealG711(benchmark::State &state) { realTime(state, false); }
void BM_RealT38(benchmark::State &state) { realTime(state, true); }

// ---- spandsp's two ends in this process ----

struct Ends {
    int done = 0;
    int ok = 0;
};

void phaseE(t30_state_t *, void *user, int code) {
    auto *e = static_cast<Ends *>(user);
    e->done++;
    if (code == T30_ERR_OK) e->ok++;
}

void setUp(t30_state_t *t30, Ends *ends, const char *tx, const char *rx) {
    t30_set_ecm_capability(t30, 0);
    t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION);
    if (tx != nullptr) t30_set_tx_file(t30, tx, -1, -1);
    if (rx != nullptr) t30_set_rx_file(t30, rx, -1);
    t30_set_phase_e_handler(t30, phaseE, ends);
}

bool makeTiff(const Dir &dir, std::string *tiff) {
    *tiff = dir.path + "/pages.tif";
    return !dir.path.empty() && run({peerPath(), "make-tiff", *tiff, std::to_string(kPages), std::to_string(kRows)});
}

// One call of spandsp's two ends over G.711: their CPU (this thread's: spandsp runs no other),
// or -1 when the call failed; *seconds the call's own time.
double spandspG711(const std::string &tiff, const std::string &rx, double *seconds) {
    Ends ends;
    const double start = benchtable::threadCpuSeconds();
    fax_state_t *a = fax_init(nullptr, 1);
    fax_state_t *b = fax_init(nullptr, 0);
    setUp(fax_get_t30_state(a), &ends, tiff.c_str(), nullptr);
    setUp(fax_get_t30_state(b), &ends, nullptr, rx.c_str());
    fax_set_transmit_on_idle(a, 1);
    fax_set_transmit_on_idle(b, 1);
    int16_t ab[160], ba[160];
    int step = 0;
    for (; step < 50 * 300 && ends.done < 2; step++) {
        int n = fax_tx(a, ab, 160);
        for (int i = n; i < 160; i++) ab[i] = 0;
        n = fax_tx(b, ba, 160);
        for (int i = n; i < 160; i++) ba[i] = 0;
        fax_rx(b, ab, 160);
        fax_rx(a, ba, 160);
    }
    fax_free(a);
    fax_free(b);
    const double cpu = benchtable::threadCpuSeconds() - start;
    *seconds = step * 0.02;
    return ends.ok < 2 ? -1 : cpu;
}

// T.38: each end's IFP packets go to the other end at the next 20 ms step.
struct T38End {
    t38_terminal_state_t *terminal = nullptr;
    std::deque<std::vector<uint8_t>> *toPeer = nullptr;
    uint16_t seq = 0;
};

int queueIfp(t38_core_state_t *, void *user, const uint8_t *buf, int len, int) {
    static_cast<T38End *>(user)->toPeer->emplace_back(buf, buf + len);
    return 0;
}

double spandspT38(const std::string &tiff, const std::string &rx, double *seconds) {
    Ends ends;
    std::deque<std::vector<uint8_t>> aToB, bToA;
    T38End a, b;
    a.toPeer = &aToB;
    b.toPeer = &bToA;
    const double start = benchtable::threadCpuSeconds();
    a.terminal = t38_terminal_init(nullptr, 1, queueIfp, &a);
    b.terminal = t38_terminal_init(nullptr, 0, queueIfp, &b);
    setUp(t38_terminal_get_t30_state(a.terminal), &ends, tiff.c_str(), nullptr);
    setUp(t38_terminal_get_t30_state(b.terminal), &ends, nullptr, rx.c_str());
    int step = 0;
    for (; step < 50 * 300 && ends.done < 2; step++) {
        t38_terminal_send_timeout(a.terminal, 160);
        t38_terminal_send_timeout(b.terminal, 160);
        while (!aToB.empty()) {
            std::vector<uint8_t> p = std::move(aToB.front());
            aToB.pop_front();
            t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(b.terminal), p.data(), static_cast<int>(p.size()),
                                   b.seq++);
        }
        while (!bToA.empty()) {
            std::vector<uint8_t> p = std::move(bToA.front());
            bToA.pop_front();
            t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(a.terminal), p.data(), static_cast<int>(p.size()),
                                   a.seq++);
        }
    }
    t38_terminal_free(a.terminal);
    t38_terminal_free(b.terminal);
    const double cpu = benchtable::threadCpuSeconds() - start;
    *seconds = step * 0.02;
    return ends.ok < 2 ? -1 : cpu;
}

// Our call and spandsp's call by turns, so that whatever else the machine does meets both sides
// alike, kRuns calls on each side.
void likeForLike(benchmark::State &state, bool t38) {
    Runs &runs = likeRuns[t38 ? 1 : 0];
    for (auto _ : state) {
        Dir dir;
        std::string tiff;
        if (dir.path.empty() || !makeTiff(dir, &tiff) ||
            !run({peerPath(), "make-bff", dir.path + "/pages.bff", std::to_string(kPages), std::to_string(kRows)})) {
            state.SkipWithError("cannot make the documents (is build/tests/fax_peer built?)");
            return;
        }
        const std::string rx = dir.path + "/received.tif";
        // The first call of each side is not counted: it pays for what a process does once (the
        // pool's threads, the libraries' tables).
        for (int i = -1; i < kRuns; i++) {
            std::string failure;
            const double cpu = pairCall(dir.path, t38, &runs.oursSeconds, &failure);
            if (cpu < 0) {
                state.SkipWithError(failure.c_str());
                return;
            }
            const double peer = t38 ? spandspT38(tiff, rx, &runs.otherSeconds) : spandspG711(tiff, rx, &runs.otherSeconds);
            if (peer < 0) {
                state.SkipWithError("spandsp's call failed");
                return;
            }
            if (i < 0) continue;
            runs.ours.push_back(cpu);
            runs.other.push_back(peer);
        }
    }
}
void BM_LikeG711(benchmark::State &state) { likeForLike(state, false); }
void BM_LikeT38(benchmark::State &state) { likeForLike(state, true); }

// Each case runs once and takes its calls by turns itself: the repetitions of a case of calls
// that last minutes are those calls.
BENCHMARK(BM_LikeG711)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LikeT38)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RealG711)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RealT38)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    // The page workers' library lines ("encode page", "queue work") would time the console.
    tarvik::logLibCompatInit([](void *, const char *, va_list) { return 0; }, nullptr, 0);
    // An engine that ended before its call did must fail that call, not end the bench on a
    // write to its closed standard input.
    signal(SIGPIPE, SIG_IGN);
    BenchResults r = benchRun(argc, argv);
    // A case's runs as figures: absent with the case's error, or left out when it did not run.
    auto figure = [&](const std::string &name, const Runs &runs, bool ours, double scale) {
        const std::string error = r.error(name + "/iterations:1/repeats:1");
        if (!error.empty()) return Figure::absent(error);
        std::vector<double> v = ours ? runs.ours : runs.other;
        for (double &x : v) x *= scale;
        return Figure::samples(Kind::Time, std::move(v));
    };
    // One end of a call keeps a core busy for cpu / call time of its time: the calls a core carries.
    auto perCore = [&](const std::string &name, const Runs &runs, bool ours, double share) {
        Figure f = figure(name, runs, ours, share);
        if (!f.present) return f;
        const double seconds = ours ? runs.oursSeconds : runs.otherSeconds;
        std::vector<double> v;
        for (double cpu : f.repetitions()) v.push_back(cpu > 0 ? seconds / cpu : 0);
        return Figure::samples(Kind::Count, std::move(v), "calls");
    };

    BenchTable like("fax_call", "Tarvik: our two ends in one process, no sockets, no waits (half of their CPU)",
                    "spandsp 0.0.6: its two ends the same way (half of their CPU)");
    like.row("CPU of a 3-page call per end, G.711", figure("BM_LikeG711", likeRuns[0], true, 0.5),
             figure("BM_LikeG711", likeRuns[0], false, 0.5), {Goal::atMost(Figure::time(0.05)), Goal::ratioAtMost(1.0)});
    like.row("CPU of a 3-page call per end, T.38", figure("BM_LikeT38", likeRuns[1], true, 0.5),
             figure("BM_LikeT38", likeRuns[1], false, 0.5), {Goal::atMost(Figure::time(0.02)), Goal::ratioAtMost(1.0)});
    like.row("G.711 call ends a core carries (DSP and protocol only)", perCore("BM_LikeG711", likeRuns[0], true, 0.5),
             perCore("BM_LikeG711", likeRuns[0], false, 0.5));
    like.note("three A4 fine text pages (1728 x 2200), MH, no ECM, 14400 bit/s; " + std::to_string(kRuns) +
              " calls on each side, the two sides by turns, process CPU time; the goals are the issue's");
    like.print();

    BenchTable real("fax_call", "Tarvik engine process in a real-time call with spandsp's fax peer (CPU from start to exit)",
                    "the floor: a plain libuv loop sending and receiving the same datagrams on 20-ms ticks");
    real.floorRow("CPU of a 3-page call, G.711 RTP", figure("BM_RealG711", realRuns[0], true, 1),
                  figure("BM_RealG711", realRuns[0], false, 1), {Goal::ratioAtMost(1.3)});
    real.floorRow("CPU of a 3-page call, T.38", figure("BM_RealT38", realRuns[1], true, 1),
                  figure("BM_RealT38", realRuns[1], false, 1), {Goal::ratioAtMost(1.3)});
    real.floorRow("simultaneous G.711 calls per core (one end each)", perCore("BM_RealG711", realRuns[0], true, 1),
                  perCore("BM_RealG711", realRuns[0], false, 1));
    for (int line = 0; line < 2; line++) {
        const CallShape &c = realRuns[line].shape;
        if (!c.known || c.seconds <= 0) continue;
        char text[160];
        snprintf(text, sizeof text, "%s call: %.1f s, %.1f datagrams/s sent, %.1f/s received (the peer's count)",
                 line == 0 ? "G.711" : "T.38", c.seconds, static_cast<double>(c.toPeer) / c.seconds,
                 static_cast<double>(c.fromPeer) / c.seconds);
        real.note(text);
    }
    real.note(std::to_string(kRealTimeRuns) + " calls after an uncounted one, each with the floor running beside it "
              "at the last call's rates; process CPU time (rusage)");
    real.note("the issue's goals (<= 50 ms per end over G.711, <= 20 ms over T.38) are the like-for-like rows'; "
              "a real-time process spends more than that in its sockets and timers alone");
    return real.print();
}
