#include "scripting/sweep_readahead.h"

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "scripting/lua_heap.h"

static_assert(LUA_VERSION_NUM == 501, "the interpreter's records below are Lua 5.1's");

namespace dorvel {
namespace {

// The leading fields of Lua 5.1.5's lua_State and global_State (lstate.h), as far as they are
// read here. The library's interface tells nothing of the collector's position; these records
// have not changed since 5.1.5, the last 5.1 release. A state is only read when its records
// name our allocator and its heap where lua_getallocf finds them, which no other layout would.
struct StringTable {
    void **hash;  // the buckets: each the first string of its chain
    uint32_t nuse;
    int size;
};

struct GlobalState {
    StringTable strt;
    lua_Alloc frealloc;
    void *ud;
    unsigned char currentwhite;
    unsigned char gcstate;
    int sweepstrgc;  // the next bucket to sweep
    void *rootgc;
    void **sweepgc;
    void *gray;
    void *grayagain;
    void *weak;
    void *tmudata;
    char *buffer;
    size_t bufferLength;
    size_t bufferSize;
    size_t gcThreshold;  // a step runs once the heap has reached this
    size_t totalBytes;
    size_t estimate;
    size_t gcDebt;
    int gcPause;
    int gcStepMul;
};

struct StateHead {
    void *next;
    unsigned char tt;
    unsigned char marked;
    unsigned char status;
    void *top;
    void *base;
    GlobalState *global;
};

static_assert(offsetof(StateHead, global) == 32 && offsetof(GlobalState, gcstate) == 33 &&
              offsetof(GlobalState, sweepstrgc) == 36 && offsetof(GlobalState, totalBytes) == 120 &&
              offsetof(GlobalState, gcStepMul) == 148);

constexpr unsigned char kSweepingStrings = 2;  // GCSsweepstring
// A step does GCSTEPSIZE / 100 * stepmul units of work, ten for each bucket it sweeps.
constexpr long kStepUnits = 1024 / 100;
constexpr long kBucketUnits = 10;
// A smaller table's strings stay in the cache between cycles: reading ahead would only cost.
constexpr int kSmallestTable = 8192;
constexpr int kChains = 16;  // chains read side by side

}  // namespace

void luaReadAheadStringSweep(lua_State *L) {
    void *heap = nullptr;
    if (lua_getallocf(L, &heap) != luaHeapAlloc) return;
    const auto *state = reinterpret_cast<const StateHead *>(L);
    if (state->tt != LUA_TTHREAD) return;
    const GlobalState *g = state->global;
    if (g->frealloc != luaHeapAlloc || g->ud != heap) return;
    if (g->gcstate != kSweepingStrings || g->totalBytes < g->gcThreshold || g->strt.size < kSmallestTable) return;
    const long buckets = kStepUnits * g->gcStepMul / kBucketUnits;
    long end = g->sweepstrgc + buckets;
    if (end > g->strt.size || buckets <= 0) end = g->strt.size;
    void *const *hash = g->strt.hash;
    long bucket = g->sweepstrgc;
    // The first string of the next bucket that has one; nullptr once the step's buckets are done.
    auto nextChain = [&]() -> void * {
        while (bucket < end)
            if (void *first = hash[bucket++]; first != nullptr) return first;
        return nullptr;
    };
    // The chains are walked side by side, a string of each in turn: a string's first field is
    // the next one of its chain, so each read waits for the one before it in its own chain only.
    // The reads are volatile: nothing else here would keep the compiler from dropping them.
    void *cursor[kChains];
    int walking = 0;
    while (walking < kChains && (cursor[walking] = nextChain()) != nullptr) ++walking;
    while (walking > 0) {
        for (int i = 0; i < walking;) {
            void *string = *static_cast<void *const volatile *>(cursor[i]);
            if (string == nullptr) string = nextChain();
            if (string != nullptr) {
                cursor[i++] = string;
            } else {
                cursor[i] = cursor[--walking];
            }
        }
    }
}

}  // namespace dorvel
