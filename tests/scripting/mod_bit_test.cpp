// The script module bit, driven from Lua: the two views of a number, the shift count,
// the variadic combiners, saturation outside the 64-bit range and the zero divisor.

#include "scripting/mod_bit.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/scripting/support/module_state.h"

namespace dorvel {
namespace {

// Each case compares a call with the value it must give, both printed exactly.
struct Case {
    const char *call;
    const char *expected;   // a Lua expression
};

const Case kCases[] = {
    // rshift is the arithmetic shift, arshift the logical one.
    {"bit.rshift(-8, 1)", "-4"},
    {"bit.arshift(-8, 1)", "2^63"},   // 2^63 - 4, rounded to the nearest double
    {"bit.rshift(-1, 63)", "-1"},
    {"bit.arshift(-1, 63)", "1"},
    {"bit.rshift(256, 4)", "16"},
    {"bit.arshift(256, 4)", "16"},
    // The shift count is taken modulo 64.
    {"bit.lshift(1, 64)", "1"},
    {"bit.lshift(1, 63)", "2^63"},
    {"bit.lshift(1, -1)", "2^63"},
    {"bit.lshift(3, 65)", "6"},
    {"bit.lshift(2^63, 1)", "0"},     // bits above bit 63 are lost
    // Negative values are taken in two's complement.
    {"bit.band(-1, 255)", "255"},
    {"bit.bnot(0)", "2^64"},          // 2^64 - 1, rounded
    {"bit.bnot(-1)", "0"},
    {"bit.mod(-1, 10)", "5"},         // 18446744073709551615 % 10
    {"bit.mod(17, 5)", "2"},
    // Variadic combiners take every argument; one argument gives its own view.
    {"bit.band(7)", "7"},
    {"bit.bor(1, 2, 4, 8)", "15"},
    {"bit.bxor(5, 3, 1)", "7"},
    {"bit.band(0xff, 0xf0, 0x3c)", "0x30"},
    {"bit.bor(-2^63, 1)", "2^63"},    // 2^63 + 1, rounded
    // Truncation toward zero; texts convert.
    {"bit.band(5.9, -1)", "5"},
    {"bit.band(-1.5, 0xff)", "0xff"},
    {"bit.band('12', 10)", "8"},
    // The largest and smallest values of each view.
    {"bit.band(2^64 - 2^11, -1)", "2^64 - 2^11"},
    {"bit.rshift(-2^63, 63)", "-1"},
    {"bit.arshift(-2^63, 63)", "1"},
    {"bit.band(-2^63, -1)", "2^63"},
    // Outside the range the views saturate, NaN is 0.
    {"bit.band(2^70, -1)", "2^64"},
    {"bit.arshift(2^64, 63)", "1"},
    {"bit.rshift(2^70, 0)", "2^63"},
    {"bit.rshift(-2^70, 0)", "-2^63"},
    {"bit.band(-2^70, -1)", "2^63"},
    {"bit.band(1/0, 1)", "1"},
    {"bit.band(0/0, -1)", "0"},
    {"bit.lshift(1, 0/0)", "1"},
    {"bit.mod(5, 2^70)", "5"},
};

TEST(BitModule, Cases) {
    testing::ModuleState lua({luaopen_bit});
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.call);
        std::vector<std::string> got = lua.run(std::string("return string.format('%.17g', ") +
                                               c.call + "), string.format('%.17g', " +
                                               c.expected + ")");
        ASSERT_EQ(got.size(), 2u) << got[0];
        EXPECT_EQ(got[0], got[1]);
    }
}

TEST(BitModule, ArgumentErrorsAreRaisedIntoTheScript) {
    struct Error {
        const char *call;
        const char *message;
    };
    const Error errors[] = {
        {"bit.mod(5, 0)", "bad argument #2 to 'mod' (division by zero)"},
        {"bit.mod(5, 0.5)", "bad argument #2 to 'mod' (division by zero)"},
        {"bit.band({})", "bad argument #1 to 'band' (number expected, got table)"},
        {"bit.bor(1, 2, 'x')", "bad argument #3 to 'bor' (number expected, got string)"},
        {"bit.bnot()", "bad argument #1 to 'bnot' (number expected, got no value)"},
        {"bit.lshift(1)", "bad argument #2 to 'lshift' (number expected, got no value)"},
    };
    testing::ModuleState lua({luaopen_bit});
    for (const Error &e : errors) {
        SCOPED_TRACE(e.call);
        std::string got = lua.one(std::string("return ") + e.call);
        EXPECT_NE(got.find(e.message), std::string::npos) << got;
    }
}

TEST(BitModule, RegistersTheEightFunctionsAsGlobalBit) {
    testing::ModuleState lua({});
    lua_pushcfunction(lua.state(), luaopen_bit);
    lua_call(lua.state(), 0, 1);
    lua_setglobal(lua.state(), "returned");
    EXPECT_EQ(lua.one("return returned == bit"), "true");
    EXPECT_EQ(lua.one("local n = 0 for k, v in pairs(bit) do n = n + 1 end return n"), "8");
}

}  // namespace
}  // namespace dorvel
