// The message table handed to a script function is the same table again only when the function
// cannot have kept it: whatever a script keeps of one message never changes with the next, and
// a function that only reads the fields sees what a fresh table would show.

#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "scripting/dorvellua.h"
#include "scripting/field_reader.h"
#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

// The answer is true only if the parameter is used for nothing but reading fields or testing its
// truth. Any other use could let the table outlive the call or change it, so it gives false.
TEST(FieldReader, JudgesWhatAFunctionDoesWithItsFirstParameter) {
    struct Case {
        const char *function;
        bool readsOnlyFields;
    };
    // The false cases include some harmless functions, because the judgement is cautious: creating
    // any inner function is enough, even one that never touches m, and so is assigning to m. A
    // call such as m:upper() counts as passing m on, since it becomes the method's first argument.
    // Varargs give another way to the table, and a function without parameters has nothing to
    // judge.
    const Case cases[] = {
        {"function(m) return 0 end", true},
        {"function(m) local a, b = m.from, m['to'] count = (count or 0) + #a return 0 end", true},
        {"function(m, n) if m and m.data == 'x' then print(m.info) end return n end", true},
        {"function(m) local k = 'data' return tonumber(m[k]) or 0 end", true},
        {"function(m) kept = m return 0 end", false},
        {"function(m) local t = m return 0 end", false},
        {"function(m) return m end", false},
        {"function(m) print(m) end", false},
        {"function(m) list[#list + 1] = m end", false},
        {"function(m) list[m] = 1 end", false},
        {"function(m) return x[m] end", false},
        {"function(m) m.seen = true return 0 end", false},
        {"function(m) m = m.data return 0 end", false},
        {"function(m) return m:upper() end", false},
        {"function(m) return m + 1 end", false},
        {"function(m) return m == other end", false},
        {"function(m) return #m end", false},
        {"function(m) return kept or m end", false},
        {"function(m) for k in pairs(m) do end return 0 end", false},
        {"function(m) return function() return m.data end end", false},
        {"function(m) local f = function() end return 0 end", false},
        {"function(...) kept = ... return 0 end", false},
        {"function(m, ...) return 0 end", false},
        {"function() return 0 end", false},
    };
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        // "return " turns the function expression into a chunk that leaves the function on the
        // stack. It is never called, so undefined names such as list or other do no harm.
        std::string chunk = std::string("return ") + c.function;
        ASSERT_EQ(luaL_dostring(L, chunk.c_str()), 0);
        EXPECT_EQ(luaReadsOnlyFields(L, -1), c.readsOnlyFields);
        lua_settop(L, 0);
    }
    // A C function has no Lua code to look into, and a number is no function at all. Both must
    // give false, not an error.
    lua_pushcfunction(L, luaopen_base);
    EXPECT_FALSE(luaReadsOnlyFields(L, -1));
    lua_pushinteger(L, 1);
    EXPECT_FALSE(luaReadsOnlyFields(L, -1));
    lua_close(L);
}

using MessageTable = testing::DorvelFixture;

// Reads a global of a live instance as text. Numbers are converted, while nil and tables give
// "(nil)". The text is copied before the pop, because Lua may free the string once its value has
// left the stack.
std::string globalText(const char *address, const char *name) {
    LuaContext *ctx = luaFindContext(address);
    if (ctx == nullptr) return "(no instance)";
    lua_getglobal(ctx->state, name);
    const char *text = lua_tostring(ctx->state, -1);
    std::string result = text != nullptr ? text : "(nil)";
    lua_pop(ctx->state, 1);
    return result;
}

