#pragma once
// The script module ccapi: registered for the scripts that look for it, with no
// functions at all.

#include <lua.hpp>

namespace dorvel {

// luaopen_ccapi registers an empty table as the global "ccapi"; returns 1.
int luaopen_ccapi(lua_State *L) noexcept;

}  // namespace dorvel
