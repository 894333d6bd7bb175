#pragma once
// The dv module: the functions through which scripts reach the daemon. A bad argument
// never raises a Lua error; it is reported with error_handler and answered with no
// result or false.

#include <lua.hpp>

namespace dorvel {

// luaCalls is the module's {name, function} table, closed by an empty entry.
extern const luaL_Reg luaCalls[];

// error_handler writes one formatted line straight to the system log at LOG_INFO
// (not through the daemon's levels). The format's first "%s" is the C function's name.
void error_handler(lua_State *L, const char *format, ...) __attribute__((format(printf, 2, 3)));

int luaC_SendMessage(lua_State *L) noexcept;
int luaC_newCounter(lua_State *L) noexcept;
int luaC_incCounter(lua_State *L) noexcept;
int luaC_decCounter(lua_State *L) noexcept;
int luaC_delCounter(lua_State *L) noexcept;
int luaC_registerId(lua_State *L) noexcept;
int luaC_deregisterId(lua_State *L) noexcept;
int luaC_debug(lua_State *L) noexcept;
int luaC_exit(lua_State *L) noexcept;

}  // namespace dorvel
