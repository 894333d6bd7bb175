/*
 * Opens a Lua library whose function list is nothing but its terminator.
 */
#include "scripting/mod_ccapi.h"

namespace dorvel {

namespace {
const luaL_Reg ccapilib[] = {
    {nullptr, nullptr},
};
}  // namespace

int luaopen_ccapi(lua_State *L) noexcept {
    luaL_openlib(L, "ccapi", ccapilib, 0);
    return 1;
}

}  // namespace dorvel
