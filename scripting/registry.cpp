// Named counters and the id registry.

#include "scripting/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/bus.h"
#include "daemon/dorvel.h"

namespace dorvel {

namespace {

// Keeps two uthash tables for the whole process, one of limited counters and one of entries that
// tie an id to an owner address. The public counter functions reach their table through
// lookupCounter, and each entry change goes through contextNameAdd or contextNameRemove, which
// also move the change count on. No lock is taken here, so callers have to keep calls from
// overlapping. Entries are made by contextNameNew and belong to the table once added.
constexpr char kLogSource[] = "dorvellua";

LuaCounter     *luaCounters = nullptr;
LuaContextName *luaContextNames = nullptr;
uint64_t        luaContextNameChanges = 0;

LuaCounter *lookupCounter(const char *name) {
    LuaCounter *counter = nullptr;
    HASH_FIND_STR(luaCounters, name, counter);
    return counter;
}

}  // namespace

int newCounter(const char *name, uint32_t maximum) {
    if (lookupCounter(name) != nullptr) return 0;
    // calloc leaves value at 0, so a new counter starts empty and only its name and maximum need
    // setting.
    auto *counter = static_cast<LuaCounter *>(calloc(1, sizeof(LuaCounter)));
    if (counter == nullptr) return -1;
    snprintf(counter->name, sizeof counter->name, "%s", name);
    counter->maximum = maximum;
    HASH_ADD_STR(luaCounters, name, counter);
    DVLOG(0, "COUNTER: set %s to %d", counter->name, static_cast<int>(maximum));
    return 0;
}

int incCounter(const char *name) {
    LuaCounter *counter = lookupCounter(name);
    if (counter == nullptr) return -2;
    // Tested before counting, so value cannot pass maximum: with maximum 2 the third call returns
    // -1 and value stays 2. A counter made with maximum 0 refuses the first call already.
    if (counter->value >= counter->maximum) {
        DVLOG(0, "COUNTER: max count reached for %s value=%d max=%d", name,
              static_cast<int>(counter->value), static_cast<int>(counter->maximum));
        return -1;
    }
    ++counter->value;
    DVLOG(0, "COUNTER: set %s to %d of %d", name, static_cast<int>(counter->value),
          static_cast<int>(counter->maximum));
    return 0;
}

int decCounter(const char *name) {
    LuaCounter *counter = lookupCounter(name);
    if (counter == nullptr) return -2;
    // value is unsigned, so counting down from 0 would wrap to 4294967295 and block every later
    // incCounter.
    if (counter->value == 0) {
        DVLOG(0, "COUNTER: min count reached for %s value=%d", name,
              static_cast<int>(counter->value));
        return -1;
    }
    --counter->value;
    DVLOG(0, "COUNTER: set %s to %d of %d", name, static_cast<int>(counter->value),
          static_cast<int>(counter->maximum));
    return 0;
}

int delCounter(const char *name) {
    if (name == nullptr || name[0] == '\0') return -1;
    LuaCounter *counter = lookupCounter(name);
    if (counter == nullptr) return -1;
    // Logged before the free, so name may point into the counter itself.
    DVLOG(0, "COUNTER: del %s", name);
    HASH_DEL(luaCounters, counter);
    free(counter);
    return 0;
}

const LuaCounter *findCounter(const char *name) { return lookupCounter(name); }

LuaContextName *contextNameNew(const char *owner, const char *id) {
    auto *entry = static_cast<LuaContextName *>(calloc(1, sizeof(LuaContextName)));
    if (entry == nullptr) return nullptr;
    snprintf(entry->owner, sizeof entry->owner, "%s", owner);
    snprintf(entry->id, sizeof entry->id, "%s", id);
    return entry;
}

void contextNameFree(LuaContextName *entry) { free(entry); }

void contextNameAdd(LuaContextName *entry) {
    // The key is the id stored inside the entry, so id must not change while the entry is
    // registered.
    HASH_ADD_STR(luaContextNames, id, entry);
    ++luaContextNameChanges;
}

void contextNameRemove(LuaContextName *entry) {
    HASH_DEL(luaContextNames, entry);
    ++luaContextNameChanges;
    free(entry);
}

LuaContextName *contextNameFind(const char *id) {
    LuaContextName *entry = nullptr;
    HASH_FIND_STR(luaContextNames, id, entry);
    return entry;
}

LuaContextName *contextNameFirst() { return luaContextNames; }

int contextNameCount() { return static_cast<int>(HASH_COUNT(luaContextNames)); }

uint64_t contextNameChanges() { return luaContextNameChanges; }

void deleteContextNames(const char *address) {
    DVLOG(0, "luacontextnamecount is %d", contextNameCount());
    DVLOG(4, "REGISTER: del look for'%s'", address);
    LuaContextName *entry = nullptr;
    LuaContextName *next = nullptr;
    // HASH_ITER fetches next before the body runs, which lets the body free the current entry but
    // no other one. address must not point into an entry's owner field, since it is compared again
    // after entries are freed.
    HASH_ITER(hh, luaContextNames, entry, next) {
        if (strcmp(entry->owner, address) != 0) continue;
        DVLOG(4, "REGISTER: del '%s' from '%s'", entry->id, entry->owner);
        // Has to come before contextNameRemove, which frees the memory that entry->id lies in.
        stopAndFreeTimer(entry->id);
        contextNameRemove(entry);
    }
    DVLOG(0, "luacontextnamecount is %d", contextNameCount());
}

void registryFreeAll() {
    LuaCounter *counter = nullptr;
    LuaCounter *nextCounter = nullptr;
    HASH_ITER(hh, luaCounters, counter, nextCounter) {
        HASH_DEL(luaCounters, counter);
        free(counter);
    }
    LuaContextName *entry = nullptr;
    LuaContextName *nextEntry = nullptr;
    // Going through contextNameRemove raises the change count for each entry, so look-ups kept by
    // callers count as outdated.
    HASH_ITER(hh, luaContextNames, entry, nextEntry) contextNameRemove(entry);
}

}  // namespace dorvel
