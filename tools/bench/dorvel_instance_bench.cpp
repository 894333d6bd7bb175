// Making a script instance with every script module (a new interpreter state, the
// modules, the standard libraries, dv and the script file) and reusing an idle state
// (globals, registry entry, number, "init" and "run"), each followed by its retirement.
// Arg(2) logs as the daemon does by default (the life-cycle lines are level 0); Arg(-1)
// silences the log to show the host's own share.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "scripting/dorvellua.h"
#include "scripting/registry.h"

namespace {

using namespace dorvel;

class Host {
public:
    Host() {
        char pattern[] = "/tmp/dorvel-bench-XXXXXX";
        dir_ = mkdtemp(pattern);
        char cwd[PATH_MAX];
        saved_ = getcwd(cwd, sizeof cwd);
        if (chdir(dir_.c_str()) != 0) abort();
        // "Close" ends with a negative result (state closed), "Pool" with a positive one.
        write("Close.lua", "function init(m) return 0 end\nfunction run(m) return -1 end\n");
        write("Pool.lua", "function init(m) return 0 end\nfunction run(m) return 1 end\n");
        dorvelLibEventBase = event_base_new();
    }
    ~Host() {
        stopLua();
        registryFreeAll();
        event_base_free(dorvelLibEventBase);
        dorvelLibEventBase = nullptr;
        debug(DORVEL_DEBUG_FREE, "\n");
        debugLevel = 2;
        if (chdir(saved_.c_str()) != 0) abort();
        std::filesystem::remove_all(dir_);
    }

private:
    static void write(const char *name, const char *text) {
        FILE *f = fopen(name, "w");
        fputs(text, f);
        fclose(f);
    }
    std::string dir_;
    std::string saved_;
};

void sendTo(const char *type, long i) {
    char to[64];
    snprintf(to, sizeof to, "%s:%ld", type, i);
    sendMessage("bench", "send", 0, "t:1", to, "INVITE", "", nullptr, 0, 0);
}

void createInstance(benchmark::State &state) {
    Host host;
    debugLevel = static_cast<int>(state.range(0));
    long i = 0;
    for (auto _ : state) sendTo("Close", ++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(createInstance)->Arg(2)->Arg(-1)->Unit(benchmark::kMicrosecond);

// A state goes back to its pool at most 101 times, so one in 102 iterations makes a
// new state: that share is part of what reuse costs a running daemon.
void reuseInstance(benchmark::State &state) {
    Host host;
    debugLevel = static_cast<int>(state.range(0));
    long i = 0;
    sendTo("Pool", ++i);
    for (auto _ : state) sendTo("Pool", ++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(reuseInstance)->Arg(2)->Arg(-1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
