#pragma once

// Whether a script function can keep the table it is called with. A function that only reads
// fields of its first argument leaves no reference to it anywhere once it returns, so the host
// may hand it the same table again with new contents: a message then allocates nothing in the
// state, and the collector of a state of megabytes runs that much less often.

struct lua_State;

namespace dorvel {

// luaReadsOnlyFields returns true when the value at index is a Lua function with at least one
// fixed parameter and no variable arguments whose own code uses its first parameter only as
// the table of a field read (t.k, t[k]) or as a truth value (if t), and makes no closures:
// nothing the function itself does stores, passes, returns or captures that table, or changes
// it. What other code can do while the function runs (read its locals through the debug
// library) is the caller's to rule out. False when in doubt (a C function, a chunk in a form
// not understood).
[[nodiscard]] bool luaReadsOnlyFields(lua_State *L, int index);

}  // namespace dorvel
