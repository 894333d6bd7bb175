// The launcher beside two independent launchers doing the same work: "run /bin/true" from
// command to its "101" (the goal is at least 70% of a peer's rate), and lines per second from
// one child into a script with a small heap (goal: 100,000 lines/s).
//
// Every side starts /bin/true with its three standard streams on pipes and the signal handlers
// reset, reads its output to the end and reaps it. The peers: glibc's posix_spawnp (a vfork-like
// clone, as ours) with a poll loop, and libuv's uv_spawn on its own loop, as their users run
// them. Ours does more on top: it parses the command line, posts both replies on the bus and
// logs. Arg(2) logs as the daemon does by default; Arg(-1) silences the log.
//
// A launch costs CPU in the launcher and in the child before its exec (a fork copies the
// parent's page tables, a vfork does not), so a launch's figure is the CPU time of the process
// and its reaped children together; /bin/true's own run is in every side's figure alike.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <string>

#include "daemon/bus.h"
#include "daemon/launch.h"
#include "tools/bench/bench_table.h"
#include "tools/bench/dorvel_bench_support.h"

namespace {

using namespace dorvel;
using bench::BenchHost;

const std::vector<BenchHost::Script> kScripts = {
    {"Sink.lua", "local n = 0\nfunction init(m) return 0 end\n"
                 "function run(m) n = n + 1 return 0 end\n"},
};

// The CPU time of this process and of its children reaped so far, in seconds.
double cpuWithChildren() {
    double s = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        s += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    }
    return s;
}

// The CPU time of this process alone, in seconds.
double cpuOwn() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The loop of a case, with the CPU time per launch as its counters: "cpu" of the process and
// its children, "own" of the launching process alone. The cases run on wall-clock time (most
// of a launch's CPU time is the child's, which the thread's clock does not see), so that
// --benchmark_min_time means what it says.
template <typename F>
void launches(benchmark::State &state, F launch) {
    const double start = cpuWithChildren(), own = cpuOwn();
    for (auto _ : state) launch();
    state.counters["cpu"] = benchmark::Counter(cpuWithChildren() - start, benchmark::Counter::kAvgIterations);
    state.counters["own"] = benchmark::Counter(cpuOwn() - own, benchmark::Counter::kAvgIterations);
}

// runChild sends one command and runs the loop until the child has been reported.
void runChild(const char *requester, const char *command) {
    sendMessage("bench", "run", 0, requester, "launch:0", command, "", nullptr, 0, 0);
    while (launchCount() > 0) event_base_loop(dorvelLibEventBase, EVLOOP_ONCE);
}

void launchRunTrue(benchmark::State &state) {
    BenchHost host(static_cast<int>(state.range(0)), kScripts);
    launches(state, [] { runChild("echo>>:/dev/null", "run /bin/true"); });
}
BENCHMARK(launchRunTrue)->Arg(2)->Arg(-1)->UseRealTime()->Unit(benchmark::kMicrosecond);

char *const kTrueArgv[] = {const_cast<char *>("/bin/true"), nullptr};

// posixSpawn: three pipes, the child's ends on 0..2, every signal to its default and none
// blocked, both output pipes read to their end, the child reaped.
void posixSpawnOnce() {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawnp(&pid, kTrueArgv[0], &actions, &attr, kTrueArgv, environ) != 0) abort();
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (pollfd &p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            char b[4096];
            if (read(p.fd, b, sizeof b) <= 0) {
                close(p.fd);
                p.fd = -1;
                open--;
            }
        }
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
}

