// Bus messages into a script instance's "run", by the size of what the instance holds. The
// daemon's path adds the bus, the instance lookup, the protected table building and the
// collector's share of each call; the floor is a bare lua_pcall of the same message table in a
// state made the same way (our heap, the same collector pace) holding the same data. The
// collector's work should follow what a message allocates, not what the instance holds: a
// message into an instance of about 4 MB may cost at most twice one into a small instance, with
// the heap's peak within 1.5 times its live size. A "run" that only reads its table's fields is
// handed the same table again, so its messages allocate nothing; one that passes its table on
// gets a fresh table with every message, whose garbage the collector then follows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "daemon/bus.h"
#include "scripting/dorvellua.h"
#include "scripting/lua_heap.h"
#include "scripting/luaload.h"
#include "tests/scripting/support/heap_peak.h"
#include "tools/bench/bench_table.h"
#include "tools/bench/dorvel_bench_support.h"

namespace {

using namespace dorvel;

const char *const kHeapKb[] = {"0", "64", "512", "4096"};

// A script whose top level keeps about heapKb kilobytes of 40-character strings alive
// (a table of strings: for the collector, about 1.6 times that). Its "run" only reads the
// message table, or passes it on to a function (which keeps the last one).
std::string benchScript(int heapKb, bool passesTable = false) {
    return "heap = {}\n"
           "for i = 1, " + std::to_string(heapKb * 1024 / 64) + " do heap[i] = string.rep('x', 40) .. i end\n"
           "function init(m) return 0 end\n" +
           (passesTable ? "function keep(m) last = m end\n"
                          "function run(m) keep(m) count = (count or 0) + 1 return 0 end\n"
                        : "function run(m) count = (count or 0) + 1 return 0 end\n");
}

void send(const char *to) { sendMessage("bench", "send", 0, "t:1", to, "INVITE", "", nullptr, 0, 0); }

void busToScript(benchmark::State &state) {
    bench::BenchHost host(2, {{"Bench.lua", benchScript(static_cast<int>(state.range(0)), state.range(1) != 0)}});
    send("Bench:1");  // creates the instance
    if (luaFindContext("Bench:1") == nullptr) {
        state.SkipWithError("instance not created");
        return;
    }
    for (auto _ : state) send("Bench:1");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(busToScript)->ArgsProduct({{0, 64, 512, 4096}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The heap's peak over a long run of messages (enough for several collector cycles), counted at
// every allocation, against its live size after a full collection at the end, with a "run" that
// passes its table on (one that only reads it leaves no garbage). Bytes, not time: one run.
void heapPeak(benchmark::State &state) {
    const int heapKb = static_cast<int>(state.range(0));
    bench::BenchHost host(2, {{"Bench.lua", benchScript(heapKb, true)}});
    send("Bench:1");
    LuaContext *ctx = luaFindContext("Bench:1");
    if (ctx == nullptr) {
        state.SkipWithError("instance not created");
        return;
    }
    lua_State *L = ctx->state;
    const int messages = 20000 + 40 * heapKb;
    double peak = 0;
    for (auto _ : state) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        testing::HeapPeak counter(L);
        for (int i = 0; i < messages; ++i) send("Bench:1");
        peak = static_cast<double>(counter.peak());
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    const double live = lua_gc(L, LUA_GCCOUNT, 0) * 1024.0 + lua_gc(L, LUA_GCCOUNTB, 0);
    state.counters["peakOverLive"] = peak / live;
    state.counters["liveBytes"] = live;
}
constexpr const char *kOneRun = "/iterations:1/repeats:1";  // how the library names these cases
BENCHMARK(heapPeak)->Arg(0)->Arg(64)->Arg(512)->Arg(4096)->Iterations(1)->Repetitions(1);

// The floor: the same table handed to the same function with lua_pcall, no bus, in a state on
// our heap with our collector's pace and the standard libraries (the daemon's states open its
// script modules too).
void bareLuaCall(benchmark::State &state) {
    lua_State *L = luaNewHeapState();
    if (L == nullptr) {
        state.SkipWithError("no state");
        return;
    }
    luaTuneGarbage(L);
    luaL_openlibs(L);
    std::string script = benchScript(static_cast<int>(state.range(0)));
    if (luaL_dostring(L, script.c_str()) != 0) {
        state.SkipWithError("script failed");
        luaCloseHeapState(L);
        return;
    }
    for (auto _ : state) {
        lua_getglobal(L, "run");
        lua_createtable(L, 0, 6);
        lua_pushstring(L, "t:1");    lua_setfield(L, -2, "from");
        lua_pushstring(L, "Bench:1"); lua_setfield(L, -2, "to");
        lua_pushstring(L, "INVITE"); lua_setfield(L, -2, "data");
        lua_pushstring(L, "");       lua_setfield(L, -2, "info");
        lua_pushstring(L, "0");      lua_setfield(L, -2, "delay");
        lua_pushstring(L, "1");      lua_setfield(L, -2, "instance");
        if (lua_pcall(L, 1, 1, 0) != 0) abort();
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations());
    luaCloseHeapState(L);
}
BENCHMARK(bareLuaCall)->Arg(0)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("dorvel_bus", "bus messages into a script's run (messages per second of CPU time)",
                 "a bare lua_pcall of the same table in a state of the same size (a floor)");
    struct Handler {
        const char *suffix, *what;
    };
    for (Handler h : {Handler{"/0", ""}, Handler{"/1", ", run passes its table on"}}) {
        const std::string small = std::string("busToScript/0") + h.suffix;
        for (const char *kb : kHeapKb) {
            const std::string ours = std::string("busToScript/") + kb + h.suffix;
            std::vector<Goal> goals;
            if (ours == small) goals.push_back(Goal::atLeast(Figure::rate(150000)));
            t.floorRow(std::string("script heap about ") + kb + " KB" + h.what, r.perSecond(ours),
                       r.perSecond(std::string("bareLuaCall/") + kb), goals);
        }
        // Our cost at about 4 MB over our cost at about 0 KB, repetition by repetition.
        const Figure big = r.time(std::string("busToScript/4096") + h.suffix), base = r.time(small);
        Figure slowdown = Figure::absent(big.present ? base.text : big.text);
        if (big.present && base.present) {
            std::vector<double> a = big.repetitions(), b = base.repetitions(), q;
            for (size_t i = 0; i < a.size() && i < b.size(); i++) q.push_back(a[i] / b[i]);
            slowdown = Figure::samples(Kind::Count, q, "x");
        }
        t.row(std::string("a message at about 4096 KB over one at 0 KB") + h.what, slowdown, Figure::none(),
              {Goal::atMost(Figure::count(2, "x"))});
    }
    for (const char *kb : kHeapKb) {
        const std::string name = std::string("heapPeak/") + kb + kOneRun;
        t.row(std::string("heap peak at about ") + kb + " KB, over its live size",
              r.counter(name, "peakOverLive", Kind::Count, "x"), Figure::none(),
              {Goal::atMost(Figure::count(1.5, "x"))});
    }
    t.note("the heap peaks are those of a run that passes its table on (one that only reads it leaves no garbage)");
    t.note("the floor makes a fresh table for every call: a run that only reads its table gets the same one again and");
    t.note("so does less than the floor; the floor holds for a run that passes its table on");
    t.note("the live sizes after a full collection: about 0 KB " +
           r.counter(std::string("heapPeak/0") + kOneRun, "liveBytes", Kind::Bytes).str() + ", about 4096 KB " +
           r.counter(std::string("heapPeak/4096") + kOneRun, "liveBytes", Kind::Bytes).str());
    return t.print();
}
