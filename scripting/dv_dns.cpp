// The dv functions resolve, setPrefered and delPrefered. A Lua error unwinds with
// longjmp: the result with its rows is computed first, without Lua, and the result
// table is built inside lua_cpcall, so no destructor is ever skipped.

#include "scripting/dv_dns.h"

#include <cstdio>
#include <iterator>

#include "daemon/dns_cache.h"
#include "daemon/dns_resolve.h"
#include "daemon/dorvel.h"
#include "scripting/dv.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvellua";

// Registry key under which the protected builder leaves the result table.
char resolveResultKey;

// Registry key of the table that keeps the result's field names, at the indices of
// ResolveField: a name taken from there is stored without being hashed and looked up
// again for every row.
char resolveFieldsKey;

constexpr const char *kResolveFields[] = {"query", "name",   "address", "error", "hasSrvRecord",
                                          "type",  "ip",     "port",    "prio",  "weight",
                                          "order"};
enum ResolveField {
    RF_QUERY = 1, RF_NAME, RF_ADDRESS, RF_ERROR, RF_HAS_SRV_RECORD,
    RF_TYPE, RF_IP, RF_PORT, RF_PRIO, RF_WEIGHT, RF_ORDER
};

struct ResolveCall {
    const char             *name;
    const DnsResolveResult *result;
};

// pushResolveFields pushes the table of field names, made on the state's first resolve.
void pushResolveFields(lua_State *L) {
    lua_pushlightuserdata(L, &resolveFieldsKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    constexpr int count = static_cast<int>(std::size(kResolveFields));
    lua_createtable(L, count, 0);
    for (int k = 0; k < count; ++k) {
        lua_pushstring(L, kResolveFields[k]);
        lua_rawseti(L, -2, k + 1);
    }
    lua_pushlightuserdata(L, &resolveFieldsKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// setField stores the value on top in the table below it under the field's name. The
// tables are new and without metatables, so a raw store does what lua_setfield would.
void setField(lua_State *L, int fields, ResolveField field) {
    lua_rawgeti(L, fields, field);
    lua_insert(L, -2);
    lua_rawset(L, -3);
}

void setNumberText(lua_State *L, int fields, ResolveField field, int value) {
    dvPushNumberText(L, value);
    setField(L, fields, field);
}

// addIpAddresses stores one row under the key index (a string) of the table on top.
void addIpAddresses(lua_State *L, int fields, const DnsTarget &row, int index) {
    dvPushNumberText(L, index);
    lua_createtable(L, 0, 6);
    lua_pushstring(L, row.type.c_str());
    setField(L, fields, RF_TYPE);
    lua_pushstring(L, row.ip.c_str());
    setField(L, fields, RF_IP);
    setNumberText(L, fields, RF_PORT, row.port);
    setNumberText(L, fields, RF_PRIO, row.prio);
    setNumberText(L, fields, RF_WEIGHT, row.weight);
    setNumberText(L, fields, RF_ORDER, row.order);
    lua_rawset(L, -3);
}

// buildResolveTable (protected) leaves the result table in the registry.
int buildResolveTable(lua_State *L) noexcept {
    const auto *call = static_cast<const ResolveCall *>(lua_touserdata(L, 1));
    const DnsResolveResult *result = call->result;
    pushResolveFields(L);
    const int fields = lua_gettop(L);
    lua_pushstring(L, call->name);
    const int name = lua_gettop(L);
    lua_pushlightuserdata(L, &resolveResultKey);
    lua_createtable(L, 0, 5);
    lua_pushvalue(L, name);
    setField(L, fields, RF_QUERY);
    lua_pushvalue(L, name);
    setField(L, fields, RF_NAME);
    lua_createtable(L, 0, static_cast<int>(result->rows.size()));
    for (size_t k = 0; k < result->rows.size(); ++k)
        addIpAddresses(L, fields, result->rows[k], static_cast<int>(k) + 1);
    setField(L, fields, RF_ADDRESS);
    if (result->error != 0) {
        lua_pushinteger(L, result->error);
        setField(L, fields, RF_ERROR);
    }
    lua_pushinteger(L, result->hasSrvRecord);
    setField(L, fields, RF_HAS_SRV_RECORD);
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
