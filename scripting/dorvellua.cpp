// Script instances: delivery, creation, reuse, calls, retirement, numbers, shutdown.
//
// Every entry into an interpreter state from host code runs under luaGuard: the
// interpreter's panic handler jumps back there, the state is closed and the instance
// treated as failed. Between a guard's setjmp and its Lua calls nothing with a
// destructor may live; host-side building of tables and globals runs inside
// lua_cpcall, so an allocation failure there is an ordinary error, not a panic.

#include "scripting/dorvellua.h"

#include <event2/event.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

extern "C" {
#include <md5.h>
}

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "scripting/dv.h"
#include "scripting/field_reader.h"
#include "scripting/lua_heap.h"
#include "scripting/luaload.h"
#include "scripting/mod_bit.h"
#include "scripting/mod_blwl.h"
#include "scripting/mod_ccapi.h"
#include "scripting/mod_regex.h"
#include "scripting/mod_sip.h"
#include "scripting/mod_vexa.h"
#include "scripting/registry.h"
#include "scripting/sweep_readahead.h"

namespace dorvel {

namespace {

// Debian's lua-md5 core has md5.sum only; scripts written for the usual module also
// call md5.sumhexa, the same digest in lower-case hexadecimal. It is a C closure over
// the module table (which md5.sum it calls is looked up at each call), so a new state
// compiles no chunk for it.
int md5Sumhexa(lua_State *L) noexcept {
    lua_getfield(L, lua_upvalueindex(1), "sum");
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    size_t length = 0;
    const char *digest = luaL_checklstring(L, -1, &length);
    static const char kHex[] = "0123456789abcdef";
    luaL_Buffer hex;
    luaL_buffinit(L, &hex);
    for (size_t k = 0; k < length; ++k) {
        auto byte = static_cast<unsigned char>(digest[k]);
        luaL_addchar(&hex, kHex[byte >> 4]);
        luaL_addchar(&hex, kHex[byte & 15]);
    }
    luaL_pushresult(&hex);
    return 1;
}

int luaopen_md5(lua_State *L) noexcept {
    luaopen_md5_core(L);
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, md5Sumhexa, 1);
    lua_setfield(L, -2, "sumhexa");
    return 1;
}

}  // namespace

const LuaLibOpen luaLibOpenList[] = {
    {"bit", luaopen_bit},
    {"md5", luaopen_md5},
    {"blwl", luaopen_bwlist},
    {"ccapi", luaopen_ccapi},
    {"vexa", luaopen_vexa},
    {"sip", luaopen_sip},
    {"regex", luaopen_regexp},
    {nullptr, nullptr},
};