void posixSpawn(benchmark::State &state) { launches(state, posixSpawnOnce); }
BENCHMARK(posixSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

// libuv: the process and its three pipes are handles on the loop; the loop runs until the
// exit callback and both reads at their end have closed them all.
struct UvChild {
    uv_process_t process;
    uv_pipe_t    pipes[3];
};

void uvClosed(uv_handle_t *) {}

void uvAlloc(uv_handle_t *, size_t, uv_buf_t *buf) {
    static char b[4096];
    *buf = uv_buf_init(b, sizeof b);
}

void uvRead(uv_stream_t *stream, ssize_t n, const uv_buf_t *) {
    if (n < 0) uv_close(reinterpret_cast<uv_handle_t *>(stream), uvClosed);
}

void uvExited(uv_process_t *process, int64_t, int) { uv_close(reinterpret_cast<uv_handle_t *>(process), uvClosed); }

void uvSpawnOnce(uv_loop_t *loop) {
    UvChild c{};
    uv_stdio_container_t stdio[3];
    for (int i = 0; i < 3; i++) {
        uv_pipe_init(loop, &c.pipes[i], 0);
        stdio[i].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | (i == 0 ? UV_READABLE_PIPE : UV_WRITABLE_PIPE));
        stdio[i].data.stream = reinterpret_cast<uv_stream_t *>(&c.pipes[i]);
    }
    uv_process_options_t options{};
    options.exit_cb = uvExited;
    options.file = kTrueArgv[0];
    char *args[] = {kTrueArgv[0], nullptr};
    options.args = args;
    options.stdio_count = 3;
    options.stdio = stdio;
    if (uv_spawn(loop, &c.process, &options) != 0) abort();
    uv_close(reinterpret_cast<uv_handle_t *>(&c.pipes[0]), uvClosed);
    for (int i = 1; i < 3; i++) uv_read_start(reinterpret_cast<uv_stream_t *>(&c.pipes[i]), uvAlloc, uvRead);
    uv_run(loop, UV_RUN_DEFAULT);
}

void uvSpawn(benchmark::State &state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    launches(state, [&] { uvSpawnOnce(&loop); });
    uv_loop_close(&loop);
}
BENCHMARK(uvSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kLines = 20000;

// The daemon's own CPU time per line: the shell and its pipeline work in other processes.
void launchLinesIntoScript(benchmark::State &state) {
    BenchHost host(static_cast<int>(state.range(0)), kScripts);
    std::string command =
        "run /bin/sh -c 'yes 0123456789abcdef | head -n " + std::to_string(kLines) + "'";
    for (auto _ : state) runChild("Sink:1", command.c_str());
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(launchLinesIntoScript)->Arg(2)->Arg(-1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// perSecond: the rate of a figure in seconds per item, repetition by repetition.
benchtable::Figure perSecond(const benchtable::Figure &seconds, double items = 1) {
    if (!seconds.present) return seconds;
    std::vector<double> rates;
    for (double s : seconds.repetitions()) rates.push_back(s > 0 ? items / s : 0);
    return benchtable::Figure::samples(benchtable::Kind::Rate, rates);
}

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("dorvel_launch", "the launcher (per CPU second)", "glibc posix_spawnp and libuv 1.44 uv_spawn");
    auto launchRate = [&](const std::string &name, const char *key = "cpu") {
        return perSecond(r.counter(name + "/real_time", key, Kind::Time));
    };
    const Figure spawn = launchRate("posixSpawn"), uv = launchRate("uvSpawn");
    for (const char *level : {"2", "-1"}) {
        const std::string words = std::string("\"run /bin/true\" to its 101, log ") + (level[0] == '2' ? "level 2" : "silenced");
        const Figure ours = launchRate(std::string("launchRunTrue/") + level);
        t.row(words + ", posix_spawnp as peer", ours, spawn, {Goal::ratioAtLeast(0.70)});
        t.row(words + ", uv_spawn as peer", ours, uv, {Goal::ratioAtLeast(0.70)});
    }
    // Both clone the process as vfork does, so the child's steps before its exec are the
    // child's in both: the launching process's own share compares alike.
    t.row("  the launching process's own CPU, log level 2", launchRate("launchRunTrue/2", "own"),
          launchRate("posixSpawn", "own"));
    t.row("lines from a child into a script, log level 2",
          perSecond(r.time("launchLinesIntoScript/2/process_time"), kLines), Figure::none(),
          {Goal::atLeast(Figure::rate(100000))});
    t.row("lines from a child into a script, log silenced",
          perSecond(r.time("launchLinesIntoScript/-1/process_time"), kLines), Figure::none(),
          {Goal::atLeast(Figure::rate(100000))});
    t.note("launches: CPU time of the process and its children together (each child's exec of /bin/true included);");
    t.note("lines: the daemon's own CPU time (the shell's pipeline runs in other processes)");
    return t.print();
}
