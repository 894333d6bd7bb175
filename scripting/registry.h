#pragma once
// Named counters and the id registry, shared by all script instances.

#include <uthash.h>

#include <cstdint>

namespace dorvel {

constexpr int LUA_COUNTER_NAME_MAX = 64;    // a counter's stored name
constexpr int LUA_ID_MAX = 272;             // ids and owner addresses

// One named counter; value stays between 0 and maximum.
struct LuaCounter {
    char           name[LUA_COUNTER_NAME_MAX + 1];
    uint32_t       maximum;
    uint32_t       value;
    UT_hash_handle hh;
};

// One registry entry: a bus message to id reaches the instance at owner. One id may
// stand in several entries.
struct LuaContextName {
    char           owner[LUA_ID_MAX + 1];
    char           id[LUA_ID_MAX + 1];
    UT_hash_handle hh;
};

// newCounter returns 0 when the counter was made or already exists (value and maximum
// unchanged), -1 when memory ran out.
int newCounter(const char *name, uint32_t maximum);

// incCounter returns 0 when counted up, -1 at the maximum, -2 when no counter has name.
int incCounter(const char *name);

// decCounter returns 0 when counted down, -1 at 0, -2 when no counter has name.
int decCounter(const char *name);

// delCounter returns 0 when removed, -1 when name is empty or names no counter.
int delCounter(const char *name);

// findCounter returns the counter of that name, or nullptr.
const LuaCounter *findCounter(const char *name);

// contextNameNew returns a new entry {owner, id} (both cut to LUA_ID_MAX), not yet
// registered, or nullptr. contextNameFree frees an entry that was never registered.
LuaContextName *contextNameNew(const char *owner, const char *id);
void contextNameFree(LuaContextName *entry);

// contextNameAdd registers the entry; the registry owns it from then on.
void contextNameAdd(LuaContextName *entry);

// contextNameRemove unregisters and frees the entry.
void contextNameRemove(LuaContextName *entry);

// contextNameFind returns an entry with that id, or nullptr.
LuaContextName *contextNameFind(const char *id);

// contextNameFirst returns the oldest entry; entries are chained through hh.next in
// registration order.
LuaContextName *contextNameFirst();

// contextNameCount returns the number of registry entries.
int contextNameCount();

// contextNameChanges returns how many times an entry was added or removed so far: a look-up
// kept from when it was the same still holds.
uint64_t contextNameChanges();

// deleteContextNames removes every entry owned by address and cancels the pending
// messages from "timer" to each of those ids.
void deleteContextNames(const char *address);

// registryFreeAll frees every counter and every entry (tests and end of process).
void registryFreeAll();

}  // namespace dorvel