TEST_F(MessageTable, WhatAScriptKeptOfAMessageStaysAsItWas) {
    // Each run keeps the first message's table in "kept" its own way; "first" is whatever
    // "kept.data" was then, which the later messages must not change.
    struct Case {
        const char *name, *run;
    };
    // In "locals" and "hook", run itself does no more than read m, and the table is taken from
    // outside through the debug library. From grab or hook, level 2 is run and local 1 is m;
    // select(2, ...) drops the variable's name. The hook fires when a new line starts, so run
    // needs "return 0" on a line of its own.
    const Case cases[] = {
        {"global", "function run(m) kept = kept or m return 0 end"},
        {"argument", "function keep(t) kept = kept or t end\nfunction run(m) keep(m) return 0 end"},
        {"closure", "function run(m) local f = function() kept = kept or m end f() return 0 end"},
        {"locals", "function grab() kept = kept or select(2, debug.getlocal(2, 1)) end\n"
                   "function run(m) grab() return 0 end"},
        {"hook", "function hook() kept = kept or select(2, debug.getlocal(2, 1)) debug.sethook() end\n"
                 "function run(m) if m.data == 'a' then debug.sethook(hook, 'l') end\n"
                 "  return 0 end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string type = std::string("Keep_") + c.name, to = type + ":1";
        writeFile(type + ".lua", std::string("function init(m) return 0 end\n") + c.run +
                                     "\nfunction look() first = first or (kept and kept.data) end\n");
        // look() runs after each post and sets "first" only once, as soon as something has been
        // kept. If "a" is kept, "first" stays "a", whatever "kept" shows later.
        for (const char *data : {"a", "b"}) {
            post("t:1", to.c_str(), data);
            LuaContext *ctx = luaFindContext(to.c_str());
            ASSERT_NE(ctx, nullptr);
            lua_getglobal(ctx->state, "look");
            ASSERT_EQ(lua_pcall(ctx->state, 0, 0, 0), 0);
        }
        const std::string first = globalText(to.c_str(), "first");
        // This also guards the raw stack access below: "first" is set only if "kept" is a table,
        // and lua_getfield on nil would raise an error outside any protected call.
        ASSERT_NE(first, "(nil)");
        // The sender and info differ from the first messages too, so a table used again would give
        // itself away in from as well as in data.
        for (const char *data : {"c", "d"}) post("t:2", to.c_str(), data, 0, "i");
        lua_State *L = luaFindContext(to.c_str())->state;
        lua_getglobal(L, "kept");
        lua_getfield(L, -1, "data");
        EXPECT_EQ(std::string(lua_tostring(L, -1)), first);
        // The data value now lies on top, so "kept" has moved from -1 to -2.
        lua_getfield(L, -2, "from");
        EXPECT_STRNE(lua_tostring(L, -1), "t:2");
        lua_pop(L, 3);
    }
}

TEST_F(MessageTable, ReadersSeeWhatAFreshTableShows) {
    // The same messages into a run that only reads its table and into one that passes it on
    // (so always has a fresh one); fields a script set must not reach the next message.
    const std::string record = "log = (log or '') .. m.from .. '|' .. m.to .. '|' .. m.data .. '|' ..\n"
                               "  tostring(m.info) .. '|' .. m.delay .. '|' .. m.instance .. '|' ..\n"
                               "  tostring(m.mark) .. '|' .. tostring(m.counter) .. ';'\n";
    // mark is written after the record is taken, so a mark left over from one message would show
    // in the line of the next. Reader never sets it and expects nil throughout.
    writeFile("Reader.lua", "function init(m) return 0 end\nfunction run(m)\n" + record + "return 0 end\n");
    writeFile("Passer.lua", "function init(m) return 0 end\nfunction note(m)\n" + record +
                                "m.mark = 'set' end\nfunction run(m) note(m) return 0 end\n");
    struct Message {
        const char *from, *data, *info, *counter;
    };
    // Messages with info or a counter are followed by ones without, so a value left in a used
    // table would show. The empty info of "five" before the missing one of "six" keeps "" and nil
    // apart.
    const Message messages[] = {
        {"t:1", "one", nullptr, nullptr}, {"t:2", "two", "i2", "c"}, {"t:1", "three", nullptr, nullptr},
        {"t:3", "", "i4", nullptr},       {"t:1", "five", "", nullptr},   {"t:1", "six", nullptr, nullptr},
        {"t:1", "seven", "", nullptr}};
    for (const char *type : {"Reader", "Passer"}) {
        const std::string to = std::string(type) + ":7";
        for (const Message &m : messages) post(m.from, to.c_str(), m.data, 0, m.info, m.counter);
    }
    const std::string reader = globalText("Reader:7", "log");
    std::string passer = globalText("Passer:7", "log");
    // The two logs may differ only in the type within the address. Both names have six letters,
    // and a replaced spot no longer matches, so the search moves on and ends.
    for (size_t at = passer.find("Passer:7"); at != std::string::npos; at = passer.find("Passer:7", at))
        passer.replace(at, 6, "Reader");
    EXPECT_EQ(reader, passer);
    // Equal logs could still be wrong in the same way, so one stretch is compared with a literal.
    // "three" shows nil for the info and counter that "two" had, and the empty data of the next
    // message stands between two bars.
    EXPECT_NE(reader.find("three|nil|0|1|nil|nil;t:3|Reader:7||i4|0|1|nil|nil;"), std::string::npos) << reader;
}

}  // namespace
}  // namespace dorvel
