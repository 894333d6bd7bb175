// Channel costs: open/close pairs per second through the real control protocol (the engine over
// stdio), and the CPU that 1,000 loop channels ticking at 20 ms take on the one loop thread,
// with the p99 lateness of their ticks.
#include <benchmark/benchmark.h>

#include "tools/bench/bench_table.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/channel.h"
#include "engine/dispatch.h"
#include "engine/timers.h"
#include "tarvik/parts.h"

// Handed to posix_spawn so that the engine inherits this process's environment.
extern char **environ;

namespace {

// TARVIK_BIN wins over the location worked out from this executable; the relative path is used
// only when /proc/self/exe cannot be read.
std::string enginePath() {
    if (const char *p = getenv("TARVIK_BIN")) return p;
    char self[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is kept back for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "build/Tarvik";
    self[n] = '\0';
    // <build>/bench/channels -> <build>/Tarvik
    for (int cut = 0; cut < 2; cut++)
        if (char *slash = strrchr(self, '/')) *slash = '\0';
    return std::string(self) + "/Tarvik";
}

// One engine over pipes; reads whole lines.
struct Engine {
    pid_t pid = -1;
    // Both are this process's ends, named from the engine's side: in is written to reach its
    // standard input, out is read to get its standard output.
    int in = -1, out = -1;
    // Bytes read past the last returned line; a read may bring several lines or part of one, and
    // the rest waits here for the next readLine.
    std::string buf;

    // True only once the engine has been spawned and its first output line contains "100 idle", so
    // requests are not sent before that greeting.
    bool start(const std::string &cwd) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::string path = enginePath();
        char *argv[] = {path.data(), const_cast<char *>("stdio"), const_cast<char *>("0"),
                        const_cast<char *>("BENCH"), nullptr};
        int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // The engine holds its own copies of these two ends. If this process kept fromChild[1]
        // open, readLine would never see end of file after the engine exits.
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        return rc == 0 && readLine().find("100 idle") != std::string::npos;
    }
    // Returns the next line without its newline, blocking until one is complete. End of file and a
    // read error both give an empty string, the same as an empty line would.
    std::string readLine() {
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line(buf.data(), nl);
                buf.erase(0, nl + 1);
                return line;
            }
            char chunk[65536];
            ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf.append(chunk, static_cast<size_t>(n));
        }
    }
    // A pipe write may accept only part of the text, so the loop continues from off; a failed
    // write drops the rest without telling the caller.
    void send(const std::string &text) {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(in, text.data() + off, text.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // cpuSeconds: the CPU time the engine's threads have used so far (the scheduler's
    // nanosecond count of each, not the clock ticks of /proc/PID/stat).
    double cpuSeconds() const {
        double total = 0;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto &task : std::filesystem::directory_iterator(tasks)) {
            FILE *f = fopen((task.path() / "schedstat").c_str(), "r");
            // A thread can end between the directory listing and this open; it is then left out of
            // the sum.
            if (f == nullptr) continue;
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1) total += 1e-9 * static_cast<double>(ns);
            fclose(f);
        }
        return total;
    }
    void stop() {
        send("{\"command\":\"exit\",\"exitCode\":0}\n");
        close(in);
        int status;
        waitpid(pid, &status, 0);
        close(out);
    }
};

// The loop's own timing is not the reported figure: the pairs/s counter divides the pairs by the
// engine's CPU time. For example, 10 iterations of 200 pairs costing 0.25 s of CPU give 8,000.
void BM_OpenClosePairs(benchmark::State &state) {
    char tmpl[] = "/tmp/tarvik-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    Engine e;
    if (!e.start(dir)) {
        state.SkipWithError("cannot start the engine");
        return;
    }
    // A pair of requests is 152 bytes, so a batch is 30,400, which fits Linux's default 64 KiB
    // pipe. That lets send finish before any reply is read; a much larger batch could leave both
    // processes blocked on full pipes.
    const int batch = 200;
    std::string requests;
    for (int i = 0; i < batch; i++)
        requests += "{\"command\":\"channelOpen\",\"channelName\":\"b\",\"mediaDriver\":\"g.711-loop\",\"timing\":"
                    "\"master\"}\n{\"command\":\"channelClose\",\"channelName\":\"b\",\"timing\":\"master\"}\n";
    // One batch first: the engine's first channels make what later ones reuse.
    e.send(requests);
    // Reads one line per command, two per pair, so that no reply is left over for the next batch.
    for (int i = 0; i < 2 * batch; i++) e.readLine();
    // Taken after the first batch, so start-up and first-use costs stay out of the difference.
    const double cpu0 = e.cpuSeconds();
    for (auto _ : state) {
        e.send(requests);
        for (int i = 0; i < 2 * batch; i++) e.readLine();
    }
    // Must be read before stop, because the /proc entries go away once the engine is reaped.
    const double cpu = e.cpuSeconds() - cpu0;
    state.counters["pairs/s"] = cpu > 0 ? static_cast<double>(state.iterations()) * batch / cpu : 0;
    e.stop();
    std::system(("rm -rf " + dir).c_str());
}

