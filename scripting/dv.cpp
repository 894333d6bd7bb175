// The dv module's functions: bus messages, counters, ids, unique numbers, info
// strings, the registry search, the configuration's time, the log and the exit.
// Lua errors unwind these functions with longjmp: nothing with a destructor lives here.

#include "scripting/dv.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"
#include "scripting/dorvellua.h"
#include "scripting/dv_dns.h"
#include "scripting/registry.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvellua";

// The module's process-wide numbers, shared by all instances.
struct DvState {
    int32_t     unique_id;     // next text of dv.getUniqueId
    int32_t     UniqueCount;   // next text of dv.getUniqueCount
    const char *configPath;    // nullptr until first use
};
DvState dvState = {0, 0, nullptr};

const char *orNull(const char *text) { return text != nullptr ? text : "(null)"; }

// A text argument is a string or a number (its decimal text); lua_tostring gives nullptr
// for anything else, so it alone tells them apart.
const char *fieldText(lua_State *L, int index) { return lua_tostring(L, index); }

// A counter maximum is truncated to an integer and stored modulo 2^32, so -1 is the
// largest maximum; values beyond the 64-bit range are clamped first.
uint32_t counterMaximum(lua_Number value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return UINT32_MAX;
    if (value <= -9.2e18) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

// pushCountText pushes the decimal text of *value and advances it, wrapping after max.
int pushCountText(lua_State *L, int32_t *value, int32_t max) {
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(*value));
    *value = *value >= max ? 0 : *value + 1;
    lua_pushstring(L, text);
    return 1;
}

// A time in seconds from a script: truncated, and clamped to what a time_t holds.
int64_t wholeSeconds(lua_Number value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

}  // namespace

const char *dvConfigPath() {
    if (dvState.configPath == nullptr) {
        const char *relocated = getenv("DORVEL_CONFIG_LUA");
        dvState.configPath = relocated != nullptr && relocated[0] != '\0' ? relocated : DV_CONFIG_PATH;
    }
    return dvState.configPath;
}

void dvSetConfigPath(const char *path) { dvState.configPath = path; }

void error_handler(lua_State *L, const char *format, ...) {
    (void)L;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    logRecord(text);
}

namespace {

// The fields msgTx reads, in the order of its upvalues where dvKeepMessageKeys made it.
constexpr const char *kMsgTxNames[] = {"data", "from", "to", "info", "delay", "counter"};
enum MsgTxName { MT_DATA = 1, MT_FROM, MT_TO, MT_INFO, MT_DELAY, MT_COUNTER };

// namesKept tells whether this msgTx has the names as upvalues: all of them or none.
bool namesKept(lua_State *L) { return lua_type(L, lua_upvalueindex(MT_DATA)) == LUA_TSTRING; }

// pushMsgField pushes msg[name] as lua_getfield does (metamethods included), with the
// name from msgTx's upvalues when it has them (named).
void pushMsgField(lua_State *L, int msg, MsgTxName name, bool named) {
    if (named) {
        lua_pushvalue(L, lua_upvalueindex(name));
        lua_gettable(L, msg);
    } else {
        lua_getfield(L, msg, kMsgTxNames[name - 1]);
    }
}

}  // namespace

std::string_view dvNumberText(char (&text)[DV_NUMBER_TEXT_SIZE], int value) {
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return {text, static_cast<size_t>(end - text)};
}

void dvPushNumberText(lua_State *L, int value) {
    char text[DV_NUMBER_TEXT_SIZE];
    std::string_view number = dvNumberText(text, value);
    lua_pushlstring(L, number.data(), number.size());
}

void dvKeepMessageKeys(lua_State *L) {
    for (const char *name : kMsgTxNames) lua_pushstring(L, name);
    lua_pushcclosure(L, luaC_SendMessage, static_cast<int>(std::size(kMsgTxNames)));
    lua_setfield(L, -2, "msgTx");
}

