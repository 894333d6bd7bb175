#pragma once
// The script module bit: bit operations on 64-bit integers carried in Lua's numbers
// (doubles). Arguments are taken as unsigned or signed 64-bit views of the number;
// results come back as the nearest double, so values above 2^53 are rounded.

#include <lua.hpp>

#include <cstdint>

namespace dorvel {

// bitUnsignedView truncates x toward zero into an unsigned 64-bit integer, negative
// values in two's complement (-1 is 2^64 - 1). Values outside -2^63 .. 2^64 saturate
// there, NaN is 0.
uint64_t bitUnsignedView(lua_Number x);

// bitSignedView truncates x toward zero into a signed 64-bit integer; values outside
// -2^63 .. 2^63 saturate there, NaN is 0.
int64_t bitSignedView(lua_Number x);

// luaopen_bit registers the table bitlib as the global "bit" and returns 1 (the table).
int luaopen_bit(lua_State *L) noexcept;

}  // namespace dorvel
