// The dv module's functions: bus messages, counters, ids, the log and the exit.
// Lua errors unwind these functions with longjmp: nothing with a destructor lives here.

#include "scripting/dv.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "scripting/dorvellua.h"
#include "scripting/registry.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvellua";

const char *orNull(const char *text) { return text != nullptr ? text : "(null)"; }

// A text argument is a string or a number (its decimal text).
const char *fieldText(lua_State *L, int index) {
    return lua_isstring(L, index) ? lua_tostring(L, index) : nullptr;
}

// A counter maximum is truncated to an integer and stored modulo 2^32, so -1 is the
// largest maximum; values beyond the 64-bit range are clamped first.
uint32_t counterMaximum(lua_Number value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return UINT32_MAX;
    if (value <= -9.2e18) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

}  // namespace

void error_handler(lua_State *L, const char *format, ...) {
    (void)L;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    logRecord(text);
}

int luaC_SendMessage(lua_State *L) noexcept {
    int msg = lua_gettop(L);
    if (msg == 0) {
        lua_pushnil(L);
        msg = 1;
    }
    if (!lua_istable(L, msg)) DVLOG(0, "msg is not a table");

    // Indexing what is not a table raises the script's own Lua error here.
    lua_getfield(L, msg, "data");
    const char *data = fieldText(L, -1);
    if (data == nullptr) DVLOG(0, "invalid msg element 'data'");
    lua_getfield(L, msg, "from");
    const char *from = fieldText(L, -1);
    if (from == nullptr) DVLOG(0, "invalid msg element 'from' data='%s'", orNull(data));
    lua_getfield(L, msg, "to");
    const char *to = fieldText(L, -1);
    if (to == nullptr)
        DVLOG(0, "invalid msg element 'to' from='%s' data='%s'", orNull(from), orNull(data));
    lua_getfield(L, msg, "info");
    const char *info = fieldText(L, -1);
    if (info == nullptr) info = "";
    lua_getfield(L, msg, "delay");
    int64_t delay = 0;
    if (lua_isstring(L, -1)) {
        delay = strtoll(lua_tostring(L, -1), nullptr, 10);
    } else if (!lua_isnil(L, -1)) {
        DVLOG(0, "invalid msg element 'delay'");
    }
    lua_getfield(L, msg, "counter");
    const char *counter = fieldText(L, -1);
    if (counter == nullptr) counter = "";

    // The texts stay on this stack until the message has been delivered or copied.
    BUS_SEND(from, to, data, info, counter, delay, 0);
    return 0;
}

int luaC_newCounter(lua_State *L) noexcept {
    const char *id = fieldText(L, 1);
    if (id == nullptr) {
        error_handler(L, "%s: id is not a string\n", __func__);
        return 0;
    }
    if (!lua_isnumber(L, 2)) {
        error_handler(L, "%s: init is not a number\n", __func__);
        return 0;
    }
    int rc = newCounter(id, counterMaximum(lua_tonumber(L, 2)));
    if (rc != 0) error_handler(L, "%s: can't alloc new Counter'%s' rc=%d\n", __func__, id, rc);
    return 0;
}

int luaC_incCounter(lua_State *L) noexcept {
    const char *id = fieldText(L, 1);
    if (id == nullptr) {
        error_handler(L, "%s: id is not a string\n", __func__);
        return 0;
    }
    int rc = incCounter(id);
    if (rc == -2) error_handler(L, "%s: can't find Counter'%s' rc=%d\n", __func__, id, rc);
    lua_pushboolean(L, rc != -1);
    return 1;
}

int luaC_decCounter(lua_State *L) noexcept {
    const char *id = fieldText(L, 1);
    if (id == nullptr) {
        error_handler(L, "%s: id is not a string\n", __func__);
        return 0;
    }
    int rc = decCounter(id);
    if (rc == -2) error_handler(L, "%s: can't find Counter'%s' rc=%d\n", __func__, id, rc);
    lua_pushboolean(L, rc != -1);
    return 1;
}

int luaC_delCounter(lua_State *L) noexcept {
    const char *id = fieldText(L, 1);
    if (id == nullptr) {
        error_handler(L, "%s: id is not a string\n", __func__);
        return 0;
    }
    delCounter(id);
    return 0;
}

int luaC_registerId(lua_State *L) noexcept {
    const char *id = fieldText(L, 1);
    if (id == nullptr) {
        error_handler(L, "%s: id is not a string\n", __func__);
        return 0;
    }
    // Only a live instance's own state registers: not the script file's top level while
    // the instance is being made, and not a coroutine.
    LuaContext *ctx = luaFindContextByState(L);
    if (ctx == nullptr) return 0;
    LuaContextName *entry = contextNameNew(ctx->address, id);
    if (entry == nullptr) {
        error_handler(L, "%s: can't add new id\n", __func__);
        return 0;
    }
    DVLOG(4, "REGISTER: add '%s' to '%s'", entry->id, entry->owner);
    contextNameAdd(entry);
    DVLOG(0, "luacontextnamecount is %d", contextNameCount());
    return 0;
}

int luaC_deregisterId(lua_State *L) noexcept {
    const char *id = fieldText(L, 1);
    if (id == nullptr) {
        error_handler(L, "%s: id is not a string\n", __func__);
        return 0;
    }
    DVLOG(4, "REGISTER: deregister '%s'", id);
    LuaContextName *entry = contextNameFind(id);
    if (entry == nullptr) {
        error_handler(L, "%s: can't del '%s'\n", __func__, id);
        return 0;
    }
    contextNameRemove(entry);
    return 0;
}

int luaC_debug(lua_State *L) noexcept {
    const char *text = fieldText(L, 1);
    if (text == nullptr) {
        error_handler(L, "%s: id is not a string\n", __func__);
        return 0;
    }
    debug(0, "%s\n", text);
    return 0;
}

int luaC_exit(lua_State *L) noexcept {
    (void)L;
    exit(0);
}

const luaL_Reg luaCalls[] = {
    {"msgTx", luaC_SendMessage},
    {"newCounter", luaC_newCounter},
    {"incCounter", luaC_incCounter},
    {"decCounter", luaC_decCounter},
    {"delCounter", luaC_delCounter},
    {"registerId", luaC_registerId},
    {"deregisterId", luaC_deregisterId},
    {"debug", luaC_debug},
    {"exit", luaC_exit},
    {nullptr, nullptr},
};

}  // namespace dorvel
