// A script state's own heap: blocks keep their contents when they grow or shrink across block
// sizes and into or out of malloc's range, empty slabs serve the next blocks of any size or go
// back while the state lives, and a state's heap goes whole when it closes (the sanitizer
// build reports what is left).

#include "scripting/lua_heap.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace dorvel {
namespace {

struct HeapDeleter {
    void operator()(LuaHeap *h) const { luaHeapDestroy(h); }
};
using HeapPtr = std::unique_ptr<LuaHeap, HeapDeleter>;

void fill(void *block, size_t n, unsigned char seed) {
    auto *p = static_cast<unsigned char *>(block);
    for (size_t i = 0; i < n; i++) p[i] = static_cast<unsigned char>(seed + i);
}

bool holds(const void *block, size_t n, unsigned char seed) {
    auto *p = static_cast<const unsigned char *>(block);
    for (size_t i = 0; i < n; i++)
        if (p[i] != static_cast<unsigned char>(seed + i)) return false;
    return true;
}

TEST(LuaHeap, ResizedBlocksKeepTheirBytes) {
    struct Case {
        size_t from, to;
    };
    // Within one block size, to the next, from slabs to malloc and back, and malloc to malloc.
    const Case cases[] = {{1, 16},    {16, 17},   {17, 8},    {100, 256}, {256, 257}, {257, 40},
                          {320, 321}, {321, 300}, {300, 4000}, {4000, 300}, {240, 1},  {33, 200}};
    HeapPtr heap(luaHeapCreate());
    ASSERT_NE(heap, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        void *b = luaHeapAlloc(heap.get(), nullptr, 0, c.from);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
        fill(b, c.from, 7);
        void *r = luaHeapAlloc(heap.get(), b, c.from, c.to);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(holds(r, std::min(c.from, c.to), 7));
        fill(r, c.to, 9);
        EXPECT_EQ(luaHeapAlloc(heap.get(), r, c.to, 0), nullptr);
    }
}

// Many live blocks of mixed sizes, written whole: none may overlap another.
TEST(LuaHeap, LiveBlocksNeverOverlap) {
    HeapPtr heap(luaHeapCreate());
    struct Live {
        void *block;
        size_t size;
        unsigned char seed;
    };
    std::vector<Live> live;
    for (int i = 0; i < 5000; i++) {
        const size_t size = 1 + (i * 37) % 300;
        void *b = luaHeapAlloc(heap.get(), nullptr, 0, size);
        ASSERT_NE(b, nullptr);
        fill(b, size, static_cast<unsigned char>(i));
        live.push_back({b, size, static_cast<unsigned char>(i)});
        // Every third block goes again, so freed blocks are handed out again among live ones.
        if (i % 3 == 2) {
            Live gone = live[live.size() / 2];
            live.erase(live.begin() + static_cast<long>(live.size() / 2));
            luaHeapAlloc(heap.get(), gone.block, gone.size, 0);
        }
    }
    for (const Live &l : live) EXPECT_TRUE(holds(l.block, l.size, l.seed));
    for (const Live &l : live) luaHeapAlloc(heap.get(), l.block, l.size, 0);
}

// What a collector's cycle does to a heap: a wave of garbage of one size freed at once, then
// as much again taken in another size, over and over, beside blocks that stay. The slabs the
// wave leaves empty serve the next one, whatever its block size: the heap holds no more after
// many waves than after the first, and the blocks that stay keep their bytes.
TEST(LuaHeap, WavesOfGarbageReuseTheSlabsTheLastOneLeft) {
    lua_State *L = luaNewHeapState();
    ASSERT_NE(L, nullptr);
    void *heap = nullptr;
    ASSERT_EQ(lua_getallocf(L, &heap), luaHeapAlloc);
    std::vector<void *> kept;
    for (int i = 0; i < 6000; i++) {
        kept.push_back(luaHeapAlloc(heap, nullptr, 0, 48));
        ASSERT_NE(kept.back(), nullptr);
        fill(kept.back(), 48, static_cast<unsigned char>(i));
    }
    size_t afterFirst = 0;
    for (int wave = 0; wave < 12; wave++) {
        const size_t size = wave % 2 == 0 ? 200 : 64;
        std::vector<void *> garbage;
        for (int i = 0; i < 3000; i++) {
            garbage.push_back(luaHeapAlloc(heap, nullptr, 0, size));
            ASSERT_NE(garbage.back(), nullptr);
            fill(garbage.back(), size, static_cast<unsigned char>(wave));
        }
        for (void *b : garbage) {
            ASSERT_TRUE(holds(b, size, static_cast<unsigned char>(wave)));
            luaHeapAlloc(heap, b, size, 0);
        }
        if (wave == 1) afterFirst = luaHeapSlabBytes(L);
        if (wave > 1) {
            EXPECT_LE(luaHeapSlabBytes(L), afterFirst) << "wave " << wave;
        }
    }
    for (size_t i = 0; i < kept.size(); i++) {
        EXPECT_TRUE(holds(kept[i], 48, static_cast<unsigned char>(i)));
        luaHeapAlloc(heap, kept[i], 48, 0);
    }
    luaCloseHeapState(L);
}

TEST(LuaHeap, StateGivesSlabsBackAsItsHeapShrinks) {
    lua_State *L = luaNewHeapState();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    const size_t opened = luaHeapSlabBytes(L);
    EXPECT_GT(opened, 0u);
    ASSERT_EQ(luaL_dostring(L, "big = {} for i = 1, 100000 do big[i] = {'x' .. i} end"), 0);
    const size_t grown = luaHeapSlabBytes(L);
    EXPECT_GT(grown, opened + 4 * 1024 * 1024);
    ASSERT_EQ(luaL_dostring(L, "big = nil"), 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    // What is left is about the opened state's slabs and one empty slab per block size.
    EXPECT_LT(luaHeapSlabBytes(L), opened + 256 * 1024);
    ASSERT_EQ(luaL_dostring(L, "s = string.rep('ab', 1000) .. 'c'"), 0);
    lua_getglobal(L, "s");
    EXPECT_EQ(lua_objlen(L, -1), 2001u);
    lua_pop(L, 1);
    luaCloseHeapState(L);
}

}  // namespace
}  // namespace dorvel