// Global because the tick observer is a plain function with no context argument; cleared at the
// start of each iteration.
std::vector<int64_t> lateness;

void recordLate(tarvik::TkChannel *, int64_t lateUs) { lateness.push_back(lateUs); }

// User plus system time of the whole process, all threads included, in microseconds.
int64_t cpuUs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

void BM_ThousandLoopChannels(benchmark::State &state) {
    using namespace tarvik;
    char tmpl[] = "/tmp/tarvik-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.c_str()) != 0) return;
    tkSetMediaDrivers(tarvikMediaDrivers());
    tkInit(nullptr, "bench", 0, "BENCH", nullptr, nullptr, nullptr);
    MediaSettings s{};
    s.msPerPkt = 20;
    s.g711PreferAlaw = 1;
    const int channels = static_cast<int>(state.range(0));
    for (int i = 0; i < channels; i++) {
        char name[16];
        snprintf(name, sizeof name, "c%d", i);
        tkCreateChannel(name, "IN IP4 127.0.0.1", 0, 65535, "g.711-loop", TK_TIMING_MASTER, &s);
    }
    tkSetTickObserver(recordLate);
    double cpuShare = 0;
    for (auto _ : state) {
        lateness.clear();
        uv_timer_t stop;
        uv_timer_init(uv_default_loop(), &stop);
        // Fires once after 3,000 ms. uv_stop makes uv_run return even though other handles are
        // still active on the loop.
        uv_timer_start(&stop, [](uv_timer_t *t) { uv_stop(t->loop); }, 3000, 0);
        int64_t cpu0 = cpuUs(), wall0 = static_cast<int64_t>(uv_hrtime() / 1000);
        uv_run(uv_default_loop(), UV_RUN_DEFAULT);
        int64_t cpu = cpuUs() - cpu0, wall = static_cast<int64_t>(uv_hrtime() / 1000) - wall0;
        uv_close(reinterpret_cast<uv_handle_t *>(&stop), nullptr);
        // libuv finishes a close on a later loop pass, and stop lives on the stack, so this pass
        // must run before the variable goes out of scope.
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        // 600,000 us of CPU over 3,000,000 us of wall time gives 20.
        cpuShare = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
    }
    tkSetTickObserver(nullptr);
    std::sort(lateness.begin(), lateness.end());
    state.counters["cpu_%"] = cpuShare;
    state.counters["ticks"] = static_cast<double>(lateness.size());
    // With 150,000 sorted ticks (1,000 channels, 50 a second, 3 s) this picks index 148,500. The
    // index stays below the size for any non-empty vector.
    state.counters["p99_late_us"] =
        lateness.empty() ? 0 : static_cast<double>(lateness[lateness.size() * 99 / 100]);
    tkDestroyAllChannels(nullptr, nullptr, nullptr);
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    if (chdir(cwd) != 0) return;
    std::system(("rm -rf " + dir).c_str());
}

// The engine's CPU time is what the pairs cost: the case runs on wall-clock time, as this
// thread mostly waits for the engine's answers.
BENCHMARK(BM_OpenClosePairs)->UseRealTime()->Unit(benchmark::kMillisecond);
// One iteration already lasts 3 s; fixing the count also adds "/iterations:1" to the case name,
// which main looks up.
BENCHMARK(BM_ThousandLoopChannels)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("channels", "loop channels of the engine", "");
    t.row("channelOpen + channelClose pairs over stdio", r.counter("BM_OpenClosePairs/real_time", "pairs/s", Kind::Rate),
          Figure::none(), {Goal::atLeast(Figure::rate(5000))});
    // Must match the library's generated name exactly; otherwise the figures are absent as not run
    // and print drops the rows.
    const std::string thousand = "BM_ThousandLoopChannels/1000/iterations:1";
    t.row("CPU of 1,000 channels ticking at 20 ms", r.counter(thousand, "cpu_%", Kind::Percent), Figure::none(),
          {Goal::atMost(Figure::percent(25))});
    Figure late = r.counter(thousand, "p99_late_us", Kind::Time);
    // The counter is in microseconds while a Time figure is in seconds: 1,500 becomes 0.0015 and
    // prints as 1.50 ms.
    if (late.present) late.value /= 1e6;
    t.row("p99 tick lateness of those channels", late, Figure::none());
    t.note("pairs: per second of the engine process's CPU time");
    t.note("CPU: share of one core over 3 s of the loop thread; all channels open in one millisecond and tick in phase");
    return t.print();
}
