#include "scripting/lua_heap.h"

#include <lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace dorvel {
namespace {

// A slab is aligned on its size, so a block's slab is its address rounded down.
constexpr size_t kSlabBytes = 4096;
// Slabs come from malloc sixteen at a time, one run of memory: malloc puts a block aligned on
// a page on every other page, and a heap of slabs so spread over twice their memory costs its
// collector a miss of the address cache for every other object it visits.
constexpr size_t kRunSlabs = 16;
constexpr size_t kGrain = 16;  // block sizes step by this; blocks keep malloc's alignment
// A table of five to eight fields (a message table among them) has a hash part of eight
// 40-byte nodes: up to that size blocks come from slabs, so such a table costs no malloc.
constexpr size_t kMaxSmall = 320;
constexpr size_t kSizes = kMaxSmall / kGrain;
constexpr size_t kFirstBlock = 64;  // the slab's record, rounded up to a cache line

struct SlabRun;

struct Slab {
    Slab *prev, *next;  // on its size's list of slabs with room, or of full ones, or spare
    void *freeBlocks;   // a freed block holds the next one's address
    char *untouched;    // from here to the slab's end no block has been handed out
    SlabRun *run;
    uint32_t live;
    uint32_t blockBytes;
    bool full;
};
static_assert(sizeof(Slab) <= kFirstBlock);

// Sixteen slabs from one malloc block, handed out from the first; the run goes back to malloc
// once none of its slabs holds a block size.
struct SlabRun {
    SlabRun *prev, *next;  // on the heap's list of runs, or of idle ones
    char *memory;
    uint32_t used;    // slabs that hold a block size
    uint32_t carved;  // slabs handed out at least once
};

struct SlabList {
    Slab *head = nullptr;
};

struct RunList {
    SlabRun *head = nullptr;
};

size_t sizeIndex(size_t bytes) { return (bytes + kGrain - 1) / kGrain - 1; }

Slab *slabOf(void *block) {
    return reinterpret_cast<Slab *>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kSlabBytes} - 1));
}

template <typename List, typename Item>
void push(List &list, Item *s) {
    s->prev = nullptr;
    s->next = list.head;
    if (list.head != nullptr) list.head->prev = s;
    list.head = s;
}

template <typename List, typename Item>
void remove(List &list, Item *s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    else list.head = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
}

}  // namespace

struct LuaHeap {
    SlabList room[kSizes];
    SlabList full[kSizes];
    uint32_t emptySlabs[kSizes] = {};
    SlabList spare;         // empty slabs for any size (see releaseSlab)
    size_t spareSlabs = 0;
    size_t usedSlabs = 0;   // slabs that hold a block size
    RunList runs;           // runs with a slab in use
    RunList idle;           // runs whose carved slabs are all spare
    SlabRun *carving = nullptr;  // the run whose slabs are handed out next
    size_t runCount = 0;
    bool closing = false;  // the state is being closed: its slabs go whole afterwards
};

