// The dv module as scripts see it: messages, unique numbers, info strings, the registry
// search, the configuration's time and the argument errors (network servers' included).

#include "scripting/dv.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

// sum(...) describes a call's results: their count, then each as tostring shows it.
const char kSum[] = "local function sum(...)\n"
                    "  local t = {tostring(select('#', ...))}\n"
                    "  for i = 1, select('#', ...) do t[#t + 1] = tostring((select(i, ...))) end\n"
                    "  return table.concat(t, ',')\n"
                    "end\n";

// Tests here share one pattern: script() or writeFile() puts a Lua file named after a type into
// the fixture's directory, post() sends a message to an address such as "U:1", which runs U.lua,
// and outLines() reads what the script wrote with out().
class Dv : public testing::DorvelFixture {
protected:
    // A configuration path set by a test stays set when the test ends, also when an ASSERT returns
    // early. Clearing it here keeps it from reaching the next test.
    void TearDown() override {
        dvSetConfigPath(nullptr);
        DorvelFixture::TearDown();
    }

    // Lines come in the order the scripts wrote them, over all runs since the file was last
    // removed. The newline that ends the last line adds no empty entry, so a file without text
    // gives an empty vector.
    std::vector<std::string> outLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile("out"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // script writes a script whose "run" executes body with out() and sum() at hand.
    void script(const std::string &name, const std::string &body, const std::string &init = "") {
        // body gets its own lines and "return 0" is added after it, so body must not end in a
        // return of its own: Lua allows return only as the last statement of a block. init shares
        // its line with the "return 0 end" that closes the function, so it must not contain a "--"
        // comment.
        writeFile(name + ".lua", luaOut() + kSum + "function init(m) " + init + " return 0 end\n" +
                                     "function run(m)\n" + body + "\nreturn 0 end\n");
    }
};

// One call sets prev, then a full cycle of calls follows, so exactly one wrap is seen wherever the
// counter stood. With cycle 1000 and a start at 998, the calls give 999, then 0 (the wrap), and
// end at 998 again. A number taken by anyone else in between would count as bad.
TEST_F(Dv, UniqueNumbersWrapAndAreTexts) {
    // The numbers are the daemon's, shared by all tests: only their steps are checked.
    script("U", R"(
      for _, c in ipairs({{dv.getUniqueId, 32768, 'id'}, {dv.getUniqueCount, 1000, 'count'}}) do
        local f, cycle, name = c[1], c[2], c[3]
        local prev, wraps, bad = tonumber(f()), 0, 0
        for i = 1, cycle do
          local v = f()
          if type(v) ~= 'string' then bad = bad + 1 end
          v = tonumber(v)
          if v ~= (prev + 1) % cycle then bad = bad + 1 end
          if prev == cycle - 1 and v == 0 then wraps = wraps + 1 end
          prev = v
        end
        out(name .. ' wraps ' .. wraps .. ' bad ' .. bad)
      end)");
    post("t:1", "U:1", "go");
    EXPECT_EQ(outLines(), (std::vector<std::string>{"id wraps 1 bad 0", "count wraps 1 bad 0"}));
}

TEST_F(Dv, MsgTxFieldsAndDelays) {
    // Only info goes through tostring. data and from are concatenated directly, so a nil in either
    // would raise an error instead of writing a line.
    writeFile("Rx.lua", luaOut() + "function init(m) return 0 end\n"
                                   "function run(m) out(m.data .. ' info=' .. tostring(m.info) .. "
                                   "' from=' .. m.from) return 0 end\n");
    // The calls cover, in turn: optional fields, delays of several types, one message each without
    // to, data and from, and fields that are found only through __index. m2 is read after sending
    // to show that msgTx leaves the caller's table as it was.
    script("S", R"(
      out('begin')
      dv.msgTx{to='Rx:1', from='S:1', data='plain'}
      dv.msgTx{to='Rx:1', from='S:1', data='with info', info='i1', counter='nobody'}
      dv.msgTx{to='Rx:1', from='S:1', data=42}
      dv.msgTx{to='Rx:1', from='S:1', data='table delay', delay={}}
      dv.msgTx{to='Rx:1', from='S:1', data='late 1.9', delay=1.9}
      dv.msgTx{to='Rx:1', from='S:1', data='late text', delay=' 30'}
      dv.msgTx{to='Rx:1', from='S:1', data='late number', delay=60}
      dv.msgTx{to='Rx:1', from='S:1', data='no digits', delay='soon'}
      dv.msgTx{from='S:1', data='x'}
      dv.msgTx{to='Rx:1', from='S:1'}
      dv.msgTx{to='Rx:1', data='y'}
      dv.msgTx(setmetatable({to='Rx:1'}, {__index={from='S:1', data='inherited'}}))
      local m2 = {to='Rx:1', from='S:1', data='kept'}
      dv.msgTx(m2)
      out(m2.data .. ' ' .. tostring(m.instance) .. ' ' .. m.delay)
      out('end')
    )");
    std::string log = captureLog([&] {
        post("t:1", "S:1", "go");
        // The loop has to run until the longest delay, 60, has fallen due. Otherwise the late
        // lines would be missing from the file when it is read.
        runLoop(150);
    });
    // The order shows how messages are delivered: those without a delay run Rx:1 inside the msgTx
    // call, so their lines stand between "begin" and "end". The delayed ones follow after "end",
    // sorted by delay: 1.9, ' 30', 60. A delay of {} or 'soon' counts as none, and the message
    // still goes out. A missing info arrives as an empty text, since nil would print as "nil".
    EXPECT_EQ(outLines(), (std::vector<std::string>{
                              "begin", "plain info= from=S:1", "with info info=i1 from=S:1",
                              "42 info= from=S:1", "table delay info= from=S:1",
                              "no digits info= from=S:1", "inherited info= from=S:1",
                              "kept info= from=S:1", "kept 1 0", "end", "late 1.9 info= from=S:1",
                              "late text info= from=S:1", "late number info= from=S:1"}));
    for (const char *text : {"invalid msg element 'delay'", "invalid msg element 'to' from='S:1' data='x'",
                             "invalid msg element 'data'", "invalid msg element 'from' data='y'"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

TEST_F(Dv, MsgTxWithoutATableFailsTheScript) {
    // out() follows the call in the same run, so an empty file proves that the error ended the run
    // at msgTx.
    script("Bad", "dv.msgTx(5) out('not reached')");
    std::string log = captureLog([&] { post("t:1", "Bad:1", "go"); });
    EXPECT_NE(log.find("msg is not a table"), std::string::npos) << log;
    EXPECT_NE(log.find("rc=-2"), std::string::npos) << log;
    EXPECT_TRUE(outLines().empty());
}

// 'alias' is a registered id of the instance, yet setting its info string by that id changes
// nothing: "first" remains. Only the instance's address reaches it, and an address without an
// instance is ignored, not created.
TEST_F(Dv, InfoStringGoesToTheLiveInstanceOnly) {
    script("Info", R"(
      out(sum(dv.setInfoString(m.to, 'first')))
      dv.setInfoString('alias', 'by id')
      dv.setInfoString('Nobody:1', 'lost')
      if m.data == 'long' then dv.setInfoString(m.to, string.rep('L', 300)) end
      if m.data == 'number' then dv.setInfoString(m.to, 42) end
    )", "dv.registerId('alias')");
    post("t:1", "Info:1", "go");
    // The pointer is used again after the two later posts, so the test relies on Info:1 living on
    // between messages.
    const LuaContext *ctx = luaFindContext("Info:1");
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->infoString, "first");
    // This has to be checked before the later posts, because each run adds another "0" line.
    EXPECT_EQ(outLines(), std::vector<std::string>{"0"});
    EXPECT_EQ(luaFindContext("Nobody:1"), nullptr);

    post("t:1", "Info:1", "long");
    // Each run first sets "first" again and then the longer text, so the last call wins. The 300
    // characters are cut to LUA_ADDRESS_MAX, and building a std::string from the field also checks
    // that the text is terminated there.
    EXPECT_EQ(std::string(ctx->infoString), std::string(LUA_ADDRESS_MAX, 'L'));
    post("t:1", "Info:1", "number");
    EXPECT_STREQ(ctx->infoString, "42");
}

// An instance's address is itself an id and is registered before init runs, so the order is Reg:1,
// Call:alpha, Reg:2, Call:beta, then Find:1. The first id containing the text wins: '' matches
// everything and gives Reg:1, and the number 1 is searched as "1", which Reg:1 contains. The
// search heeds case, so 'call:' finds nothing.
TEST_F(Dv, FindInstancesByPartialNameSearchesIdsInRegistrationOrder) {
    script("Reg", "", "dv.registerId('Call:' .. m.data)");
    script("Find", R"(
      for _, p in ipairs({'Call:', 'beta', '', 'call:', 'nomatch', 1}) do
        out(tostring(p) .. '=' .. dv.findInstancesByPartialName(p))
      end
    )");
    post("t:1", "Reg:1", "alpha");
    post("t:1", "Reg:2", "beta");
    post("t:1", "Find:1", "go");
    EXPECT_EQ(outLines(), (std::vector<std::string>{"Call:=Call:alpha", "beta=Call:beta", "=Reg:1",
                                                    "call:=", "nomatch=", "1=Reg:1"}));
}

TEST_F(Dv, FindInstancesByPartialNameOnAnEmptyRegistry) {
    // The instance's own address is the only id until it takes that away.
    writeFile("Alone.lua", luaOut() + "function init(m) return 0 end\n"
                                      "function run(m) dv.deregisterId(m.to)\n"
                                      "  out('[' .. dv.findInstancesByPartialName('') .. ']') return -1 end\n");
    // The script concatenates the result, which would raise an error on nil. "[]" therefore also
    // proves that a search without a match returns an empty text.
    post("t:1", "Alone:1", "go");
    EXPECT_EQ(outLines(), std::vector<std::string>{"[]"});
}

TEST_F(Dv, ConfigChangedComparesTheFileTime) {
    writeFile("config.lua", "-- settings\n");
    // The file gets a fixed modification time, so that the expected results can be written as
    // literals.
    struct utimbuf times = {1000000000, 1000000000};
    ASSERT_EQ(utime(path("config.lua").c_str(), &times), 0);
    // Both paths are named strings, so the pointers given to dvSetConfigPath stay valid to the end
    // of the test body.
    std::string config = path("config.lua");
    std::string missing = path("missing.lua");
    dvSetConfigPath(config.c_str());
    script("Cfg", R"(
      if m.data == 'present' then
        out(sum(dv.configChanged(0)))
        out(sum(dv.configChanged(1000000000)))
        out(sum(dv.configChanged('1000000000')))
        out(sum(dv.configChanged(1000000000.9)))
        out(sum(dv.configChanged(999999999)))
      else
        out(sum(dv.configChanged(1234.5)))
      end
    )");
    post("t:1", "Cfg:1", "present");
    dvSetConfigPath(missing.c_str());
    std::string log = captureLog([&] { post("t:1", "Cfg:1", "missing"); });
    // The second result is the file's time, and the first says whether it differs from the
    // argument. Fractions are cut before comparing: 1000000000.9 equals the file's time, while
    // 999999999 does not. Without a file the answer is true together with the argument itself, cut
    // from 1234.5 to 1234.
    EXPECT_EQ(outLines(), (std::vector<std::string>{"2,true,1000000000", "2,false,1000000000",
                                                    "2,false,1000000000", "2,false,1000000000",
                                                    "2,true,1000000000", "2,true,1234"}));
    EXPECT_NE(log.find("config.lua status errror: No such file or directory"), std::string::npos) << log;
}

TEST_F(Dv, ArgumentErrorsAreLoggedAndAnsweredWithoutALuaError) {
    std::string missing = path("missing.lua");
    // Without a configuration file, configChanged hands back the number it was given. The table in
    // the case below is taken as 0, hence "2,true,0".
    dvSetConfigPath(missing.c_str());
    // results is the text from sum(): "0" means that the call returned nothing, "1,false" that it
    // returned the single value false.
    struct Case {
        const char *call;
        const char *results;
        const char *logged;   // "" : no error line at all
    };
    // The startNetworkServer cases also fix the order of its checks: the number of parameters,
    // then the port, then the type. An explicit nil counts as a parameter and so fails at the
    // port. Unknown names differ by function: decCounter logs an error but returns true,
    // deregisterId only logs, and delCounter says nothing.
    const Case cases[] = {
        {"dv.setInfoString('A:1')", "0", "luaC_setInfoString: less then 2 paramters given\n"},
        {"dv.setInfoString({}, 'x')", "0", "luaC_setInfoString: instance is not a string\n"},
        {"dv.setInfoString('A:1', {})", "0", "luaC_setInfoString: key/parameter is not a string\n"},
        {"dv.findInstancesByPartialName({})", "0",
         "luaC_findInstancesByPartialName: name parameter is not a string\n"},
        {"dv.findInstancesByPartialName()", "0",
         "luaC_findInstancesByPartialName: name parameter is not a string\n"},
        {"dv.configChanged({})", "2,true,0", "luaC_configChanged: value is not a number\n"},
        {"dv.stopStopClock(true)", "0", "luaC_stopStopClock: id is not a string\n"},
        {"dv.debug(nil)", "0", "luaC_debug: id is not a string\n"},
        {"dv.newCounter({}, 2)", "0", "luaC_newCounter: id is not a string\n"},
        {"dv.newCounter('argCounter', 'two')", "0", "luaC_newCounter: init is not a number\n"},
        {"dv.newCounter('argCounter')", "0", "luaC_newCounter: init is not a number\n"},
        {"dv.decCounter({})", "0", "luaC_decCounter: id is not a string\n"},
        {"dv.decCounter('noSuchCounter')", "1,true",
         "luaC_decCounter: can't find Counter'noSuchCounter' rc=-2\n"},
        {"dv.delCounter(nil)", "0", "luaC_delCounter: id is not a string\n"},
        {"dv.registerId({})", "0", "luaC_registerId: id is not a string\n"},
        {"dv.deregisterId({})", "0", "luaC_deregisterId: id is not a string\n"},
        {"dv.deregisterId('noSuchId')", "0", "luaC_deregisterId: can't del 'noSuchId'\n"},
        {"dv.startNetworkServer()", "1,false",
         "luaC_startNetworkServer: less then 2 parameters given\n"},
        {"dv.startNetworkServer('UDP4')", "1,false",
         "luaC_startNetworkServer: less then 2 parameters given\n"},
        {"dv.startNetworkServer('UDP4', {})", "1,false",
         "luaC_startNetworkServer: port is not a string or number\n"},
        {"dv.startNetworkServer('UDP4', nil)", "1,false",
         "luaC_startNetworkServer: port is not a string or number\n"},
        {"dv.startNetworkServer('TCP5', 5070, 'LINE', 'Media:1')", "1,false",
         "luaC_startNetworkServer: unknown type 'TCP5'\n"},
        {"dv.startNetworkServer('', '5070')", "1,false", "luaC_startNetworkServer: unknown type ''\n"},
        {"dv.stopStopClock('c1')", "0", ""},
        {"dv.startStopClock({}, 1)", "0", ""},
        {"dv.deregisterAllAndMarkAvailable({})", "0", ""},
        {"dv.getNumberOfInstances({})", "1,1", ""},
        {"dv.debug(17)", "0", ""},
        {"dv.delCounter('noSuchCounter')", "0", ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // Each case gets a type and file of its own (Arg1, Arg2 and so on), so no case can meet
        // the script or instance of an earlier one.
        std::string type = "Arg" + std::to_string(++n);
        script(type, std::string("out(sum(") + c.call + "))");
        // The file would otherwise still hold the previous case's line. Removing a file that does
        // not exist is no error, which the first case needs.
        std::filesystem::remove(path("out"));
        std::string log = captureLog([&] { post("t:1", (type + ":1").c_str(), "go"); });
        EXPECT_EQ(outLines(), std::vector<std::string>{c.results}) << log;
        if (c.logged[0] != '\0') {
            // The line is the function's own, without the daemon's log prefix.
            size_t at = log.find(c.logged);
            // This must stop the test when the text is absent, because the next line uses the
            // position as an index.
            ASSERT_NE(at, std::string::npos) << log;
            EXPECT_TRUE(at == 0 || log[at - 1] == '\n') << log;
        } else {
            // Every error line in the table starts with "luaC_", so its absence shows that the
            // call logged none of them.
            EXPECT_EQ(log.find("luaC_"), std::string::npos) << log;
        }
    }
}

TEST_F(Dv, DebugWritesTheTextAsItsOwnLines) {
    // The doubled backslash leaves \n for Lua to read, so the script passes a real newline.
    script("Dbg", "dv.debug('first line\\nsecond line')");
    std::string log = captureLog([&] { post("t:1", "Dbg:1", "go"); });
    // The leading newline requires the text to start a line of its own. The last one must come
    // from dv.debug, as the script's text does not end in a newline.
    EXPECT_NE(log.find("\nfirst line\nsecond line\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace dorvel
