// Script instances: paths and types, script errors, panics, ids, nesting and shutdown.

#include "scripting/dorvellua.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "scripting/luaload.h"
#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

TEST(SplitInstanceName, CutsAtTheFirstColon) {
    struct Case {
        const char *address, *type, *instance;
    };
    const Case cases[] = {
        {"Call:17", "Call", "17"}, {"Foo", "Foo", ""}, {"a:b:c", "a", "b:c"}, {":x", "", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        char type[LUA_ADDRESS_MAX + 1];
        char instance[LUA_ADDRESS_MAX + 1];
        splitInstanceName(type, instance, LUA_ADDRESS_MAX, LUA_ADDRESS_MAX, c.address);
        EXPECT_STREQ(type, c.type);
        EXPECT_STREQ(instance, c.instance);
    }
}

TEST(BuildScriptPath, JoinsTheWorkingDirectoryAndTheType) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        const char *address, *file;
    };
    const Case cases[] = {{"Call:17", "Call.lua"}, {"Foo", "Foo"}, {"a:b:c", "a.lua"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        char path[LUA_ADDRESS_MAX + 1];
        ASSERT_EQ(buildScriptPath(path, sizeof path, c.address), 0);
        EXPECT_EQ(std::string(path), std::string(cwd) + "/" + c.file);
    }
    char path[LUA_ADDRESS_MAX + 1];
    std::string tooLong(LUA_ADDRESS_MAX, 'x');
    EXPECT_EQ(buildScriptPath(path, sizeof path, tooLong.c_str()), -1);
}

