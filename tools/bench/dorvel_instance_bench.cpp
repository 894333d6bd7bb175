// Making a script instance with every script module (a new interpreter state, the
// modules, the standard libraries, dv and the script file) and reusing an idle state
// (globals, registry entry, number, "init" and "run"), each followed by its retirement.
// Arg(2) logs as the daemon does by default (the life-cycle lines are level 0); Arg(-1)
// silences the log to show the host's own share.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "daemon/bus.h"
#include "tools/bench/bench_table.h"
#include "tools/bench/dorvel_bench_support.h"

namespace {

using namespace dorvel;
using bench::BenchHost;

// "Close" ends with a negative result (state closed), "Pool" with a positive one.
const std::vector<BenchHost::Script> kScripts = {
    {"Close.lua", "function init(m) return 0 end\nfunction run(m) return -1 end\n"},
    {"Pool.lua", "function init(m) return 0 end\nfunction run(m) return 1 end\n"},
};

// The log lines go out as a busy daemon's do: lines that follow a write closely are held, so
// the queue is written when it is full.
void sendTo(const char *type, long i) {
    char to[64];
    snprintf(to, sizeof to, "%s:%ld", type, i);
    sendMessage("bench", "send", 0, "t:1", to, "INVITE", "", nullptr, 0, 0);
}

void createInstance(benchmark::State &state) {
    BenchHost host(static_cast<int>(state.range(0)), kScripts);
    long i = 0;
    for (auto _ : state) sendTo("Close", ++i);
    debugFlush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(createInstance)->Arg(2)->Arg(-1)->Unit(benchmark::kMicrosecond);

// A state goes back to its pool at most 101 times, so one in 102 iterations makes a
// new state: that share is part of what reuse costs a running daemon.
void reuseInstance(benchmark::State &state) {
    BenchHost host(static_cast<int>(state.range(0)), kScripts);
    long i = 0;
    sendTo("Pool", ++i);
    for (auto _ : state) sendTo("Pool", ++i);
    debugFlush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(reuseInstance)->Arg(2)->Arg(-1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("dorvel_instance", "script instances, each with its retirement (time per instance)", "");
    t.row("create with every module, log level 2", r.time("createInstance/2"), Figure::none(),
          {Goal::atMost(Figure::time(60e-6))});
    t.row("create with every module, log silenced", r.time("createInstance/-1"), Figure::none(),
          {Goal::atMost(Figure::time(60e-6))});
    t.row("reuse an idle state, log level 2", r.time("reuseInstance/2"), Figure::none(),
          {Goal::atMost(Figure::time(8e-6))});
    t.row("reuse an idle state, log silenced", r.time("reuseInstance/-1"), Figure::none(),
          {Goal::atMost(Figure::time(8e-6))});
    t.note("reuse: one in 102 instances makes a new state, as in a running daemon");
    t.note("log level 2: the lines go out as a busy daemon's do, held while they follow a write closely, so the "
           "queue is written when full");
    return t.print();
}
