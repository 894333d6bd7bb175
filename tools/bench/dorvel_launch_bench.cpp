// The launcher beside a plain fork + exec + waitpid loop: "run /bin/true" from command
// to its "101" (the goal is at least 70% of the plain loop's rate), and lines per second
// from one child into a script with a small heap (goal: 100,000 lines/s).
// Arg(2) logs as the daemon does by default; Arg(-1) silences the log. Rates are per
// wall-clock second: the children's work is part of what is measured.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <sys/wait.h>
#include <unistd.h>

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

// runChild sends one command and runs the loop until the child has been reported.
void runChild(const char *requester, const char *command) {
    sendMessage("bench", "run", 0, requester, "launch:0", command, "", nullptr, 0, 0);
    while (launchCount() > 0) event_base_loop(dorvelLibEventBase, EVLOOP_ONCE);
}

void plainForkExecWait(benchmark::State &state) {
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execv(argv[0], argv);
            _exit(255);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(plainForkExecWait)->UseRealTime()->Unit(benchmark::kMicrosecond);

void launchRunTrue(benchmark::State &state) {
    BenchHost host(static_cast<int>(state.range(0)), kScripts);
    for (auto _ : state) runChild("echo>>:/dev/null", "run /bin/true");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(launchRunTrue)->Arg(2)->Arg(-1)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kLines = 20000;

void launchLinesIntoScript(benchmark::State &state) {
    BenchHost host(static_cast<int>(state.range(0)), kScripts);
    std::string command =
        "run /bin/sh -c 'yes 0123456789abcdef | head -n " + std::to_string(kLines) + "'";
    for (auto _ : state) runChild("Sink:1", command.c_str());
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(launchLinesIntoScript)->Arg(2)->Arg(-1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("dorvel_launch", "the launcher (per wall-clock second)", "a plain fork + exec + waitpid loop");
    Figure plain = r.perSecond("plainForkExecWait/real_time");
    t.row("\"run /bin/true\" to its 101, log level 2", r.perSecond("launchRunTrue/2/real_time"), plain,
          {Goal::ratioAtLeast(0.70)});
    t.row("\"run /bin/true\" to its 101, log silenced", r.perSecond("launchRunTrue/-1/real_time"), plain,
          {Goal::ratioAtLeast(0.70)});
    Figure lines2 = r.perSecond("launchLinesIntoScript/2/real_time");
    Figure lines1 = r.perSecond("launchLinesIntoScript/-1/real_time");
    for (Figure *f : {&lines2, &lines1})
        if (f->present) f->value *= kLines;
    t.row("lines from a child into a script, log level 2", lines2, Figure::none(),
          {Goal::atLeast(Figure::rate(100000))});
    t.row("lines from a child into a script, log silenced", lines1, Figure::none(),
          {Goal::atLeast(Figure::rate(100000))});
    return t.print();
}
