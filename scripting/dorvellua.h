#pragma once
// Script instances: one Lua 5.1 interpreter state per instance, addressed on the bus
// by "type:instance". Delivery finds the live instance, or reuses an idle state of the
// same type, or creates a state from the script file; the number that "init" or "run"
// returns decides whether the instance stays (0), goes back to its type's pool (> 0) or
// is closed (< 0).

#include <uthash.h>

#include <csetjmp>
#include <cstdint>

struct lua_State;

namespace dorvel {

constexpr int LUA_ADDRESS_MAX = 272;        // addresses, types, script paths, info strings
constexpr int LUA_COUNTER_REF_MAX = 71;     // an instance's counter name
constexpr int LUA_MAX_REUSE = 100;          // a state goes back to a pool at most 101 times

// Results of a script function beyond the script's own numbers.
constexpr int LUA_RC_NOT_FOUND = -1;        // global function missing or not a function
constexpr int LUA_RC_ERROR = -2;            // the function raised an error
constexpr int LUA_RC_NOT_A_NUMBER = -3;     // the function returned something else
constexpr int LUA_RC_PANIC = -999;          // the interpreter panicked; state closed

// One instance number, held by a live instance or waiting on its type's free list.
struct LuaInstanceNumber {
    int32_t            number;
    LuaInstanceNumber *next;
};

// One script instance, live (in luaContexts) or idle (in its type's pool).
struct LuaContext {
    UT_hash_handle     hh;                                  // luaContexts, keyed by address
    LuaContext        *nextIdle;                            // next in the type's pool
    int32_t            reuseCount;                          // returns to a pool so far
    char               scriptPath[LUA_ADDRESS_MAX + 1];
    char               address[LUA_ADDRESS_MAX + 1];        // "to" of creation or last reuse
    char               type[LUA_ADDRESS_MAX + 1];           // address up to its first ':'
    char               infoString[LUA_ADDRESS_MAX + 1];
    lua_State         *state;                               // nullptr once closed
    LuaInstanceNumber *number;                              // held while live
    char               counterName[LUA_COUNTER_REF_MAX + 1];// empty: uncounted
    jmp_buf            jumpContext;                         // where a panic returns to
    int32_t            busy;                                // 1 while a function runs
    int32_t            idleSweeps;                          // idle-timer sweeps seen while pooled
    int32_t            heapBeforeCallKb;                    // heap before the last call began
    int32_t            scriptPause;                         // 1 once the script set the pause: the host leaves it
    int32_t            framesRead;                          // 1 once a script had a frame's locals (debug.getlocal)
    int32_t            tableFilled;                         // 1 while the kept message table holds the last texts
};

// One script type's instance numbers, kept until shutdown.
struct LuaContextType {
    char               type[LUA_ADDRESS_MAX + 1];
    LuaInstanceNumber *freeNumbers;   // the number given back last is first
    int32_t            highest;       // highest number given so far
    UT_hash_handle     hh;
};

// One script type's pool of idle states, oldest first; kept until shutdown.
struct LuaReuseRoot {
    char           type[LUA_ADDRESS_MAX + 1];
    LuaContext    *idle;
    UT_hash_handle hh;
};

// handleDorvelMessageLua delivers one bus message to a script instance. info and
// counter may be nullptr. It may be re-entered while a script runs.
void handleDorvelMessageLua(const char *from, const char *to, const char *data,
                            const char *info, const char *counter);

// stopLua retires every live instance with -1 and closes every idle state.
void stopLua();

// newLuaInstance returns a new interpreter state that has run ctx's script file, or
// nullptr when no state can be made or the script does not load.
lua_State *newLuaInstance(LuaContext *ctx);

// luaLastLoadFailure returns why the most recent script file that failed to load (no path,
// missing, unreadable, or an error while its top level ran) failed, when that was the file
// of the instance at address; NULL otherwise, and before any failure.
const char *luaLastLoadFailure(const char *address);

// callLuaFunction calls the script's global function with the message table and returns
// its number, 0 for a busy instance (the message is posted again 1 ms later), or one of
// the LUA_RC_ results.
int callLuaFunction(LuaContext *ctx, const char *functionName, const char *from,
                    const char *to, const char *data, const char *info, const char *counter,
                    const char *delay, const char *caller, int callerLine);

// deleteLuaInstance retires a live instance: a negative result closes its state, any
// other gives it to its type's pool (until the state has been reused 101 times).
void deleteLuaInstance(int result, LuaContext *ctx);

// freeLuaContext closes the state, deletes the named counter and frees the record.
void freeLuaContext(LuaContext *ctx);

// freeLuaContextTypes frees every type record with its free numbers (shutdown);
// freeLuaContextNumbers frees one list of number records.
void freeLuaContextTypes();
void freeLuaContextNumbers(LuaInstanceNumber *list);

// getLuaInstanceNumber returns the type's lowest free number record, or nullptr when
// memory ran out; putLuaInstanceNumber gives one back.
LuaInstanceNumber *getLuaInstanceNumber(const char *type);
void putLuaInstanceNumber(LuaContextType *typeRecord, LuaInstanceNumber *number);

// buildScriptPath writes the working directory, "/" and the address with its first ':'
// and the rest replaced by ".lua". Returns 0, or -1 (cwd unknown or path too long).
int buildScriptPath(char *buffer, size_t size, const char *address);

// splitInstanceName cuts address at its first ':' into type and instance part.
void splitInstanceName(char *typeOut, char *instanceOut, size_t typeMax, size_t instanceMax,
                       const char *address);

// luaScriptTypeValid returns true for a type of [A-Za-z0-9_.-]+ that does not begin with
// '.' and holds no "..": only such a type names a script in the working directory.
bool luaScriptTypeValid(const char *type);

// luaFindContextByState returns the live instance whose state is L, or nullptr.
LuaContext *luaFindContextByState(lua_State *L);

// luaFindContext returns the live instance at address, or nullptr.
LuaContext *luaFindContext(const char *address);

// luaContextCount returns the number of live instances.
int luaContextCount();

// Garbage collection of script states. A cycle of the collector costs what the state
// holds: it marks every live object and sweeps every object, one cache miss each in a state
// of megabytes. So a cycle starts only once the heap has grown to LUA_GC_PAUSE percent of what
// the last cycle left, and the allocation that pays for it is then a fixed share of the live
// heap: a message's share of the collector's work follows what it allocated, not what the
// state holds. (Cycles back to back, as a pause of 100 makes them, end after the script has
// allocated a tenth of a big heap or less, and a message into a state of 6.5 MB cost about
// ten times one into a fresh state.) The step multiplier then ends a cycle soon after it
// starts, so that the heap stays within 1.5 times its live size, also in a fresh state of
// 36 KB, whose cycle is long against its size: 135 and 2000 keep the peak of a fresh state's
// heap, counted at every allocation, at 1.40 times its live size, 1.36 for a state of
// megabytes (140 and 1000: 1.49 and 1.42).
// A state of LUA_GC_BIG_HEAP_KB and more overshoots its pause by a hundredth only, and its
// cycle (a cache miss for every object) costs most of what a message into it costs: it waits
// for a larger share of garbage, LUA_GC_PAUSE_BIG percent, which keeps its peak at 1.44 times
// its live size and runs a cycle a fifth less often. The pause is set from the heap after
// every call, so it follows a state that grows or shrinks, until the script sets one of its
// own (collectgarbage("setpause"), whatever the value).
// A full collection runs only on states idle for a whole period of the idle sweep
// (luaIdleSweepMilliseconds), never on the delivery path.
constexpr int LUA_GC_PAUSE = 135;          // a cycle starts when the heap is 1.35 times the last one's
constexpr int LUA_GC_PAUSE_BIG = 143;      // the same for a heap of LUA_GC_BIG_HEAP_KB and more
constexpr int LUA_GC_BIG_HEAP_KB = 512;
constexpr int LUA_GC_STEPMUL = 2000;       // collector work per byte allocated, in percent
// A call that leaves much garbage at once (a share of the heap of 1/LUA_GC_STEP_GROWTH_SHARE
// or more, and LUA_GC_STEP_GROWTH_KB at least) is paid for by a step after it of as many
// kilobytes as it grew the heap, which starts a cycle at once if none runs: its garbage is not
// left to pile up over the pause. A smaller call is paid for by the collector while it
// allocates; a step after it would start cycles early, as back to back ones. The same holds
// for the call that sends the instance back to its pool: its step runs at the retirement.
constexpr int LUA_GC_STEP_GROWTH_KB = 16;
constexpr int LUA_GC_STEP_GROWTH_SHARE = 8;

// The idle sweep's period; a test may shorten it before the first state is pooled.
extern int luaIdleSweepMilliseconds;

// luaTuneGarbage sets the collector's pace of a new state.
void luaTuneGarbage(lua_State *L);

// luaStepGarbageAfterCall sets the pause of L, the state of ctx, from its heap (see
// LUA_GC_PAUSE_BIG) unless the script set its own, and runs an incremental step of as many
// kilobytes as a call grew the heap from ctx->heapBeforeCallKb when that is much garbage: see
// LUA_GC_STEP_GROWTH_KB.
void luaStepGarbageAfterCall(LuaContext *ctx, lua_State *L);

// luaSweepIdle runs a full collection on every pooled state that was already idle at the
// previous sweep and has not been collected since; returns the number collected. The
// idle timer calls it; it re-arms itself while pooled states wait for a collection.
int luaSweepIdle();

// luaLibOpenList is the table of script-module openers, called in order on every new
// state before the standard libraries.
struct LuaLibOpen {
    const char   *name;
    int         (*open)(lua_State *L);
};
extern const LuaLibOpen luaLibOpenList[];

}  // namespace dorvel
