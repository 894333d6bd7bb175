#pragma once

// The heap of one script state. Making a state and closing it costs mostly the interpreter's
// thousand or so small blocks going through malloc one by one; a state's small blocks come
// instead from slabs of its own, one block size per slab, which closing the state hands back
// whole. Slabs come from malloc sixteen at a time; a slab whose blocks are all free is kept
// for blocks of any size (one per size stays with its size), and sixteen that are all free go
// back while the heap keeps more empty slabs than it uses, so a heap that shrinks gives its
// memory back as malloc's would. Blocks over 320 bytes are malloc's.

#include <cstddef>

struct lua_State;

namespace dorvel {

// A new state on a heap of its own; nullptr when there is no memory.
[[nodiscard]] lua_State *luaNewHeapState();

// Closes a state made by luaNewHeapState and frees its heap.
void luaCloseHeapState(lua_State *L);

// The bytes of slabs a state's heap holds, whether its blocks are used or free.
[[nodiscard]] size_t luaHeapSlabBytes(lua_State *L);

// The allocator itself, for a heap made by luaHeapCreate; luaHeapDestroy frees every slab
// left and the heap, not the blocks over 320 bytes still allocated.
struct LuaHeap;
[[nodiscard]] LuaHeap *luaHeapCreate();
void luaHeapDestroy(LuaHeap *heap);
void *luaHeapAlloc(void *heap, void *block, size_t oldSize, size_t newSize);

}  // namespace dorvel
