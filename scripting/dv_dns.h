#pragma once
// The dv functions over the DNS cache: resolve, setPrefered and delPrefered. Bad
// arguments are reported with error_handler and answered with no result.

struct lua_State;

namespace dorvel {

// luaC_resolve is dv.resolve(requester, name [, hint [, ipMode]]): the result table
// {query, name, address = {["1"] = row, ...}, [error = -1], hasSrvRecord}.
int luaC_resolve(lua_State *L) noexcept;

// luaC_setPrefered is dv.setPrefered(name, address, port); no result.
int luaC_setPrefered(lua_State *L) noexcept;

// luaC_delPrefered is dv.delPrefered(name); no result.
int luaC_delPrefered(lua_State *L) noexcept;

}  // namespace dorvel
