// The CPU of a whole fax call per end: our engine sending three pages (fine, MH, no ECM at
// 14400 bit/s) to spandsp's fax machine (the fax peer of the tests) over G.711 RTP and over
// T.38 on loopback, in real time, measured as the engine process's CPU from its start to its
// exit; beside spandsp's own two ends of the same call run back to back in this process (as
// fast as they go), half of their CPU.
#include <benchmark/benchmark.h>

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
#include <unistd.h>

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
constexpr int kRows = 600;  // fine rows of each text page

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
    std::string readLine() {
        for (;;) {
            const size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line(buf.data(), nl);
                buf.erase(0, nl + 1);
                return line;
            }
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

// Our engine sends; the peer receives in real time.
void ours(benchmark::State &state, bool t38) {
    for (auto _ : state) {
        Dir dir;
        const std::string bff = dir.path + "/pages.bff";
        if (dir.path.empty() || !run({peerPath(), "make-bff", bff, std::to_string(kPages), std::to_string(kRows)})) {
            state.SkipWithError("cannot make the document (is build/tests/fax_peer built?)");
            return;
        }
        const int peerPort = freePort();
        Child engine;
        if (!engine.start({enginePath(), "stdio", "0", "BENCH"}, dir.path) ||
            engine.readLine().find("100 idle") == std::string::npos) {
            state.SkipWithError("cannot start the engine");
            return;
        }
        const double began = monotonic();
        const int localPort = openLine(&engine, t38, peerPort);
        if (localPort < 0) {
            engine.finish();
            state.SkipWithError("the channel did not open");
            return;
        }
        Child peer;
        peer.start({peerPath(), t38 ? "t38" : "rtp", std::to_string(peerPort), std::to_string(localPort), "--no-ecm",
                    "--rx-tiff", dir.path + "/received.tif", "--seconds", "150"},
                   dir.path);
        if (peer.readLine() != "ready") {
            engine.finish();
            state.SkipWithError("the peer did not start");
            return;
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
        kill(peer.pid, SIGINT);
        peer.finish();
        if (!ok) {
            state.SkipWithError("the call failed");
            return;
        }
        state.counters["cpu_s"] = cpu;
        state.counters["seconds"] = monotonic() - began;
    }
}
void BM_OursG711(benchmark::State &state) { ours(state, false); }
void BM_OursT38(benchmark::State &state) { ours(state, true); }

// What the engine with the same channel costs without a job, its start and end left out: CPU
// seconds per second. The channel sends to a socket that takes the packets in, as in the call.
constexpr int kIdleSeconds = 10;
double idleRun(bool t38, int seconds) {
    Dir dir;
    Child engine;
    const int port = freePort();
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        !engine.start({enginePath(), "stdio", "0", "BENCH"}, dir.path) ||
        engine.readLine().find("100 idle") == std::string::npos || openLine(&engine, t38, port) < 0) {
        if (sink >= 0) close(sink);
        return -1;
    }
    sleep(static_cast<unsigned>(seconds));
    engine.send("{\"command\":\"exit\",\"exitCode\":0}\n");
    const double cpu = engine.finish();
    close(sink);
    return cpu;
}
void idle(benchmark::State &state, bool t38) {
    for (auto _ : state) {
        const double base = idleRun(t38, 0);
        const double cpu = idleRun(t38, kIdleSeconds);
        if (base < 0 || cpu < 0) {
            state.SkipWithError("cannot start the engine with its channel");
            return;
        }
        state.counters["cpu_per_s"] = (cpu - base) / kIdleSeconds;
    }
}
void BM_IdleG711(benchmark::State &state) { idle(state, false); }
void BM_IdleT38(benchmark::State &state) { idle(state, true); }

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

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool makeTiff(const Dir &dir, std::string *tiff) {
    *tiff = dir.path + "/pages.tif";
    return !dir.path.empty() && run({peerPath(), "make-tiff", *tiff, std::to_string(kPages), std::to_string(kRows)});
}

void BM_SpandspG711(benchmark::State &state) {
    for (auto _ : state) {
        Dir dir;
        std::string tiff;
        if (!makeTiff(dir, &tiff)) {
            state.SkipWithError("cannot make the document");
            return;
        }
        const std::string rx = dir.path + "/received.tif";
        Ends ends;
        const double start = threadCpu();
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
        const double cpu = threadCpu() - start;
        if (ends.ok < 2) {
            state.SkipWithError("spandsp's call failed");
            return;
        }
        state.counters["cpu_s"] = cpu / 2;
        state.counters["seconds"] = step * 0.02;  // the call's own time
    }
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

void BM_SpandspT38(benchmark::State &state) {
    for (auto _ : state) {
        Dir dir;
        std::string tiff;
        if (!makeTiff(dir, &tiff)) {
            state.SkipWithError("cannot make the document");
            return;
        }
        const std::string rx = dir.path + "/received.tif";
        Ends ends;
        std::deque<std::vector<uint8_t>> aToB, bToA;
        T38End a, b;
        a.toPeer = &aToB;
        b.toPeer = &bToA;
        const double start = threadCpu();
        a.terminal = t38_terminal_init(nullptr, 1, queueIfp, &a);
        b.terminal = t38_terminal_init(nullptr, 0, queueIfp, &b);
        setUp(t38_terminal_get_t30_state(a.terminal), &ends, tiff.c_str(), nullptr);
        setUp(t38_terminal_get_t30_state(b.terminal), &ends, nullptr, rx.c_str());
        for (int step = 0; step < 50 * 300 && ends.done < 2; step++) {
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
        const double cpu = threadCpu() - start;
        if (ends.ok < 2) {
            state.SkipWithError("spandsp's call failed");
            return;
        }
        state.counters["cpu_s"] = cpu / 2;
    }
}

BENCHMARK(BM_OursG711)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OursT38)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleG711)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleT38)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SpandspG711)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SpandspT38)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("fax_call", "Tarvik (engine process)", "spandsp 0.0.6 (half of both ends)");
    t.row("CPU of a 3-page call per end, G.711 RTP", r.counter("BM_OursG711/iterations:1", "cpu_s", Kind::Time),
          r.counter("BM_SpandspG711/iterations:1", "cpu_s", Kind::Time), {Goal::atMost(Figure::time(0.05))});
    t.row("CPU of a 3-page call per end, T.38", r.counter("BM_OursT38/iterations:1", "cpu_s", Kind::Time),
          r.counter("BM_SpandspT38/iterations:1", "cpu_s", Kind::Time), {Goal::atMost(Figure::time(0.02))});
    // One end of a call keeps a core busy for cpu / call time of its time.
    auto perCore = [&](const std::string &name) {
        Figure cpu = r.counter(name, "cpu_s", Kind::Time);
        Figure seconds = r.counter(name, "seconds", Kind::Count);
        if (!cpu.present || !seconds.present || cpu.value <= 0) return cpu.present ? seconds : cpu;
        return Figure::count(seconds.value / cpu.value, "calls");
    };
    t.row("simultaneous G.711 calls per core (one end each)", perCore("BM_OursG711/iterations:1"),
          perCore("BM_SpandspG711/iterations:1"));
    // The channel's own packet loop runs whether a job runs or not; what is left is the job.
    for (const char *line : {"G711", "T38"}) {
        const std::string call = std::string("BM_Ours") + line + "/iterations:1";
        Figure cpu = r.counter(call, "cpu_s", Kind::Time);
        Figure seconds = r.counter(call, "seconds", Kind::Count);
        Figure idle = r.counter(std::string("BM_Idle") + line + "/iterations:1", "cpu_per_s", Kind::Time);
        Figure job = Figure::absent("no idle figure");
        if (cpu.present && seconds.present && idle.present) job = Figure::time(cpu.value - idle.value * seconds.value);
        t.row(std::string("  of which not the idle channel's, ") + (line[0] == 'G' ? "G.711 RTP" : "T.38"), job,
              Figure::none());
    }
    return t.print();
}
