// Bus messages into a script instance's "run", beside a bare Lua call of the same
// message table in the same kind of state. The daemon's path adds the bus, the
// instance lookup, the protected table building and the collection step after every
// call; the curve over the script's heap size shows what the collector costs.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/bus.h"
#include "scripting/dorvellua.h"
#include "scripting/luaload.h"
#include "tools/bench/bench_table.h"
#include "tools/bench/dorvel_bench_support.h"

namespace {

using namespace dorvel;

// A script whose top level keeps about heapKb kilobytes alive.
std::string benchScript(int heapKb) {
    return "heap = {}\n"
           "for i = 1, " + std::to_string(heapKb * 1024 / 64) + " do heap[i] = string.rep('x', 40) .. i end\n"
           "function init(m) return 0 end\n"
           "function run(m) count = (count or 0) + 1 return 0 end\n";
}

void send(const char *to) { sendMessage("bench", "send", 0, "t:1", to, "INVITE", "", nullptr, 0, 0); }

void busToScript(benchmark::State &state) {
    bench::BenchHost host(2, {{"Bench.lua", benchScript(static_cast<int>(state.range(0)))}});
    send("Bench:1");  // creates the instance
    if (luaFindContext("Bench:1") == nullptr) {
        state.SkipWithError("instance not created");
        return;
    }
    for (auto _ : state) send("Bench:1");
    state.SetItemsProcessed(state.iterations());
    state.counters["heapKb"] = static_cast<double>(lua_gc(luaFindContext("Bench:1")->state, LUA_GCCOUNT, 0));
}
BENCHMARK(busToScript)->Arg(0)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The peer: the same table handed to the same function with lua_pcall, no bus; with
// Arg(1) followed by a full collection, what the daemon ran after every call before.
void bareLuaCall(benchmark::State &state) {
    const bool collect = state.range(0) != 0;
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    std::string script = benchScript(0);
    if (luaL_dostring(L, script.c_str()) != 0) {
        state.SkipWithError("script failed");
        lua_close(L);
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
        if (collect) lua_gc(L, LUA_GCCOLLECT, 0);
    }
    state.SetItemsProcessed(state.iterations());
    lua_close(L);
}
BENCHMARK(bareLuaCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("dorvel_bus", "bus messages into a script's run (messages per second)",
                 "a bare lua_pcall of the same table, then the same full collection");
    t.row("script heap about 0 KB", r.perSecond("busToScript/0"), r.perSecond("bareLuaCall/1"),
          {Goal::atLeast(Figure::rate(150000))});
    for (const char *kb : {"64", "512", "4096"})
        t.row(std::string("script heap about ") + kb + " KB", r.perSecond(std::string("busToScript/") + kb),
              Figure::none());
    t.note("the bare call without the collection: " + r.perSecond("bareLuaCall/0").str());
    return t.print();
}