TEST(ScriptType, OnlyPlainNamesInTheWorkingDirectory) {
    struct Case {
        const char *type;
        bool valid;
    };
    const Case cases[] = {
        {"Call", true},  {"call_2", true},  {"a.b", true},   {"x-y", true},
        {"", false},     {".x", false},     {"..", false},   {"../x", false},
        {"a/b", false},  {"x..y", false},   {"a b", false},  {"a\\b", false},
        {"/etc/passwd", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(luaScriptTypeValid(c.type), c.valid);
    }
}

using Instances = testing::DorvelFixture;

TEST_F(Instances, ScriptFileErrorsArePrintedWithThePath) {
    struct Case {
        const char *file;
        const char *text;   // nullptr: no file
        std::string expected;
    };
    const Case cases[] = {
        {"Missing", nullptr, "cannot open " + path("Missing")},
        {"Table", "error({})", "(error object is not a string)"},
        {"Syntax", "function (", "'<name>' expected"},
        {"Runtime", "local x = nil + 1", "attempt to perform arithmetic"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.text != nullptr) writeFile(c.file, c.text);
        std::string log = captureLog([&] { post("t:1", c.file, "x"); });
        EXPECT_NE(log.find(path(c.file) + ": "), std::string::npos) << log;
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        EXPECT_EQ(luaContextCount(), 0);
        EXPECT_EQ(contextNameCount(), 0);
    }
}

TEST_F(Instances, EachNewStateRunsTheScriptFileAsItReadsNow) {
    // One file rewritten between instances, at once (within one tick of the file's times) and
    // to the same length: each instance runs what the file holds when it is made, and its
    // errors name the file and the line as the text's own do.
    const std::string head = luaOut() + "function init(m) return 0 end\n";
    struct Case {
        const char *name;
        std::string text;
        const char *out;        // what the instance writes to "out"
        std::string logged;     // a part of its log
    };
    const Case cases[] = {
        {"first", head + "function run(m) out('a') return -1 end\n", "a", ""},
        {"same length", head + "function run(m) out('b') return -1 end\n", "b", ""},
        {"first again", head + "function run(m) out('a') return -1 end\n", "a", ""},
        {"shell line", "#!/usr/bin/lua\n" + head + "function run(m) out('c') return -1 end\n", "c", ""},
        {"syntax error", head + "function run(m) out('d') return -1\n", "", path("Ver.lua") + ":4: 'end' expected (to close 'function' at line 3)"},
        {"runtime error", head + "function run(m)\n  error('e')\nend\n", "", path("Ver.lua") + ":4: e"},
        {"runtime error again", head + "function run(m)\n  error('e')\nend\n", "", path("Ver.lua") + ":4: e"},
        {"empty", "", "", "function 'init' not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("Ver.lua", c.text);
        writeFile("out", "");
        std::string log = captureLog([] { post("t:1", "Ver:1", "x"); });
        EXPECT_EQ(readFile("out"), c.out[0] != '\0' ? std::string(c.out) + "\n" : "");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(luaContextCount(), 0);
    }
}

TEST_F(Instances, ErrorInRunLogsTheTraceback) {
    writeFile("Err.lua", "function init(m) return 0 end\n"
                         "local function inner() error('deep trouble') end\n"
                         "function run(m) inner() return 0 end\n");
    std::string log = captureLog([] { post("t:1", "Err:1", "x"); });
    size_t at = log.find("Error running function '" + path("Err.lua") + ":2: deep trouble");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("stack traceback:", at), std::string::npos);
    EXPECT_NE(log.find("rc=-2", at), std::string::npos);
}

TEST_F(Instances, PanicsCloseTheStateAndAskTheDaemonToStop) {
    struct Case {
        const char *name;
        const char *script;
    };
    const Case cases[] = {
        // Fetching the missing "run" runs a failing metamethod outside protection.
        {"metamethod", "function init(m)\n"
                       "  setmetatable(_G, {__index = function(t, k) error('no ' .. k) end})\n"
                       "  return 0\n"
                       "end\n"},
        // The collection step after the call runs a failing finalizer outside
        // protection: the script makes that step one whole cycle, grows its heap
        // enough for the step to be due, and starts from a clean heap so that
        // nothing collects the object inside the call.
        {"finalizer", "collectgarbage('setpause', 1000) collectgarbage('setstepmul', 100000)\n"
                      "function init(m) return 0 end\n"
                      "function run(m)\n"
                      "  collectgarbage('collect')\n"
                      "  local p = newproxy(true)\n"
                      "  getmetatable(p).__gc = function() error('finalizer failed') end\n"
                      "  kept = string.rep('k', 64 * 1024)\n"
                      "  return 0\n"
                      "end\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("Pan.lua", c.script);
        std::string log = captureLog([] { post("t:1", "Pan:1", "x"); });
        EXPECT_NE(log.find("delete lua instance 'Pan' rc=-999"), std::string::npos) << log;
        EXPECT_NE(log.find("'Pan:1' free lua instance"), std::string::npos);
        EXPECT_NE(log.find("Caught an stop call"), std::string::npos);
        EXPECT_EQ(luaFindContext("Pan:1"), nullptr);
        EXPECT_EQ(contextNameCount(), 0);
    }
    // The daemon goes on delivering until the loop ends.
    writeFile("Ok.lua", luaOut() + "function init(m) return 0 end\n"
                                   "function run(m) out('ok') return 0 end\n");
    post("t:1", "Ok:1", "x");
    EXPECT_EQ(readFile("out"), "ok\n");
}

TEST_F(Instances, NestedPanicReturnsToItsOwnCaller) {
    // The outer script survives a panic of the instance that it called directly.
    writeFile("Outer.lua", luaOut() + "function init(m) return 0 end\n"
                                      "function run(m)\n"
                                      "  dv.msgTx{from='Outer:1', to='Pan:1', data='x'}\n"
                                      "  out('outer goes on')\n"
                                      "  return 0\n"
                                      "end\n");
    writeFile("Pan.lua", "function init(m)\n"
                         "  setmetatable(_G, {__index = function(t, k) error('no ' .. k) end})\n"
                         "  return 0\n"
                         "end\n");
    post("t:1", "Outer:1", "x");
    EXPECT_EQ(readFile("out"), "outer goes on\n");
    EXPECT_NE(luaFindContext("Outer:1"), nullptr);
    EXPECT_EQ(luaFindContext("Pan:1"), nullptr);
}

TEST_F(Instances, FinalizerPostingToItsOwnInstanceDuringRetirementWaits) {
    // The collection step at retirement runs a finalizer (each call leaves garbage enough
    // for the step to be due, and the script makes the step one whole cycle), which posts
    // to the retiring instance's own address; each finalizer leaves one more finalizable
    // object behind for the next retirement.
    writeFile("Fin.lua", luaOut() +
                             "collectgarbage('setpause', 1000) collectgarbage('setstepmul', 100000)\n"
                             "gen = 0\n"
                             "local mt = {}\n"
                             "local function arm() local p = newproxy(true) for k, v in pairs(mt) do getmetatable(p)[k] = v end end\n"
                             "mt.__gc = function()\n"
                             "  gen = gen + 1\n"
                             "  dv.msgTx{from='gc', to='Fin:1', data='gc' .. gen}\n"
                             "  if gen < 3 then arm() end\n"
                             "end\n"
                             "function init(m) return 0 end\n"
                             "function run(m)\n"
                             "  out(m.data)\n"
                             "  if m.data == 'go' then arm() end\n"
                             "  local junk = string.rep('j', 64 * 1024)\n"
                             "  return 1\n"
                             "end\n");
    post("t:1", "Fin:1", "go");
    runLoop(50);
    std::string lines = readFile("out");
    EXPECT_EQ(lines.substr(0, 3), "go\n");
    EXPECT_NE(lines.find("gc2\n"), std::string::npos) << lines;
    EXPECT_EQ(luaContextCount(), 0);
}

TEST_F(Instances, OnlyTheInstanceItselfRegistersIds) {
    writeFile("Reg.lua", "dv.registerId('top')\n"
                         "function init(m)\n"
                         "  dv.registerId('from-init')\n"
                         "  coroutine.wrap(function() dv.registerId('from-coroutine') end)()\n"
                         "  return 0\n"
                         "end\n"
                         "function run(m) return 0 end\n");
    post("t:1", "Reg:1", "x");
    std::string ids;
    for (LuaContextName *e = contextNameFirst(); e != nullptr;
         e = static_cast<LuaContextName *>(e->hh.next))
        ids += std::string(e->id) + "<" + e->owner + ">;";
    EXPECT_EQ(ids, "Reg:1<Reg:1>;from-init<Reg:1>;");
}

// Messages to one address in a row find its instance without looking it up each time: each
// one still reaches whoever holds the address by then, as ids move and instances end.
TEST_F(Instances, MessagesFollowAnAddressAsItsOwnerChanges) {
    writeFile("Who.lua", luaOut() + "function init(m) return 0 end\n"
                                    "function run(m)\n"
                                    "  if m.data == 'take' then dv.registerId('shared') return 0 end\n"
                                    "  if m.data == 'drop' then dv.deregisterId('shared') return 0 end\n"
                                    "  out(taskInitialName .. ' ' .. m.data)\n"
                                    "  return m.data == 'end' and 1 or 0\n"
                                    "end\n");
    post("t:1", "Who:1", "take");
    post("t:1", "shared", "a");
    post("t:1", "shared", "b");
    post("t:1", "Who:1", "drop");
    post("t:1", "Who:2", "take");
    post("t:1", "shared", "c");
    post("t:1", "Who:2", "end");     // its ids go with it
    post("t:1", "Who:2", "d");       // a new instance (from the pool) under the old address
    post("t:1", "shared", "lost");   // no script "shared.lua": dropped
    post("t:1", "Who:1", "e");
    EXPECT_EQ(readFile("out"), "Who:1 a\nWho:1 b\nWho:2 c\nWho:2 end\nWho:2 d\nWho:1 e\n");
}

TEST_F(Instances, LongDelayZeroChainsAreDeferredInsteadOfNested) {
    // Each instance makes the next one from inside its own call.
    writeFile("Chain.lua", luaOut() + "function init(m) return 0 end\n"
                                      "function run(m)\n"
                                      "  local n = tonumber(m.data)\n"
                                      "  out(n)\n"
                                      "  if n < 150 then dv.msgTx{from=m.to, to='Chain:' .. n + 1, data=n + 1} end\n"
                                      "  return 0\n"
                                      "end\n");
    post("t:1", "Chain:1", "1");
    std::string now = readFile("out");
    size_t direct = static_cast<size_t>(std::count(now.begin(), now.end(), '\n'));
    EXPECT_GE(direct, 10u);
    EXPECT_LT(direct, 150u);
    // The deferred rest arrives through 0 ms timers; give a loaded machine time without
    // waiting longer than needed.
    std::string all;
    for (int i = 0; i < 100 && std::count(all.begin(), all.end(), '\n') < 150; i++) {
        runLoop(50);
        all = readFile("out");
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 150);
    EXPECT_EQ(luaContextCount(), 150);
}

TEST_F(Instances, OverlongAddressesAreRefused) {
    std::string address = "Long:" + std::string(LUA_ADDRESS_MAX, 'x');
    writeFile("Long.lua", "function init(m) return 0 end function run(m) return 0 end");
    std::string log = captureLog([&] { post("t:1", address.c_str(), "x"); });
    EXPECT_NE(log.find("too long"), std::string::npos);
    EXPECT_EQ(luaContextCount(), 0);
}

TEST_F(Instances, EachMessageTableHoldsItsOwnMessagesTexts) {
    // A state keeps the texts of its last message for the next one: texts that repeat, change,
    // shrink to a prefix or to nothing, an info that comes and goes, and a reused state whose
    // address and instance number differ from what it last saw. The same again where init keeps
    // its table, so that each instance's first message gets a table of its own.
    struct Case {
        const char *from, *to, *data, *info;
    };
    const Case cases[] = {
        {"t:1", "1", "abc", "i"}, {"t:1", "1", "abc", "i"},  {"t:1", "1", "ab", nullptr},
        {"t:22", "1", "", ""},    {"t:2", "2", "abc", "i"},  {"t:2", "2", "bye", "i"},
        {"t:1", "1", "bye", "i"}, {"t:3", "3", "abc", "i"},  // state of :2, number 1
    };
    std::string expected;
    for (const char *type : {"Txt", "Kpt"}) {
        const std::string init = std::string(type) == "Kpt" ? "function init(m) kept = m return 0 end\n"
                                                            : "function init(m) return 0 end\n";
        writeFile(std::string(type) + ".lua",
                  luaOut() + init +
                      "function run(m)\n"
                      "  out(table.concat({m.from, m.to, m.data, tostring(m.info), m.delay, m.instance}, ' '))\n"
                      "  return m.data == 'bye' and 1 or 0\n"
                      "end\n");
        for (const Case &c : cases) post(c.from, (std::string(type) + ":" + c.to).c_str(), c.data, 0, c.info);
        std::string lines = "t:1 Txt:1 abc i 0 1\nt:1 Txt:1 abc i 0 1\nt:1 Txt:1 ab nil 0 1\n"
                            "t:22 Txt:1   0 1\nt:2 Txt:2 abc i 0 2\nt:2 Txt:2 bye i 0 2\n"
                            "t:1 Txt:1 bye i 0 1\nt:3 Txt:3 abc i 0 1\n";
        for (size_t at = lines.find("Txt"); at != std::string::npos; at = lines.find("Txt", at + 3))
            lines.replace(at, 3, type);
        expected += lines;
    }
    EXPECT_EQ(readFile("out"), expected);
}

TEST_F(Instances, ShutdownRetiresLiveAndIdleInstances) {
    writeFile("Keep.lua", "function init(m) dv.registerId('k' .. instanceNr) dv.newCounter('calls', 5) return 0 end\n"
                          "function run(m) return tonumber(m.data) end\n");
    post("t:1", "Keep:1", "0");
    post("t:1", "Keep:2", "0", 0, "", "calls");
    post("t:1", "Keep:3", "1");  // pooled at once
    post("timer", "k1", "pending", 60000);
    ASSERT_EQ(luaContextCount(), 2);
    ASSERT_EQ(contextNameCount(), 4);
    ASSERT_NE(findCounter("calls"), nullptr);
    EXPECT_EQ(findCounter("calls")->value, 1u);

    stopLua();
    EXPECT_EQ(luaContextCount(), 0);
    EXPECT_EQ(contextNameCount(), 0);
    EXPECT_EQ(busTimerCount(), 0);
    // The counter that an instance named went with that instance.
    EXPECT_EQ(findCounter("calls"), nullptr);
}

}  // namespace
}  // namespace dorvel
