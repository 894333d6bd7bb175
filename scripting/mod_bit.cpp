// The script module bit. Every argument goes through luaL_checknumber, so a wrong
// argument is the interpreter's standard error raised into the script; nothing with a
// destructor lives in these functions.

#include "scripting/mod_bit.h"

#include <cmath>

namespace dorvel {

namespace {

// 2^63 and 2^64 as doubles, both exact.
constexpr lua_Number kTwoTo63 = 9223372036854775808.0;
constexpr lua_Number kTwoTo64 = 18446744073709551616.0;

uint64_t unsignedArg(lua_State *L, int index) { return bitUnsignedView(luaL_checknumber(L, index)); }

int64_t signedArg(lua_State *L, int index) { return bitSignedView(luaL_checknumber(L, index)); }

// Only the low six bits of a count are used: -1 counts as 63, 64 as 0.
unsigned shiftArg(lua_State *L, int index) {
    return static_cast<unsigned>(static_cast<uint64_t>(signedArg(L, index)) & 63u);
}

int pushUnsigned(lua_State *L, uint64_t value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 1;
}

int pushSigned(lua_State *L, int64_t value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 1;
}

int bit_bnot(lua_State *L) noexcept { return pushUnsigned(L, ~unsignedArg(L, 1)); }

int bit_band(lua_State *L) noexcept {
    uint64_t value = unsignedArg(L, 1);
    for (int i = 2, n = lua_gettop(L); i <= n; ++i) value &= unsignedArg(L, i);
    return pushUnsigned(L, value);
}

int bit_bor(lua_State *L) noexcept {
    uint64_t value = unsignedArg(L, 1);
    for (int i = 2, n = lua_gettop(L); i <= n; ++i) value |= unsignedArg(L, i);
    return pushUnsigned(L, value);
}

int bit_bxor(lua_State *L) noexcept {
    uint64_t value = unsignedArg(L, 1);
    for (int i = 2, n = lua_gettop(L); i <= n; ++i) value ^= unsignedArg(L, i);
    return pushUnsigned(L, value);
}

int bit_lshift(lua_State *L) noexcept {
    uint64_t value = unsignedArg(L, 1);
    return pushUnsigned(L, value << shiftArg(L, 2));
}

// rshift is the arithmetic shift (copies of the sign bit come in), arshift the logical
// one: scripts were written against these names, so they stay the wrong way round.
int bit_rshift(lua_State *L) noexcept {
    int64_t value = signedArg(L, 1);
    return pushSigned(L, value >> shiftArg(L, 2));
}

int bit_arshift(lua_State *L) noexcept {
    uint64_t value = unsignedArg(L, 1);
    return pushUnsigned(L, value >> shiftArg(L, 2));
}

int bit_mod(lua_State *L) noexcept {
    uint64_t value = unsignedArg(L, 1);
    uint64_t divisor = unsignedArg(L, 2);
    if (divisor == 0) return luaL_argerror(L, 2, "division by zero");
    return pushUnsigned(L, value % divisor);
}

const luaL_Reg bitlib[] = {
    {"bnot", bit_bnot},     {"band", bit_band},   {"bor", bit_bor},
    {"bxor", bit_bxor},     {"lshift", bit_lshift}, {"rshift", bit_rshift},
    {"arshift", bit_arshift}, {"mod", bit_mod},   {nullptr, nullptr},
};

}  // namespace

uint64_t bitUnsignedView(lua_Number x) {
    if (std::isnan(x)) return 0;
    if (x >= kTwoTo64) return UINT64_MAX;
    if (x >= 0) return static_cast<uint64_t>(x);
    return static_cast<uint64_t>(bitSignedView(x));
}

int64_t bitSignedView(lua_Number x) {
    if (std::isnan(x)) return 0;
    if (x >= kTwoTo63) return INT64_MAX;
    if (x <= -kTwoTo63) return INT64_MIN;
    return static_cast<int64_t>(x);
}

int luaopen_bit(lua_State *L) noexcept {
    luaL_openlib(L, "bit", bitlib, 0);
    return 1;
}

}  // namespace dorvel