namespace {

constexpr char kLogSource[] = "dorvellua";

// copyCut copies text into out (size bytes with the NUL), cut to fit: what snprintf with
// "%s" does, without parsing a format a few times for every message delivered.
void copyCut(char *out, size_t size, std::string_view text) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The marker that sets the instance life-cycle lines apart in the log.
#define DV_MARK "+++++++++++++++++++++++++++++++++++++ "

LuaContext     *luaContexts = nullptr;
uint64_t        luaContextChanges = 0;  // instances added to luaContexts or taken off
LuaReuseRoot   *luaContextsReuse = nullptr;
LuaContextType *luaContextTypes = nullptr;

// While stopLua closes states, finalizers of those states must not start new
// deliveries into the tables being torn down.
bool luaStopping = false;

// Registry keys of the two C functions every call pushes: made once per state, since
// pushing a C function makes a new closure, garbage of every message.
char tracebackKey;
char builderKey;
char functionNameKey;

// One call of a script function, as the protected steps see it.
struct LuaCall {
    LuaContext *ctx;
    const char *functionName;
    const char *from;
    const char *to;
    const char *data;
    const char *info;      // nullptr: no "info" key
    const char *delay;
    const char *caller;
    int         callerLine;
    int         result;
};

using LuaStep = int (*)(LuaContext *ctx, lua_State *L, void *arg);

// luaGuard runs step with ctx's jump context armed. It returns true when the
// interpreter panicked (the state must then only be closed), else false with the
// step's result in *result.
bool luaGuard(LuaContext *ctx, lua_State *L, LuaStep step, void *arg, int *result) {
    jmp_buf *previous = luaSetJumpTarget(&ctx->jumpContext);
    if (setjmp(ctx->jumpContext) != 0) {
        luaSetJumpTarget(previous);
        return true;
    }
    *result = step(ctx, L, arg);
    luaSetJumpTarget(previous);
    return false;
}

int closeStep(LuaContext *, lua_State *L, void *) {
    luaCloseHeapState(L);
    return 0;
}

// closeState closes a state, also one that has panicked; should closing panic again
// the state is abandoned rather than entered a third time.
void closeState(LuaContext *ctx, lua_State *L) {
    int ignored = 0;
    if (luaGuard(ctx, L, closeStep, nullptr, &ignored))
        DVLOG(0, "state %p of '%s' abandoned after a panic while closing", static_cast<void *>(L),
              ctx->address);
}

int stepStep(LuaContext *ctx, lua_State *L, void *) {
    luaStepGarbageAfterCall(ctx, L);
    return 0;
}

int collectStep(LuaContext *, lua_State *L, void *) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

// collectGuarded runs step (an incremental step or a full collection); a panic (a
// finalizer failing outside any protected call) closes the state.
void collectGuarded(LuaContext *ctx, LuaStep step) {
    if (ctx->state == nullptr) return;
    int ignored = 0;
    if (luaGuard(ctx, ctx->state, step, nullptr, &ignored)) {
        DVLOG(0, "interpreter panic in '%s' while collecting; state closed", ctx->address);
        lua_State *L = ctx->state;
        ctx->state = nullptr;
        closeState(ctx, L);
    }
}

int instanceNumberOf(const LuaContext *ctx) { return ctx->number != nullptr ? ctx->number->number : 0; }

// setInstanceGlobals (protected) sets taskInitialName, instanceNr and longJumpContext.
int setInstanceGlobals(lua_State *L) noexcept {
    auto *ctx = static_cast<LuaContext *>(lua_touserdata(L, 1));
    lua_pushstring(L, ctx->address);
    lua_setglobal(L, "taskInitialName");
    dvPushNumberText(L, instanceNumberOf(ctx));
    lua_setglobal(L, "instanceNr");
    lua_pushlightuserdata(L, &ctx->jumpContext);
    lua_setglobal(L, "longJumpContext");
    return 0;
}

// debug.getlocal as the standard library has it, but that it notes its use first in its
// instance (the upvalue): from then on a message table may have been kept by a way no code
// analysis sees. (The table kept for reuse is an upvalue of a C function, which
// debug.getupvalue does not read.)
int getLocalNoted(lua_State *L) noexcept {
    static_cast<LuaContext *>(lua_touserdata(L, lua_upvalueindex(1)))->framesRead = 1;
    int arg = 0;
    lua_State *thread = L;
    if (lua_isthread(L, 1)) {
        arg = 1;
        thread = lua_tothread(L, 1);
    }
    lua_Debug frame;
    if (lua_getstack(thread, luaL_checkint(L, arg + 1), &frame) == 0)
        return luaL_argerror(L, arg + 1, "level out of range");
    const char *name = lua_getlocal(thread, &frame, luaL_checkint(L, arg + 2));
    if (name == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    lua_xmove(thread, L, 1);
    lua_pushstring(L, name);
    lua_pushvalue(L, -2);
    return 2;
}

// collectgarbage as the standard library has it, but that a pause the script sets is noted
// in its instance (the upvalue): the host then leaves the pause to the script.
int collectGarbageNoted(lua_State *L) noexcept {
    static const char *const options[] = {"stop", "restart", "collect", "count", "step", "setpause", "setstepmul", nullptr};
    static const int whats[] = {LUA_GCSTOP, LUA_GCRESTART, LUA_GCCOLLECT, LUA_GCCOUNT, LUA_GCSTEP, LUA_GCSETPAUSE, LUA_GCSETSTEPMUL};
    const int what = whats[luaL_checkoption(L, 1, "collect", options)];
    const int argument = luaL_optint(L, 2, 0);
    if (what == LUA_GCSETPAUSE) static_cast<LuaContext *>(lua_touserdata(L, lua_upvalueindex(1)))->scriptPause = 1;
    const int result = lua_gc(L, what, argument);
    if (what == LUA_GCCOUNT)
        lua_pushnumber(L, result + static_cast<lua_Number>(lua_gc(L, LUA_GCCOUNTB, 0)) / 1024);
    else if (what == LUA_GCSTEP)
        lua_pushboolean(L, result);
    else
        lua_pushnumber(L, result);
    return 1;
}

// openInstanceLibs (protected) opens the script modules, the standard libraries and
// dv, and sets the globals of a new state.
int openInstanceLibs(lua_State *L) noexcept {
    auto *ctx = static_cast<LuaContext *>(lua_touserdata(L, 1));
    lua_pushlightuserdata(L, &ctx->jumpContext);
    lua_setglobal(L, "longJumpContext");
    for (const LuaLibOpen *lib = luaLibOpenList; lib->open != nullptr; ++lib) {
        lua_pushcfunction(L, lib->open);
        lua_call(L, 0, 1);
        // A module that only returns its table (md5) becomes a global like the others,
        // and is known to require under its name.
        if (lua_istable(L, -1)) {
            lua_pushvalue(L, -1);
            lua_setglobal(L, lib->name);
            luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 1);
            lua_pushvalue(L, -2);
            lua_setfield(L, -2, lib->name);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    luaL_openlibs(L);
    lua_pushlightuserdata(L, ctx);
    lua_pushcclosure(L, collectGarbageNoted, 1);
    lua_setglobal(L, "collectgarbage");
    lua_getglobal(L, "debug");
    if (lua_istable(L, -1)) {
        lua_pushlightuserdata(L, ctx);
        lua_pushcclosure(L, getLocalNoted, 1);
        lua_setfield(L, -2, "getlocal");
    }
    lua_pop(L, 1);
    luaL_openlib(L, "dv", luaCalls, 0);
    dvKeepMessageKeys(L);
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
    lua_setglobal(L, "isDorvel2");
    return setInstanceGlobals(L);
}

// The names buildMessageTable uses, its upvalues in this order: pushed from there, a
// name is neither measured nor looked up among the state's strings again.
constexpr const char *kMessageNames[] = {"longJumpContext", "from", "to", "data", "info", "delay", "instance"};
enum MessageName { MN_LONG_JUMP = 1, MN_FROM, MN_TO, MN_DATA, MN_INFO, MN_DELAY, MN_INSTANCE };

// The upvalue after the names that keeps the text a field had in the last message.
constexpr int lastTextSlot(MessageName name) {
    return static_cast<int>(std::size(kMessageNames)) + 1 + (name - MN_FROM);
}
constexpr int kLastTexts = MN_INSTANCE - MN_FROM + 1;
// The upvalues after those: the table handed again to functions that only read its fields,
// then the two functions last judged ("init" and "run", mostly), each with whether it only
// reads them. Whether that table holds the last texts (the last build filled it whole) is
// its instance's tableFilled.
enum ReuseSlot {
    RS_TABLE = lastTextSlot(MN_INSTANCE) + 1, RS_JUDGED, RS_VERDICT, RS_JUDGED_BEFORE, RS_VERDICT_BEFORE
};
constexpr int kBuilderSlots = RS_VERDICT_BEFORE - RS_TABLE + 1 + kLastTexts;

// sameAsLast tells whether upvalue slot holds text.
bool sameAsLast(lua_State *L, int slot, std::string_view text) {
    size_t lastLength = 0;
    const char *last = lua_tolstring(L, lua_upvalueindex(slot), &lastLength);
    return last != nullptr && std::string_view(last, lastLength) == text;
}

// setMessageField sets t[name] = text for the table on top of the stack, which no script
// has set a metatable on (so a raw set is what setting the field would do). A message mostly
// repeats the last one's texts (its address, the delay, the instance number): the string is
// then the one the field's upvalue slot keeps, and otherwise kept there, since making a string
// anew looks it up among all the state's strings, a cache miss for each field in a state that
// holds many. A table that holds the last texts (filled) keeps a repeated one as it is.
void setMessageField(lua_State *L, MessageName name, std::string_view text, bool filled) {
    const int slot = lastTextSlot(name);
    const bool same = sameAsLast(L, slot, text);
    if (same && filled) return;
    lua_pushvalue(L, lua_upvalueindex(name));
    if (same) {
        lua_pushvalue(L, lua_upvalueindex(slot));
    } else {
        lua_pushlstring(L, text.data(), text.size());
        lua_pushvalue(L, -1);
        lua_replace(L, lua_upvalueindex(slot));
    }
    lua_rawset(L, -3);
}

// reusesTable tells whether the function at index may be handed the kept message table: it
// only reads the table's fields, and no script of the state has read a frame's locals. A
// verdict is kept with its function, which that keeps alive (so no other function can take its
// place at the same address).
bool reusesTable(lua_State *L, int function, const LuaContext *ctx) {
    if (ctx->framesRead) {
        // The kept table may have been taken by then: it is never handed out again.
        lua_pushnil(L);
        lua_replace(L, lua_upvalueindex(RS_TABLE));
        return false;
    }
    if (lua_rawequal(L, function, lua_upvalueindex(RS_JUDGED)))
        return lua_toboolean(L, lua_upvalueindex(RS_VERDICT)) != 0;
    if (lua_rawequal(L, function, lua_upvalueindex(RS_JUDGED_BEFORE)))
        return lua_toboolean(L, lua_upvalueindex(RS_VERDICT_BEFORE)) != 0;
    const bool verdict = luaReadsOnlyFields(L, function);
    lua_pushvalue(L, lua_upvalueindex(RS_JUDGED));
    lua_replace(L, lua_upvalueindex(RS_JUDGED_BEFORE));
    lua_pushvalue(L, lua_upvalueindex(RS_VERDICT));
    lua_replace(L, lua_upvalueindex(RS_VERDICT_BEFORE));
    lua_pushvalue(L, function);
    lua_replace(L, lua_upvalueindex(RS_JUDGED));
    lua_pushboolean(L, verdict);
    lua_replace(L, lua_upvalueindex(RS_VERDICT));
    return verdict;
}

// buildMessageTable (protected) sets longJumpContext and returns the message table for the
// function its second argument is: a new one, or, for a function that cannot keep it, the
// one the last such call had (nothing of it is left with the script: a message then
// allocates nothing).
int buildMessageTable(lua_State *L) noexcept {
    auto *call = static_cast<const LuaCall *>(lua_touserdata(L, 1));
    LuaContext *ctx = call->ctx;
    lua_pushvalue(L, lua_upvalueindex(MN_LONG_JUMP));
    lua_pushlightuserdata(L, &ctx->jumpContext);
    lua_settable(L, LUA_GLOBALSINDEX);
    const bool reuse = reusesTable(L, 2, ctx);
    // The kept table holds the last texts only after a build of it that ended: this one
    // changes the texts (or stops midway) before it ends.
    bool filled = ctx->tableFilled != 0;
    ctx->tableFilled = 0;
    if (reuse) {
        lua_pushvalue(L, lua_upvalueindex(RS_TABLE));
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_createtable(L, 0, 6);
            lua_pushvalue(L, -1);
            lua_replace(L, lua_upvalueindex(RS_TABLE));
            filled = false;
        }
    } else {
        filled = false;
        // A step of the collector that is due runs as the table is made, one that the new table
        // makes due at the next allocation check.
        luaReadAheadStringSweep(L);
        lua_createtable(L, 0, 6);
        luaReadAheadStringSweep(L);
    }
    setMessageField(L, MN_FROM, call->from, filled);
    setMessageField(L, MN_TO, call->to, filled);
    setMessageField(L, MN_DATA, call->data, filled);
    // A message without an info clears the field of the kept table and the slot with it, so
    // that a repeated info is kept as it is only where the table holds it.
    if (call->info != nullptr) {
        setMessageField(L, MN_INFO, call->info, filled);
    } else if (reuse) {
        lua_pushvalue(L, lua_upvalueindex(MN_INFO));
        lua_pushnil(L);
        lua_rawset(L, -3);
        lua_pushnil(L);
        lua_replace(L, lua_upvalueindex(lastTextSlot(MN_INFO)));
    }
    setMessageField(L, MN_DELAY, call->delay, filled);
    char number[DV_NUMBER_TEXT_SIZE];
    setMessageField(L, MN_INSTANCE, dvNumberText(number, instanceNumberOf(ctx)), filled);
    if (reuse) ctx->tableFilled = 1;
    return 1;
}

// protectedStep runs fn under lua_cpcall with ctx as its argument; an error is logged.
int protectedStep(LuaContext *ctx, lua_State *L, lua_CFunction fn) {
    int status = lua_cpcall(L, fn, ctx);
    if (status != 0) {
        const char *text = lua_tostring(L, -1);
        DVLOG(0, "error: %s", text != nullptr ? text : "(error object is not a string)");
        lua_pop(L, 1);
    }
    return status;
}

int openStep(LuaContext *ctx, lua_State *L, void *) { return protectedStep(ctx, L, openInstanceLibs); }

int globalsStep(LuaContext *ctx, lua_State *L, void *) {
    return protectedStep(ctx, L, setInstanceGlobals);
}

constexpr size_t kErrorTextSize = 512;

// What start-up needs to know about scripts that did not load: Init.lua is the one
// script without which the daemon can do nothing.
struct LuaLoadReport {
    int  failures;
    char lastError[kErrorTextSize];
    char lastAddress[LUA_ADDRESS_MAX + 1];
};
LuaLoadReport loadReport;

void noteLoadFailure(const char *address, const char *format, ...) __attribute__((format(printf, 2, 3)));
void noteLoadFailure(const char *address, const char *format, ...) {
    ++loadReport.failures;
    snprintf(loadReport.lastAddress, sizeof loadReport.lastAddress, "%s", address);
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(loadReport.lastError, sizeof loadReport.lastError, format, arguments);
    va_end(arguments);
}

int dofileStep(LuaContext *ctx, lua_State *L, void *errorText) {
    return dofile(L, ctx->scriptPath, static_cast<char *>(errorText), kErrorTextSize);
}

// A script's number is truncated to an int; NaN is no number.
int resultOf(lua_Number value, const char *functionName) {
    if (std::isnan(value)) {
        DVLOG(0, "Function '%s' must return a number", functionName);
        return LUA_RC_NOT_A_NUMBER;
    }
    if (value >= static_cast<lua_Number>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<lua_Number>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

// pushCachedFunction pushes fn, kept in the registry under key after its first use,
// with the names upvalues (the texts of names) and then emptySlots nil upvalues when it is
// made.
void pushCachedFunction(lua_State *L, void *key, lua_CFunction fn,
                        std::span<const char *const> names = {}, int emptySlots = 0) {
    lua_pushlightuserdata(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_iscfunction(L, -1)) return;
    lua_pop(L, 1);
    for (const char *name : names) lua_pushstring(L, name);
    for (int i = 0; i < emptySlots; ++i) lua_pushnil(L);
    lua_pushcclosure(L, fn, static_cast<int>(names.size()) + emptySlots);
    lua_pushlightuserdata(L, key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// pushFunctionName pushes name as a Lua string, the one kept in the registry when the last
// call named the same function (for the reason pushText gives).
void pushFunctionName(lua_State *L, const char *name) {
    lua_pushlightuserdata(L, &functionNameKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const char *last = lua_tostring(L, -1);
    if (last != nullptr && strcmp(last, name) == 0) return;
    lua_pop(L, 1);
    lua_pushstring(L, name);
    lua_pushlightuserdata(L, &functionNameKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int callStep(LuaContext *ctx, lua_State *L, void *arg) {
    auto *call = static_cast<LuaCall *>(arg);
    int top = lua_gettop(L);
    ctx->heapBeforeCallKb = lua_gc(L, LUA_GCCOUNT, 0);
    pushFunctionName(L, call->functionName);
    lua_gettable(L, LUA_GLOBALSINDEX);
    if (!lua_isfunction(L, -1)) {
        lua_settop(L, top);
        DVLOG(0, "function '%s' not found in '%s' called by %s:%d from='%s' to='%s' info='%s'",
              call->functionName, ctx->scriptPath, call->caller, call->callerLine, call->from,
              call->to, call->info != nullptr ? call->info : "");
        return LUA_RC_NOT_FOUND;
    }
    pushCachedFunction(L, &tracebackKey, traceback);
    lua_insert(L, -2);
    int handler = lua_gettop(L) - 1;
    // As lua_cpcall, without the closure it makes on every call.
    pushCachedFunction(L, &builderKey, buildMessageTable, kMessageNames, kBuilderSlots);
    lua_pushlightuserdata(L, call);
    lua_pushvalue(L, handler + 1);
    if (lua_pcall(L, 2, 1, 0) != 0) {
        const char *text = lua_tostring(L, -1);
        DVLOG(0, "can't build the message table: %s", text != nullptr ? text : "");
        lua_settop(L, top);
        return LUA_RC_ERROR;
    }

    int result = 0;
    if (lua_pcall(L, 1, 1, handler) != 0) {
        result = LUA_RC_ERROR;
    } else if (lua_isnumber(L, -1)) {
        result = resultOf(lua_tonumber(L, -1), call->functionName);
    } else {
        DVLOG(0, "Function '%s' must return a number", call->functionName);
        result = LUA_RC_NOT_A_NUMBER;
    }
    lua_settop(L, top);
    // Any other result retires the instance: a negative one closes the state (nothing to
    // collect), a positive one pools it with this step as a step of its own.
    if (result == 0) luaStepGarbageAfterCall(ctx, L);
    return result;
}

LuaContextType *findType(const char *type) {
    LuaContextType *record = nullptr;
    HASH_FIND_STR(luaContextTypes, type, record);
    return record;
}

void giveNumberBack(LuaContext *ctx) {
    if (ctx->number == nullptr) return;
    LuaContextType *record = findType(ctx->type);
    if (record != nullptr)
        putLuaInstanceNumber(record, ctx->number);
    else
        free(ctx->number);
    ctx->number = nullptr;
}

// removeEntryIfRegistered unregisters entry unless a script removed it meanwhile.
void removeEntryIfRegistered(LuaContextName *entry) {
    for (LuaContextName *e = contextNameFirst(); e != nullptr;
         e = static_cast<LuaContextName *>(e->hh.next)) {
        if (e == entry) {
            contextNameRemove(entry);
            return;
        }
    }
}

// runInitAndRun calls "init" and then "run" of a new or reused instance and retires it
// on the first result other than 0.
void runInitAndRun(LuaContext *ctx, const char *from, const char *to, const char *data,
                   const char *info, const char *counter, const char *initText,
                   const char *runText) {
    int rc = callLuaFunction(ctx, "init", from, to, data, info, counter, "0", __func__, __LINE__);
    if (rc != 0) {
        DVLOG(4, "%s: %s", initText, ctx->address);
        deleteLuaInstance(rc, ctx);
        return;
    }
    rc = callLuaFunction(ctx, "run", from, to, data, info, counter, "0", __func__, __LINE__);
    if (rc != 0) {
        DVLOG(4, "%s: %s", runText, ctx->address);
        deleteLuaInstance(rc, ctx);
    }
}

void reuseInstance(LuaReuseRoot *root, const char *from, const char *to, const char *data,
                   const char *info, const char *counter) {
    LuaContext *ctx = root->idle;
    root->idle = ctx->nextIdle;
    ctx->nextIdle = nullptr;
    DVLOG(0, DV_MARK "%s lua instance not found reuse one", to);

    LuaContextName *entry = contextNameNew(to, to);
    LuaInstanceNumber *number = entry != nullptr ? getLuaInstanceNumber(ctx->type) : nullptr;
    if (entry == nullptr || number == nullptr) {
        DVLOG(0, DV_MARK "can't alloc memory for %s", to);
        contextNameFree(entry);
        freeLuaContext(ctx);
        return;
    }
    ctx->number = number;
    if (counter != nullptr && counter[0] != '\0') {
        copyCut(ctx->counterName, sizeof ctx->counterName, counter);
        if (incCounter(ctx->counterName) == -1) ctx->counterName[0] = '\0';
    } else {
        ctx->counterName[0] = '\0';
    }
    copyCut(ctx->address, sizeof ctx->address, to);
    DVLOG(4, "REGISTER %s: add '%s' to '%s'", ctx->address, to, to);
    // The address is taken before any script code runs again in this state.
    ctx->busy = 1;
    contextNameAdd(entry);
    HASH_ADD_STR(luaContexts, address, ctx);
    ++luaContextChanges;

    int rc = 0;
    bool panicked = luaGuard(ctx, ctx->state, globalsStep, nullptr, &rc);
    ctx->busy = 0;
    if (panicked || rc != 0) {
        if (panicked) {
            lua_State *L = ctx->state;
            ctx->state = nullptr;
            closeState(ctx, L);
        }
        deleteLuaInstance(panicked ? LUA_RC_PANIC : LUA_RC_ERROR, ctx);
        return;
    }
    DVLOG(4, "start reuse: %s", ctx->address);
    DVLOG(0, "luacontextname is %d", contextNameCount());
    DVLOG(0, "luacontextcount is %d", luaContextCount());
    runInitAndRun(ctx, from, to, data, info, counter, "stop reuse init", "stop reuse run");
}

void createInstance(const char *type, const char *from, const char *to, const char *data,
                    const char *info, const char *counter) {
    DVLOG(0, DV_MARK "'%s' lua instance not found create new one", to);
    auto *ctx = static_cast<LuaContext *>(calloc(1, sizeof(LuaContext)));
    LuaContextName *entry = ctx != nullptr ? contextNameNew(to, to) : nullptr;
    LuaInstanceNumber *number = entry != nullptr ? getLuaInstanceNumber(type) : nullptr;
    if (number == nullptr) {
        DVLOG(0, DV_MARK "can't alloc memory for %s", to);
        contextNameFree(entry);
        free(ctx);
        return;
    }
    DVLOG(4, "start new instance with '%s'", to);
    copyCut(ctx->address, sizeof ctx->address, to);
    copyCut(ctx->counterName, sizeof ctx->counterName, counter != nullptr ? counter : "");
    ctx->number = number;

    // The address is taken from here on: a message to it while the script file runs
    // (its top level sending to itself) finds the instance busy and comes again 1 ms
    // later, instead of making the same instance again inside itself.
    ctx->busy = 1;
    contextNameAdd(entry);
    HASH_ADD_STR(luaContexts, address, ctx);
    ++luaContextChanges;

    lua_State *L = newLuaInstance(ctx);
    if (L == nullptr) {
        HASH_DEL(luaContexts, ctx);
        ++luaContextChanges;
        removeEntryIfRegistered(entry);
        giveNumberBack(ctx);
        free(ctx);
        return;
    }
    ctx->state = L;
    ctx->busy = 0;
    DVLOG(0, "luacontextnamecount is %d", contextNameCount());
    DVLOG(0, "luacontextcount is %d", luaContextCount());
    runInitAndRun(ctx, from, to, data, info, counter, "stop init", "stop run");
}

}  // namespace

void luaTuneGarbage(lua_State *L) {
    lua_gc(L, LUA_GCSETPAUSE, LUA_GC_PAUSE);
    lua_gc(L, LUA_GCSETSTEPMUL, LUA_GC_STEPMUL);
}

void luaStepGarbageAfterCall(LuaContext *ctx, lua_State *L) {
    const int heapKb = lua_gc(L, LUA_GCCOUNT, 0);
    if (ctx->scriptPause == 0) lua_gc(L, LUA_GCSETPAUSE, heapKb < LUA_GC_BIG_HEAP_KB ? LUA_GC_PAUSE : LUA_GC_PAUSE_BIG);
    const int grownKb = heapKb - ctx->heapBeforeCallKb;
    if (grownKb < LUA_GC_STEP_GROWTH_KB || grownKb < heapKb / LUA_GC_STEP_GROWTH_SHARE) return;
    lua_gc(L, LUA_GCSTEP, grownKb);  // the growth, paid for at once
}

int luaIdleSweepMilliseconds = 5000;

namespace {

event *idleSweepTimer = nullptr;

void idleSweepCallback(evutil_socket_t, short, void *) { luaSweepIdle(); }

// armIdleSweep starts the idle timer unless it is already pending.
void armIdleSweep() {
    if (dorvelLibEventBase == nullptr) return;
    if (idleSweepTimer == nullptr) {
        idleSweepTimer = evtimer_new(dorvelLibEventBase, idleSweepCallback, nullptr);
        if (idleSweepTimer == nullptr) return;
    }
    if (evtimer_pending(idleSweepTimer, nullptr)) return;
    struct timeval period = {luaIdleSweepMilliseconds / 1000, (luaIdleSweepMilliseconds % 1000) * 1000};
    if (evtimer_add(idleSweepTimer, &period) != 0) DVLOG(0, "error: idle sweep timer not armed");
}

void stopIdleSweep() {
    if (idleSweepTimer == nullptr) return;
    event_free(idleSweepTimer);
    idleSweepTimer = nullptr;
}

}  // namespace

int luaSweepIdle() {
    int collected = 0;
    bool waiting = false;
    for (LuaReuseRoot *root = luaContextsReuse; root != nullptr;
         root = static_cast<LuaReuseRoot *>(root->hh.next)) {
        // The pool is taken off its root while its states are collected: a finalizer that
        // posts to this type then makes a new instance instead of entering a state that is
        // being collected. States pooled meanwhile are newer and go behind the swept ones.
        LuaContext *list = root->idle;
        root->idle = nullptr;
        LuaContext *kept = nullptr;
        LuaContext **tail = &kept;
        while (list != nullptr) {
            LuaContext *ctx = list;
            list = ctx->nextIdle;
            ctx->nextIdle = nullptr;
            if (ctx->idleSweeps++ == 1) {
                ctx->busy = 1;
                collectGuarded(ctx, collectStep);
                ctx->busy = 0;
                if (ctx->state == nullptr) {
                    freeLuaContext(ctx);
                    continue;
                }
                ++collected;
            }
            if (ctx->idleSweeps < 2) waiting = true;
            *tail = ctx;
            tail = &ctx->nextIdle;
        }
        *tail = root->idle;
        root->idle = kept;
    }
    if (waiting) armIdleSweep();
    return collected;
}

bool luaScriptTypeValid(const char *type) {
    if (type[0] == '\0' || type[0] == '.') return false;
    if (strstr(type, "..") != nullptr) return false;
    for (const char *p = type; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void splitInstanceName(char *typeOut, char *instanceOut, size_t typeMax, size_t instanceMax,
                       const char *address) {
    const char *colon = strchr(address, ':');
    if (colon == nullptr) {
        copyCut(typeOut, typeMax + 1, address);
        copyCut(instanceOut, instanceMax + 1, "");
        return;
    }
    copyCut(typeOut, typeMax + 1, std::string_view(address, static_cast<size_t>(colon - address)));
    copyCut(instanceOut, instanceMax + 1, colon + 1);
}

int buildScriptPath(char *buffer, size_t size, const char *address) {
    buffer[0] = '\0';
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        fprintf(stderr, "_getcwd error: %s\n", strerror(errno));
        return -1;
    }
    const char *colon = strchr(address, ':');
    int n = colon != nullptr
                ? snprintf(buffer, size, "%s/%.*s.lua", cwd, static_cast<int>(colon - address), address)
                : snprintf(buffer, size, "%s/%s", cwd, address);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

LuaInstanceNumber *getLuaInstanceNumber(const char *type) {
    LuaContextType *record = findType(type);
    if (record == nullptr) {
        record = static_cast<LuaContextType *>(calloc(1, sizeof(LuaContextType)));
        if (record == nullptr) return nullptr;
        snprintf(record->type, sizeof record->type, "%s", type);
        HASH_ADD_STR(luaContextTypes, type, record);
        DVLOG(0, "luacontexttypecount is %d", static_cast<int>(HASH_COUNT(luaContextTypes)));
    }
    if (record->freeNumbers != nullptr) {
        LuaInstanceNumber *number = record->freeNumbers;
        record->freeNumbers = number->next;
        number->next = nullptr;
        return number;
    }
    auto *number = static_cast<LuaInstanceNumber *>(calloc(1, sizeof(LuaInstanceNumber)));
    if (number == nullptr) return nullptr;
    number->number = ++record->highest;
    DVLOG(4, "%s create new instanceNr %d", type, number->number);
    return number;
}

void putLuaInstanceNumber(LuaContextType *typeRecord, LuaInstanceNumber *number) {
    number->next = typeRecord->freeNumbers;
    typeRecord->freeNumbers = number;
}

LuaContext *luaFindContextByState(lua_State *L) {
    for (LuaContext *ctx = luaContexts; ctx != nullptr; ctx = static_cast<LuaContext *>(ctx->hh.next))
        if (ctx->state == L) return ctx;
    return nullptr;
}

LuaContext *luaFindContext(const char *address) {
    LuaContext *ctx = nullptr;
    HASH_FIND_STR(luaContexts, address, ctx);
    return ctx;
}

int luaContextCount() { return static_cast<int>(HASH_COUNT(luaContexts)); }

const char *luaLastLoadFailure(const char *address) {
    return loadReport.failures > 0 && strcmp(loadReport.lastAddress, address) == 0 ? loadReport.lastError
                                                                                    : nullptr;
}

namespace {

// The heap of a state whose libraries are open, in bytes; 0 until the first one is built.
size_t builtStateBytes = 0;

size_t heapBytes(lua_State *L) {
    return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

// Everything the libraries make stays alive: a cycle of the collector while they are opened,
// or just after, would only mark it all, and a state that ends after a message or two would
// pay for that and nothing else. The first state is built with the collector stopped, and
// restarting it starts a cycle at once (the interpreter's restart knows no other threshold);
// its heap is measured then. Every later state starts instead with a full collection of its
// nearly empty heap, at a pause that sets the first cycle where one ending right after the
// build would: at LUA_GC_PAUSE percent of the built heap. The state's own pause follows.
void holdCollectorWhileBuilding(lua_State *L) {
    if (builtStateBytes == 0) {
        luaTuneGarbage(L);
        lua_gc(L, LUA_GCSTOP, 0);
        return;
    }
    const size_t hundredth = heapBytes(L) / 100 + 1;
    const size_t pause = builtStateBytes * LUA_GC_PAUSE / 100 / hundredth;
    lua_gc(L, LUA_GCSETPAUSE, static_cast<int>(pause < INT_MAX ? pause : INT_MAX));
    lua_gc(L, LUA_GCCOLLECT, 0);
    luaTuneGarbage(L);
}

}  // namespace

lua_State *newLuaInstance(LuaContext *ctx) {
    char instance[LUA_ADDRESS_MAX + 1];
    splitInstanceName(ctx->type, instance, LUA_ADDRESS_MAX, LUA_ADDRESS_MAX, ctx->address);
    ctx->reuseCount = 0;
    if (buildScriptPath(ctx->scriptPath, sizeof ctx->scriptPath, ctx->address) != 0) {
        DVLOG(0, "error: no script path for '%s'", ctx->address);
        noteLoadFailure(ctx->address, "no script path for '%s'", ctx->address);
        return nullptr;
    }
    lua_State *L = luaNewHeapState();
    if (L == nullptr) return nullptr;
    lua_atpanic(L, luaPanicFunction);
    const bool first = builtStateBytes == 0;
    holdCollectorWhileBuilding(L);
    int rc = 0;
    if (luaGuard(ctx, L, openStep, nullptr, &rc) || rc != 0) {
        DVLOG(0, "error: can't set up a state for '%s'", ctx->address);
        closeState(ctx, L);
        return nullptr;
    }
    if (first) {
        builtStateBytes = heapBytes(L);
        lua_gc(L, LUA_GCRESTART, 0);
    }
    if (ctx->counterName[0] != '\0' && incCounter(ctx->counterName) == -1)
        ctx->counterName[0] = '\0';

    char errorText[kErrorTextSize] = "";
    bool panicked = luaGuard(ctx, L, dofileStep, errorText, &rc);
    if (panicked || rc != 0) {
        DVLOG(0, "error: %s", panicked ? "interpreter panic" : errorText);
        noteLoadFailure(ctx->address, "%s", panicked ? "interpreter panic" : errorText);
        if (ctx->counterName[0] != '\0') decCounter(ctx->counterName);
        closeState(ctx, L);
        return nullptr;
    }
    return L;
}

int callLuaFunction(LuaContext *ctx, const char *functionName, const char *from,
                    const char *to, const char *data, const char *info, const char *counter,
                    const char *delay, const char *caller, int callerLine) {
    if (ctx->busy) {
        BUS_SEND(from, to, data, info, counter, 1, 0);
        return 0;
    }
    ctx->busy = 1;
    DVLOG(4, "call function='%s', from='%s', to='%s', delay='%s', caller='%s:%d' data='%s' info='%s'",
          functionName, from, to, delay, caller, callerLine, data, info != nullptr ? info : "");

    LuaCall call = {ctx, functionName, from, to, data, info, delay, caller, callerLine, 0};
    int result = LUA_RC_NOT_FOUND;
    if (ctx->state != nullptr && luaGuard(ctx, ctx->state, callStep, &call, &result)) {
        DVLOG(0, "interpreter panic in '%s' function '%s'; state closed", ctx->address, functionName);
        lua_State *L = ctx->state;
        ctx->state = nullptr;
        closeState(ctx, L);
        result = LUA_RC_PANIC;
    }
    DVLOG(4, "called rc=%d function=%s, from=%s, to=%s, delay=%s, caller=%s:%d data=%s", result,
          functionName, from, to, delay, caller, callerLine, data);
    ctx->busy = 0;
    if (result == LUA_RC_PANIC) stop();
    return result;
}

void deleteLuaInstance(int result, LuaContext *ctx) {
    // The step after the call that retires the instance, when that call left much garbage:
    // a pooled state that starts a cycle on every return would run them back to back.
    // Finalizers run by this collection may post to the instance itself; it is still
    // registered, so it must count as busy or it would be entered and retired again
    // from inside its own retirement.
    // A state that is closed below is not collected first: closing frees everything.
    if (result >= 0 && ctx->reuseCount <= LUA_MAX_REUSE) {
        ctx->busy = 1;
        collectGuarded(ctx, stepStep);
        ctx->busy = 0;
    }
    giveNumberBack(ctx);
    if (ctx->counterName[0] != '\0') decCounter(ctx->counterName);
    deleteContextNames(ctx->address);
    HASH_DEL(luaContexts, ctx);
    ++luaContextChanges;
    DVLOG(0, DV_MARK "delete lua instance '%s' rc=%d reuseCount=%d", ctx->type, result,
          ctx->reuseCount);
    if (result < 0 || ctx->state == nullptr) {
        freeLuaContext(ctx);
        return;
    }
    if (ctx->reuseCount++ > LUA_MAX_REUSE) {
        freeLuaContext(ctx);
        return;
    }
    LuaReuseRoot *root = nullptr;
    HASH_FIND_STR(luaContextsReuse, ctx->type, root);
    if (root == nullptr) {
        DVLOG(0, DV_MARK "alloc new reuse root '%s'", ctx->type);
        root = static_cast<LuaReuseRoot *>(calloc(1, sizeof(LuaReuseRoot)));
        if (root == nullptr) {
            freeLuaContext(ctx);
            return;
        }
        snprintf(root->type, sizeof root->type, "%s", ctx->type);
        HASH_ADD_STR(luaContextsReuse, type, root);
        DVLOG(0, "luareusetypecount is %d", static_cast<int>(HASH_COUNT(luaContextsReuse)));
    }
    DVLOG(0, DV_MARK "luaReuse=%p", static_cast<void *>(root));
    ctx->nextIdle = nullptr;
    int length = 1;
    LuaContext **link = &root->idle;
    while (*link != nullptr) {
        link = &(*link)->nextIdle;
        ++length;
    }
    *link = ctx;
    ctx->idleSweeps = 0;
    armIdleSweep();
    DVLOG(0, DV_MARK "add reusable instance '%s'", ctx->type);
    DVLOG(0, "luareusecount is '%s'=%d", ctx->type, length);
}

void freeLuaContext(LuaContext *ctx) {
    DVLOG(0, DV_MARK "'%s' free lua instance", ctx->address);
    if (ctx->state != nullptr) {
        lua_State *L = ctx->state;
        ctx->state = nullptr;
        closeState(ctx, L);
    }
    delCounter(ctx->counterName);
    giveNumberBack(ctx);
    free(ctx);
}

namespace {

// The instance that the last message found and the address it was sent to: a run of
// messages to one instance (the datagrams of a port its script serves) looks up the
// registry and the instances once. An instance made or ended, or an entry registered or
// removed, makes it stale.
struct LastReceiver {
    LuaContext *ctx;  // nullptr: none kept
    uint64_t    contextChanges;
    uint64_t    nameChanges;
    char        to[LUA_ID_MAX + 1];
};
LastReceiver lastReceiver;

// findReceiver returns the instance that a message to `to` is delivered to, or nullptr.
LuaContext *findReceiver(const char *to) {
    if (lastReceiver.ctx != nullptr && lastReceiver.contextChanges == luaContextChanges &&
        lastReceiver.nameChanges == contextNameChanges() && strcmp(to, lastReceiver.to) == 0)
        return lastReceiver.ctx;
    LuaContext *ctx = nullptr;
    if (LuaContextName *entry = contextNameFind(to); entry != nullptr)
        ctx = luaFindContext(entry->owner);
    lastReceiver.ctx = nullptr;
    const size_t length = strlen(to);
    if (ctx != nullptr && length < sizeof lastReceiver.to) {
        memcpy(lastReceiver.to, to, length + 1);
        lastReceiver.contextChanges = luaContextChanges;
        lastReceiver.nameChanges = contextNameChanges();
        lastReceiver.ctx = ctx;
    }
    return ctx;
}

}  // namespace

void handleDorvelMessageLua(const char *from, const char *to, const char *data,
                            const char *info, const char *counter) {
    if (from == nullptr || to == nullptr || data == nullptr) return;
    if (luaStopping) {
        DVLOG(0, "message from '%s' to '%s' dropped: script instances are stopping", from, to);
        return;
    }
    LuaContext *ctx = findReceiver(to);
    if (ctx == nullptr && strncasecmp(data, "timeout", 7) == 0) return;

    if (ctx != nullptr) {
        DVLOG(4, DV_MARK "%s lua instance found", to);
        DVLOG(4, "call running: %s", ctx->address);
        int rc = callLuaFunction(ctx, "run", from, to, data, info, counter, "0", __func__, __LINE__);
        if (rc != 0) {
            DVLOG(0, "stop running: %s(%p:%p) rc=%d", ctx->address, static_cast<void *>(ctx),
                  static_cast<void *>(ctx->state), rc);
            deleteLuaInstance(rc, ctx);
        }
        return;
    }

    // An address longer than a record holds would be registered cut and never found
    // again: every message to it would make one more instance.
    if (strlen(to) > static_cast<size_t>(LUA_ADDRESS_MAX)) {
        DVLOG(0, "address '%.40s...' is too long; message from '%s' dropped", to, from);
        return;
    }
    char type[LUA_ADDRESS_MAX + 1];
    char instance[LUA_ADDRESS_MAX + 1];
    splitInstanceName(type, instance, LUA_ADDRESS_MAX, LUA_ADDRESS_MAX, to);
    // The type names a file in the working directory and nothing else.
    if (!luaScriptTypeValid(type)) {
        DVLOG(0, "script type '%s' of '%s' refused; message from '%s' dropped", type, to, from);
        return;
    }
    DVLOG(0, DV_MARK "try to find reusable instance '%s'", type);
    LuaReuseRoot *root = nullptr;
    HASH_FIND_STR(luaContextsReuse, type, root);
    if (root != nullptr && root->idle != nullptr)
        reuseInstance(root, from, to, data, info, counter);
    else
        createInstance(type, from, to, data, info, counter);
}

void freeLuaContextNumbers(LuaInstanceNumber *list) {
    while (list != nullptr) {
        LuaInstanceNumber *number = list;
        list = number->next;
        free(number);
    }
}

void freeLuaContextTypes() {
    LuaContextType *type = nullptr;
    LuaContextType *next = nullptr;
    HASH_ITER(hh, luaContextTypes, type, next) {
        freeLuaContextNumbers(type->freeNumbers);
        HASH_DEL(luaContextTypes, type);
        free(type);
    }
}

void stopLua() {
    luaStopping = true;
    LuaContext *ctx = nullptr;
    LuaContext *next = nullptr;
    HASH_ITER(hh, luaContexts, ctx, next) deleteLuaInstance(LUA_RC_NOT_FOUND, ctx);

    LuaReuseRoot *root = nullptr;
    LuaReuseRoot *nextRoot = nullptr;
    HASH_ITER(hh, luaContextsReuse, root, nextRoot) {
        while (root->idle != nullptr) {
            LuaContext *idle = root->idle;
            root->idle = idle->nextIdle;
            freeLuaContext(idle);
        }
        HASH_DEL(luaContextsReuse, root);
        free(root);
    }

    freeLuaContextTypes();
    stopIdleSweep();
    luaForgetCompiledScripts();
    luaStopping = false;
}

}  // namespace dorvel
