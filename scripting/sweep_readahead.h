#pragma once

// A collector cycle of Lua 5.1 visits every string of a state once, bucket by bucket of its
// string table and down each bucket's chain one string after the other: in a state that holds
// megabytes of strings each visit is a cache miss that the next one waits for. Long chains are
// common: Lua 5.1 hashes every second character of a string of 32 to 63 characters and fewer of
// a longer one, so such strings that differ in a few characters (numbered names, addresses)
// share a few buckets. Those misses are most of what a message into such a state costs. Read
// just before the step that sweeps them, many chains side by side, the strings come in together
// and the step finds them in the cache.

struct lua_State;

namespace dorvel {

// luaReadAheadStringSweep reads the strings the collector's next step will sweep, when that
// step runs at the state's next allocation check (the collector is sweeping strings and the
// heap has reached its step's threshold) and the string table is too big to stay in the cache.
// It reads the collector's position from the interpreter's own records: only for a state on
// our heap whose records are laid out as Lua 5.1.5's, else it does nothing. It changes nothing
// the state or its scripts can see.
void luaReadAheadStringSweep(lua_State *L);

}  // namespace dorvel
