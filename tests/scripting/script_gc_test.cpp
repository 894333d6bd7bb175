// Garbage collection of script states: the heap of a state that makes garbage on every
// message stays within half above its live size without a full collection per call, and the idle
// sweep collects pooled states once they have been idle for a whole period.

#include <gtest/gtest.h>

#include <string>

#include "scripting/dorvellua.h"
#include "scripting/luaload.h"
#include "tests/daemon/support/dorvel_fixture.h"
#include "tests/scripting/support/heap_peak.h"

namespace dorvel {
namespace {

using ScriptGarbage = testing::DorvelFixture;

// A script that keeps liveKb kilobytes alive and drops garbageKb kilobytes of strings
// and tables on every message.
std::string garbageScript(int liveKb, int garbageKb) {
    return "keep = {}\n"
           "for i = 1, " + std::to_string(liveKb * 1024 / 64) + " do keep[i] = string.rep('k', 40) .. i end\n"
           "function init(m) return 0 end\n"
           "function run(m)\n"
           "  local junk = {}\n"
           "  for i = 1, " + std::to_string(garbageKb * 1024 / 64) + " do junk[i] = {m.data .. i} end\n"
           "  return tonumber(m.info) or 0\n"
           "end\n";
}

TEST_F(ScriptGarbage, HeapStaysWithinHalfOfItsLiveSize) {
    // The peak is counted at every allocation, also inside a call; the live size is what a
    // full collection leaves at the end. The message table alone is what most messages leave.
    struct Case {
        int liveKb, garbageKb, messages;  // enough messages for several collector cycles
    };
    const Case cases[] = {{0, 0, 2000},   {64, 0, 4000},  {4096, 0, 40000}, {64, 1, 2000},
                          {512, 8, 2000}, {512, 64, 2000}, {4096, 16, 2000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.liveKb) + " KB live, " + std::to_string(c.garbageKb) +
                     " KB garbage per message");
        writeFile("Junk.lua", garbageScript(c.liveKb, c.garbageKb));
        post("t:1", "Junk:1", "x");
        LuaContext *ctx = luaFindContext("Junk:1");
        ASSERT_NE(ctx, nullptr);
        lua_State *L = ctx->state;
        size_t peak = 0;
        {
            testing::HeapPeak counter(L);
            for (int i = 0; i < c.messages; ++i) post("t:1", "Junk:1", "garbage");
            peak = counter.peak();
        }
        lua_gc(L, LUA_GCCOLLECT, 0);
        const size_t live = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
                            static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
        EXPECT_LE(peak, live * 3 / 2) << "live " << live << " bytes";
        post("t:1", "Junk:1", "bye", 0, "-1");
        ASSERT_EQ(luaFindContext("Junk:1"), nullptr);
    }
}

TEST_F(ScriptGarbage, APauseTheScriptSetsStays) {
    // The host sets the pause of a state from its size after each call; one the script set
    // itself is the script's, in a small state and in a big one alike, also where it is a
    // value the host gives states of the other size.
    for (int liveKb : {0, 4096}) {
        for (int own : {250, LUA_GC_PAUSE, LUA_GC_PAUSE_BIG}) {
            if (own == (liveKb < LUA_GC_BIG_HEAP_KB ? LUA_GC_PAUSE : LUA_GC_PAUSE_BIG)) continue;
            SCOPED_TRACE(std::to_string(liveKb) + " KB live, pause " + std::to_string(own));
            const std::string set = "collectgarbage('setpause', " + std::to_string(own) + ")";
            writeFile("Pace.lua", luaOut() + garbageScript(liveKb, 1) + set + "\n" +
                                      "function run(m) out(tostring(" + set + ")) return tonumber(m.info) or 0 end\n");
            for (int i = 0; i < 3; ++i) post("t:1", "Pace:1", "x");
            const std::string line = std::to_string(own) + "\n";
            EXPECT_EQ(readFile("out"), line + line + line);
            post("t:1", "Pace:1", "bye", 0, "-1");
            writeFile("out", "");
        }
    }
}

TEST_F(ScriptGarbage, CollectgarbageAnswersAsTheLibrarysDoes) {
    // The host notes a pause the script sets through its own collectgarbage: every other
    // answer, and the message of a wrong option, must be the library's.
    writeFile("Ask.lua", luaOut() + "function init(m) return 0 end\n" +
                             "function run(m)\n"
                             "  local ok, why = pcall(function() collectgarbage('nope') end)\n"
                             "  out(table.concat({type(collectgarbage('count')), type(collectgarbage('step', 0)),\n"
                             "      collectgarbage(), collectgarbage('setstepmul', 300), collectgarbage('setstepmul', 200),\n"
                             "      tostring(ok), (why:gsub('^.-: ', ''))}, ' '))\n"
                             "  return 0\n"
                             "end\n");
    post("t:1", "Ask:1", "x");
    EXPECT_EQ(readFile("out"), "number boolean 0 " + std::to_string(LUA_GC_STEPMUL) +
                                   " 300 false bad argument #1 to 'collectgarbage' (invalid option 'nope')\n");
}

TEST_F(ScriptGarbage, StringsSweptInLongChainsStayIntact) {
    // Lua 5.1 hashes every second character of a string of 32 to 63 characters: such strings
    // that differ in a few characters share a few buckets of the string table, and a state that
    // holds many of them sweeps long chains, which the host reads ahead of the collector's steps.
    // Every message lets one kept string die and puts a new one in its place, so chains lose and
    // gain strings ahead of the sweep and behind it over several cycles (a fresh message table
    // per message keeps the collector going); the strings left must read as they were made, and
    // the sanitizer build finds any read of the host's outside the string table or its strings.
    const int kept = 40000;
    writeFile("Chains.lua", luaOut() +
                                "keep = {}\n"
                                "for i = 1, " + std::to_string(kept) + " do keep[i] = string.rep('k', 40) .. i end\n"
                                "function init(m) return 0 end\n"
                                "function run(m)\n"
                                "  last = m\n"
                                "  if m.data == 'check' then\n"
                                "    local wrong = 0\n"
                                "    for i = 1, #keep do\n"
                                "      if keep[i] ~= string.rep('k', 40) .. (i <= replaced and i + 1000000 or i) then wrong = wrong + 1 end\n"
                                "    end\n"
                                "    out(#keep .. ' kept, ' .. wrong .. ' wrong')\n"
                                "    return 0\n"
                                "  end\n"
                                "  replaced = tonumber(m.data)\n"
                                "  if replaced > 0 then keep[replaced] = string.rep('k', 40) .. (replaced + 1000000) end\n"
                                "  return 0\n"
                                "end\n");
    post("t:1", "Chains:1", "0");
    ASSERT_NE(luaFindContext("Chains:1"), nullptr);
    for (int i = 1; i <= kept; ++i) post("t:1", "Chains:1", std::to_string(i).c_str());
    post("t:1", "Chains:1", "check");
    EXPECT_EQ(readFile("out"), std::to_string(kept) + " kept, 0 wrong\n");
}

TEST_F(ScriptGarbage, IdleSweepCollectsStatesIdleForAWholePeriodOnce) {
    // Too little garbage per call for a step after it: the pooled state keeps it.
    writeFile("Pool.lua", garbageScript(64, 2));
    post("t:1", "Pool:1", "x");
    LuaContext *ctx = luaFindContext("Pool:1");
    ASSERT_NE(ctx, nullptr);
    post("t:1", "Pool:1", "garbage", 0, "1");  // leaves garbage behind and goes to the pool
    ASSERT_EQ(luaFindContext("Pool:1"), nullptr);
    ASSERT_NE(ctx->state, nullptr);
    lua_State *L = ctx->state;

    const int pooledKb = lua_gc(L, LUA_GCCOUNT, 0);
    EXPECT_EQ(luaSweepIdle(), 0);  // pooled during this period: left alone
    EXPECT_EQ(luaSweepIdle(), 1);
    const int sweptKb = lua_gc(L, LUA_GCCOUNT, 0);
    EXPECT_LT(sweptKb, pooledKb);
    EXPECT_EQ(luaSweepIdle(), 0);  // nothing new to collect in a state nobody runs

    // Reused and pooled again, it waits a whole period once more.
    post("t:1", "Pool:2", "garbage", 0, "1");
    EXPECT_EQ(luaFindContext("Pool:2"), nullptr);
    EXPECT_EQ(ctx->state, L);
    EXPECT_EQ(luaSweepIdle(), 0);
    EXPECT_EQ(luaSweepIdle(), 1);
}

TEST_F(ScriptGarbage, IdleTimerSweepsOnTheEventLoop) {
    const int savedPeriod = luaIdleSweepMilliseconds;
    luaIdleSweepMilliseconds = 20;
    writeFile("Pool.lua", garbageScript(64, 256));
    post("t:1", "Pool:1", "garbage", 0, "1");
    ASSERT_EQ(luaFindContext("Pool:1"), nullptr);
    // The first period marks the state idle, the second collects it; after that the
    // timer is not armed again, so the loop runs out of events and returns on its own.
    EXPECT_EQ(event_base_dispatch(dorvelLibEventBase), 1);
    EXPECT_EQ(luaSweepIdle(), 0);
    luaIdleSweepMilliseconds = savedPeriod;
}

}  // namespace
}  // namespace dorvel
