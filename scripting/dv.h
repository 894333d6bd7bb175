#pragma once
// The dv module: the functions through which scripts reach the daemon. A bad argument
// never raises a Lua error; it is reported with error_handler and answered with no
// result or false.

#include <lua.hpp>

#include <cstddef>
#include <string_view>

namespace dorvel {

// luaCalls is the module's {name, function} table, closed by an empty entry.
extern const luaL_Reg luaCalls[];

// dvKeepMessageKeys replaces msgTx in the dv table on top of L's stack by the same
// function holding the names of the fields it reads, so that a message costs no look-up
// of those names among the state's strings. msgTx works without them too.
void dvKeepMessageKeys(lua_State *L);

// dvPushNumberText pushes the decimal text of value: the numbers scripts get as strings.
// dvNumberText writes it into text and returns it (not NUL-terminated).
constexpr size_t DV_NUMBER_TEXT_SIZE = 12;  // "-2147483648"
void dvPushNumberText(lua_State *L, int value);
std::string_view dvNumberText(char (&text)[DV_NUMBER_TEXT_SIZE], int value);

// error_handler writes one formatted line straight to the system log at LOG_INFO
// (not through the daemon's levels). The format's first "%s" is the C function's name.
void error_handler(lua_State *L, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The path whose modification time dv.configChanged reports: "/data/config.lua", or
// DORVEL_CONFIG_LUA, read from the environment on first use.
constexpr const char DV_CONFIG_PATH[] = "/data/config.lua";
constexpr int DV_UNIQUE_ID_MAX = 32767;      // dv.getUniqueId wraps to 0 after it
constexpr int DV_UNIQUE_COUNT_MAX = 999;     // dv.getUniqueCount wraps to 0 after it

// dvConfigPath returns the configuration file's path; dvSetConfigPath replaces it
// (tests; the text must outlive its use, nullptr goes back to the default).
const char *dvConfigPath();
void dvSetConfigPath(const char *path);

// The functions behind luaCalls; each is called by Lua with the script's arguments.
int luaC_SendMessage(lua_State *L) noexcept;
int luaC_newCounter(lua_State *L) noexcept;
int luaC_incCounter(lua_State *L) noexcept;
int luaC_decCounter(lua_State *L) noexcept;
int luaC_delCounter(lua_State *L) noexcept;
int luaC_getUniqueId(lua_State *L) noexcept;
int luaC_getUniqueCount(lua_State *L) noexcept;
int luaC_setInfoString(lua_State *L) noexcept;
int luaC_registerId(lua_State *L) noexcept;
int luaC_deregisterId(lua_State *L) noexcept;
int luaC_deregisterAllAndMarkAvailable(lua_State *L) noexcept;
int luaC_getNumberOfInstances(lua_State *L) noexcept;
int luaC_findInstancesByPartialName(lua_State *L) noexcept;
int luaC_configChanged(lua_State *L) noexcept;
int luaC_startStopClock(lua_State *L) noexcept;
int luaC_stopStopClock(lua_State *L) noexcept;
int luaC_debug(lua_State *L) noexcept;
int luaC_exit(lua_State *L) noexcept;

// luaC_startNetworkServer is dv.startNetworkServer(type, port, parser, target,
// logTarget, caFile, certFile, keyFile): true when the server stands, else false
// (scripting/dv_net.cpp).
int luaC_startNetworkServer(lua_State *L) noexcept;

}  // namespace dorvel
