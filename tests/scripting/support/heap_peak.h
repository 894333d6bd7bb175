#pragma once
// The peak of a script state's heap between two points of a test or bench, counted at every
// allocation: the interpreter's own count is only seen between calls, after the collector's
// steps inside them have freed what a call left behind.

#include <lua.hpp>

#include <algorithm>
#include <cstddef>

namespace dorvel::testing {

// While a HeapPeak lives, every allocation of the state goes through it to the state's own
// allocator. Let it go before the state is closed: closing expects its own allocator back.
class HeapPeak {
public:
    explicit HeapPeak(lua_State *L) : state_(L) {
        inner_ = lua_getallocf(L, &innerData_);
        bytes_ = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
        peak_ = bytes_;
        lua_setallocf(L, count, this);
    }
    ~HeapPeak() { lua_setallocf(state_, inner_, innerData_); }
    HeapPeak(const HeapPeak &) = delete;
    HeapPeak &operator=(const HeapPeak &) = delete;

    // The most bytes the heap held at once since the HeapPeak was made.
    size_t peak() const { return peak_; }

private:
    static void *count(void *data, void *block, size_t oldSize, size_t newSize) {
        auto *self = static_cast<HeapPeak *>(data);
        void *result = self->inner_(self->innerData_, block, oldSize, newSize);
        if (newSize != 0 && result == nullptr) return nullptr;  // failed: nothing changed
        self->bytes_ = self->bytes_ + newSize - (block != nullptr ? oldSize : 0);
        self->peak_ = std::max(self->peak_, self->bytes_);
        return result;
    }

    lua_State *state_;
    lua_Alloc  inner_;
    void      *innerData_ = nullptr;
    size_t     bytes_ = 0;
    size_t     peak_ = 0;
};

}  // namespace dorvel::testing
