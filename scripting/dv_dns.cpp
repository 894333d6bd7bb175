// The dv functions resolve, setPrefered and delPrefered. A Lua error unwinds with
// longjmp: the result with its rows is computed first, without Lua, and the result
// table is built inside lua_cpcall, so no destructor is ever skipped.

#include "scripting/dv_dns.h"

#include <cstdio>

#include "daemon/dns_cache.h"
#include "daemon/dns_resolve.h"
#include "daemon/dorvel.h"
#include "scripting/dv.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvellua";

// Registry key under which the protected builder leaves the result table.
char resolveResultKey;

struct ResolveCall {
    const char             *name;
    const DnsResolveResult *result;
};

void setNumberText(lua_State *L, const char *field, int value) {
    dvPushNumberText(L, value);
    lua_setfield(L, -2, field);
}

// addIpAddresses stores one row under the key index (a string) of the table on top.
void addIpAddresses(lua_State *L, const DnsTarget &row, int index) {
    dvPushNumberText(L, index);
    lua_createtable(L, 0, 6);
    lua_pushstring(L, row.type.c_str());
    lua_setfield(L, -2, "type");
    lua_pushstring(L, row.ip.c_str());
    lua_setfield(L, -2, "ip");
    setNumberText(L, "port", row.port);
    setNumberText(L, "prio", row.prio);
    setNumberText(L, "weight", row.weight);
    setNumberText(L, "order", row.order);
    lua_settable(L, -3);
}

// buildResolveTable (protected) leaves the result table in the registry.
int buildResolveTable(lua_State *L) noexcept {
    const auto *call = static_cast<const ResolveCall *>(lua_touserdata(L, 1));
    const DnsResolveResult *result = call->result;
    lua_pushlightuserdata(L, &resolveResultKey);
    lua_createtable(L, 0, 5);
    lua_pushstring(L, call->name);
    lua_setfield(L, -2, "query");
    lua_pushstring(L, call->name);
    lua_setfield(L, -2, "name");
    lua_createtable(L, 0, static_cast<int>(result->rows.size()));
    for (size_t k = 0; k < result->rows.size(); ++k)
        addIpAddresses(L, result->rows[k], static_cast<int>(k) + 1);
    lua_setfield(L, -2, "address");
    if (result->error != 0) {
        lua_pushinteger(L, result->error);
        lua_setfield(L, -2, "error");
    }
    lua_pushinteger(L, result->hasSrvRecord);
    lua_setfield(L, -2, "hasSrvRecord");
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

// resolveInto answers the request and pushes the result table; 1 result, or 0 when the
// table could not be built.
int resolveInto(lua_State *L, const char *requester, const char *name, const char *hint,
                const char *ipMode) {
    DnsResolveResult result;
    dnsResolve(requester, name, hint, ipMode, &result);
    ResolveCall call{name, &result};
    if (lua_cpcall(L, buildResolveTable, &call) != 0) {
        const char *text = lua_tostring(L, -1);
        DVLOG(0, "error: %s", text != nullptr ? text : "(error object is not a string)");
        lua_pop(L, 1);
        return 0;
    }
    lua_pushlightuserdata(L, &resolveResultKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(L, &resolveResultKey);
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 1;
}

}  // namespace

int luaC_resolve(lua_State *L) noexcept {
    const int arguments = lua_gettop(L);
    if (arguments < 2) {
        error_handler(L, "%s: less then 2 parameters given\n", __func__);
        return 0;
    }
    if (!lua_isstring(L, 1) || !lua_isstring(L, 2)) return 0;
    for (int k = 3; k <= arguments && k <= 4; ++k) {
        if (!lua_isstring(L, k)) {
            error_handler(L, "%s: value is not a string\n", __func__);
            return 0;
        }
    }
    // Numbers become strings here, which may raise a memory error: nothing with a
    // destructor lives yet.
    const char *requester = lua_tostring(L, 1);
    const char *name = lua_tostring(L, 2);
    const char *hint = arguments >= 3 ? lua_tostring(L, 3) : nullptr;
    const char *ipMode = arguments >= 4 ? lua_tostring(L, 4) : nullptr;
    return resolveInto(L, requester, name, hint, ipMode);
}

int luaC_setPrefered(lua_State *L) noexcept {
    if (lua_gettop(L) < 3) {
        error_handler(L, "%s: less then 3 parameters given\n", __func__);
        return 0;
    }
    for (int k = 1; k <= 3; ++k) {
        if (!lua_isstring(L, k)) {
            error_handler(L, "%s: value is not a string\n", __func__);
            return 0;
        }
    }
    const char *name = lua_tostring(L, 1);
    const char *address = lua_tostring(L, 2);
    const char *port = lua_tostring(L, 3);
    dnsPreferedSet(name, address, myAtoi(port, 0));
    return 0;
}

int luaC_delPrefered(lua_State *L) noexcept {
    if (lua_gettop(L) < 1) {
        error_handler(L, "%s: less then 1 parameters given\n", __func__);
        return 0;
    }
    if (!lua_isstring(L, 1)) {
        error_handler(L, "%s: value is not a string\n", __func__);
        return 0;
    }
    dnsPreferedDel(lua_tostring(L, 1));
    return 0;
}

}  // namespace dorvel