namespace {

void freeRun(LuaHeap *heap, SlabRun *run) {
    for (uint32_t i = 0; i < run->carved; i++) {
        remove(heap->spare, reinterpret_cast<Slab *>(run->memory + i * kSlabBytes));
        heap->spareSlabs--;
    }
    remove(heap->idle, run);
    if (heap->carving == run) heap->carving = nullptr;
    HEAP_UNPOISON(run->memory, kRunSlabs * kSlabBytes);
    free(run->memory);
    free(run);
    heap->runCount--;
}

// takeSlab returns an empty slab: a spare one, else the next one of a run.
Slab *takeSlab(LuaHeap *heap) {
    Slab *s = heap->spare.head;
    if (s != nullptr) {
        remove(heap->spare, s);
        heap->spareSlabs--;
        if (s->run->used++ == 0) {
            remove(heap->idle, s->run);
            push(heap->runs, s->run);
        }
    } else {
        SlabRun *run = heap->carving;
        if (run == nullptr || run->carved == kRunSlabs) {
            run = static_cast<SlabRun *>(malloc(sizeof(SlabRun)));
            if (run == nullptr) return nullptr;
            run->memory = static_cast<char *>(aligned_alloc(kSlabBytes, kRunSlabs * kSlabBytes));
            if (run->memory == nullptr) {
                free(run);
                return nullptr;
            }
            HEAP_POISON(run->memory, kRunSlabs * kSlabBytes);
            run->used = 0;
            run->carved = 0;
            push(heap->runs, run);
            heap->carving = run;
            heap->runCount++;
        }
        s = reinterpret_cast<Slab *>(run->memory + run->carved++ * kSlabBytes);
        HEAP_UNPOISON(s, kFirstBlock);
        s->run = run;
        run->used++;  // an idle run has spare slabs, which go first: this one is on runs
    }
    heap->usedSlabs++;
    return s;
}

// releaseSlab keeps an empty slab for blocks of any size, and gives back runs none of whose
// slabs are in use while the heap's spare slabs are more than those in use. A collector's
// cycle frees at once the garbage of all the messages since the last one, a share of a big
// heap, and the messages after it take as much again: memory given back to malloc in between
// leaves it room at the top of its heap, which it gives back to the system, and every page of
// that is then faulted in and cleared anew. A heap that shrinks still gives back what it no
// longer uses.
void releaseSlab(LuaHeap *heap, Slab *s) {
    HEAP_POISON(reinterpret_cast<char *>(s) + kFirstBlock, kSlabBytes - kFirstBlock);
    push(heap->spare, s);
    heap->spareSlabs++;
    heap->usedSlabs--;
    if (--s->run->used == 0) {
        remove(heap->runs, s->run);
        push(heap->idle, s->run);
    }
    while (heap->idle.head != nullptr && heap->spareSlabs > heap->usedSlabs) freeRun(heap, heap->idle.head);
}

void *takeBlock(LuaHeap *heap, size_t bytes) {
    const size_t index = sizeIndex(bytes);
    Slab *s = heap->room[index].head;
    if (s == nullptr) {
        s = takeSlab(heap);
        if (s == nullptr) return nullptr;
        s->freeBlocks = nullptr;
        s->untouched = reinterpret_cast<char *>(s) + kFirstBlock;
        s->live = 0;
        s->blockBytes = static_cast<uint32_t>((index + 1) * kGrain);
        s->full = false;
        push(heap->room[index], s);
    }
    if (s->live == 0 && s->untouched != reinterpret_cast<char *>(s) + kFirstBlock) heap->emptySlabs[index]--;
    void *block;
    if (s->freeBlocks != nullptr) {
        block = s->freeBlocks;
        HEAP_UNPOISON(block, sizeof(void *));
        s->freeBlocks = *static_cast<void **>(block);
    } else {
        block = s->untouched;
        s->untouched += s->blockBytes;
    }
    s->live++;
    if (s->freeBlocks == nullptr && s->untouched + s->blockBytes > reinterpret_cast<char *>(s) + kSlabBytes) {
        remove(heap->room[index], s);
        push(heap->full[index], s);
        s->full = true;
    }
    HEAP_UNPOISON(block, bytes);
    return block;
}

void giveBlock(LuaHeap *heap, void *block) {
    if (heap->closing) return;
    Slab *s = slabOf(block);
    const size_t index = sizeIndex(s->blockBytes);
    HEAP_UNPOISON(block, sizeof(void *));
    *static_cast<void **>(block) = s->freeBlocks;
    s->freeBlocks = block;
    HEAP_POISON(block, s->blockBytes);
    s->live--;
    if (s->full) {
        remove(heap->full[index], s);
        push(heap->room[index], s);
        s->full = false;
    }
    // One empty slab of each size is kept, so that blocks taken and given back over and over
    // do not make and free a slab each time.
    if (s->live == 0) {
        if (heap->emptySlabs[index] == 0) {
            heap->emptySlabs[index]++;
            return;
        }
        remove(heap->room[index], s);
        releaseSlab(heap, s);
    }
}

void freeRuns(RunList &list) {
    for (SlabRun *run = list.head; run != nullptr;) {
        SlabRun *next = run->next;
        HEAP_UNPOISON(run->memory, kRunSlabs * kSlabBytes);
        free(run->memory);
        free(run);
        run = next;
    }
    list.head = nullptr;
}

}  // namespace

LuaHeap *luaHeapCreate() {
    void *memory = malloc(sizeof(LuaHeap));
    return memory != nullptr ? new (memory) LuaHeap() : nullptr;
}

void luaHeapDestroy(LuaHeap *heap) {
    if (heap == nullptr) return;
    freeRuns(heap->runs);
    freeRuns(heap->idle);
    heap->~LuaHeap();
    free(heap);
}

// The interpreter's allocator: it always gives the block's size, so a block's kind (slab or
// malloc) follows from its size alone.
void *luaHeapAlloc(void *ud, void *block, size_t oldSize, size_t newSize) {
    auto *heap = static_cast<LuaHeap *>(ud);
    const bool wasSmall = block != nullptr && oldSize <= kMaxSmall;
    if (newSize == 0) {
        if (block == nullptr) return nullptr;
        if (wasSmall) giveBlock(heap, block);
        else free(block);
        return nullptr;
    }
    if (block == nullptr) return newSize <= kMaxSmall ? takeBlock(heap, newSize) : malloc(newSize);
    if (!wasSmall && newSize > kMaxSmall) return realloc(block, newSize);
    if (wasSmall && newSize <= kMaxSmall && sizeIndex(oldSize) == sizeIndex(newSize)) {
        HEAP_POISON(block, slabOf(block)->blockBytes);
        HEAP_UNPOISON(block, newSize);
        return block;
    }
    void *moved = newSize <= kMaxSmall ? takeBlock(heap, newSize) : malloc(newSize);
    if (moved == nullptr) return nullptr;
    memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
    if (wasSmall) giveBlock(heap, block);
    else free(block);
    return moved;
}

lua_State *luaNewHeapState() {
    LuaHeap *heap = luaHeapCreate();
    if (heap == nullptr) return nullptr;
    lua_State *L = lua_newstate(luaHeapAlloc, heap);
    if (L == nullptr) luaHeapDestroy(heap);
    return L;
}

void luaCloseHeapState(lua_State *L) {
    void *ud = nullptr;
    if (lua_getallocf(L, &ud) != luaHeapAlloc) {
        lua_close(L);
        return;
    }
    auto *heap = static_cast<LuaHeap *>(ud);
    heap->closing = true;
    lua_close(L);
    luaHeapDestroy(heap);
}

size_t luaHeapSlabBytes(lua_State *L) {
    void *ud = nullptr;
    if (lua_getallocf(L, &ud) != luaHeapAlloc) return 0;
    return static_cast<LuaHeap *>(ud)->runCount * kRunSlabs * kSlabBytes;
}

}  // namespace dorvel