int luaC_SendMessage(lua_State *L) noexcept {
    int msg = lua_gettop(L);
    if (msg == 0) {
        lua_pushnil(L);
        msg = 1;
    }
    if (!lua_istable(L, msg)) DVLOG(0, "msg is not a table");
    const bool named = namesKept(L);

    // Indexing what is not a table raises the script's own Lua error here.
    pushMsgField(L, msg, MT_DATA, named);
    const char *data = fieldText(L, -1);
    if (data == nullptr) DVLOG(0, "invalid msg element 'data'");
    pushMsgField(L, msg, MT_FROM, named);
    const char *from = fieldText(L, -1);
    if (from == nullptr) DVLOG(0, "invalid msg element 'from' data='%s'", orNull(data));
    pushMsgField(L, msg, MT_TO, named);
    const char *to = fieldText(L, -1);
    if (to == nullptr)
        DVLOG(0, "invalid msg element 'to' from='%s' data='%s'", orNull(from), orNull(data));
    pushMsgField(L, msg, MT_INFO, named);
    const char *info = fieldText(L, -1);
    if (info == nullptr) info = "";
    pushMsgField(L, msg, MT_DELAY, named);
    int64_t delay = 0;
    if (lua_isstring(L, -1)) {
        delay = strtoll(lua_tostring(L, -1), nullptr, 10);
    } else if (!lua_isnil(L, -1)) {
        DVLOG(0, "invalid msg element 'delay'");
    }
    pushMsgField(L, msg, MT_COUNTER, named);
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

int luaC_getUniqueId(lua_State *L) noexcept {
    return pushCountText(L, &dvState.unique_id, DV_UNIQUE_ID_MAX);
}

int luaC_getUniqueCount(lua_State *L) noexcept {
    return pushCountText(L, &dvState.UniqueCount, DV_UNIQUE_COUNT_MAX);
}

int luaC_setInfoString(lua_State *L) noexcept {
    if (lua_gettop(L) < 2) {
        error_handler(L, "%s: less then 2 paramters given\n", __func__);
        return 0;
    }
    const char *instance = fieldText(L, 1);
    if (instance == nullptr) {
        error_handler(L, "%s: instance is not a string\n", __func__);
        return 0;
    }
    const char *text = fieldText(L, 2);
    if (text == nullptr) {
        error_handler(L, "%s: key/parameter is not a string\n", __func__);
        return 0;
    }
    // Only the live instance's own address counts, not an id it registered.
    if (LuaContext *ctx = luaFindContext(instance); ctx != nullptr)
        snprintf(ctx->infoString, sizeof ctx->infoString, "%s", text);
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

int luaC_deregisterAllAndMarkAvailable(lua_State *L) noexcept {
    (void)L;
    return 0;
}

int luaC_getNumberOfInstances(lua_State *L) noexcept {
    lua_pushstring(L, "1");
    return 1;
}

int luaC_findInstancesByPartialName(lua_State *L) noexcept {
    const char *pattern = fieldText(L, 1);
    if (pattern == nullptr) {
        error_handler(L, "%s: name parameter is not a string\n", __func__);
        return 0;
    }
    for (const LuaContextName *entry = contextNameFirst(); entry != nullptr;
         entry = static_cast<const LuaContextName *>(entry->hh.next)) {
        if (strstr(entry->id, pattern) != nullptr) {
            lua_pushstring(L, entry->id);
            return 1;
        }
    }
    lua_pushstring(L, "");
    return 1;
}

// A missing or unreadable file counts as a change, so a script reloads rather than
// keep a configuration it cannot check.
int luaC_configChanged(lua_State *L) noexcept {
    int64_t lastTime = 0;
    if (lua_isnumber(L, 1))
        lastTime = wholeSeconds(lua_tonumber(L, 1));
    else
        error_handler(L, "%s: value is not a number\n", __func__);
    struct stat status{};
    if (stat(dvConfigPath(), &status) != 0) {
        perror("config.lua status errror");
        lua_pushboolean(L, 1);
        lua_pushnumber(L, static_cast<lua_Number>(lastTime));
        return 2;
    }
    lua_pushboolean(L, static_cast<int64_t>(status.st_mtime) != lastTime);
    lua_pushnumber(L, static_cast<lua_Number>(status.st_mtime));
    return 2;
}

int luaC_startStopClock(lua_State *L) noexcept {
    (void)L;
    return 0;
}

int luaC_stopStopClock(lua_State *L) noexcept {
    if (fieldText(L, 1) == nullptr) error_handler(L, "%s: id is not a string\n", __func__);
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

// Kept in the order scripts have always seen; a module that brings its own functions
// adds its lines at its place here.
const luaL_Reg luaCalls[] = {
    {"msgTx", luaC_SendMessage},
    {"newCounter", luaC_newCounter},
    {"incCounter", luaC_incCounter},
    {"decCounter", luaC_decCounter},
    {"delCounter", luaC_delCounter},
    {"getUniqueId", luaC_getUniqueId},
    {"getUniqueCount", luaC_getUniqueCount},
    {"setInfoString", luaC_setInfoString},
    {"registerId", luaC_registerId},
    {"deregisterId", luaC_deregisterId},
    {"deregisterAllAndMarkAvailable", luaC_deregisterAllAndMarkAvailable},
    {"getNumberOfInstances", luaC_getNumberOfInstances},
    {"findInstancesByPartialName", luaC_findInstancesByPartialName},
    {"configChanged", luaC_configChanged},
    // The DNS cache's and the IP transport's (scripting/dv_dns.cpp, dv_net.cpp).
    {"resolve", luaC_resolve},
    {"setPrefered", luaC_setPrefered},
    {"delPrefered", luaC_delPrefered},
    {"startNetworkServer", luaC_startNetworkServer},
    {"startStopClock", luaC_startStopClock},
    {"stopStopClock", luaC_stopStopClock},
    {"debug", luaC_debug},
    {"exit", luaC_exit},
    {nullptr, nullptr},
};

}  // namespace dorvel
