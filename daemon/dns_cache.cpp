// The DNS cache, its store rules, sweep, refresh test and dump, and the preferred
// addresses of the scripts.

#include "daemon/dns_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "daemon/dns.h"
#include "daemon/dns_int.h"
#include "daemon/dorvel.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvel";

// The module's tables and clock; only the loop thread touches them.
struct DnsCacheState {
    DnsCacheEntry   *addresses;
    PreferedAddress *prefered;
    int64_t        (*clock)();
};
// Static storage starts both table heads as nullptr, which uthash needs for an empty table, and
// leaves the clock unset so that dnsNow uses the monotonic one.
DnsCacheState cache;

// Whole seconds of the monotonic clock: the coarse clock, a few milliseconds behind the fine one,
// serves them without reading the time-stamp counter, on every level of every resolve.
int64_t monotonicSeconds() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

std::string cut(const char *text) {
    std::string s(text != nullptr ? text : "");
    if (s.size() > static_cast<size_t>(DNS_TEXT_MAX)) s.resize(DNS_TEXT_MAX);
    return s;
}

// Names are stored cut to DNS_TEXT_MAX, so they are looked up cut the same way.
size_t keyLength(const char *name) {
    // Two names that agree in their first DNS_TEXT_MAX bytes therefore share one entry. The name
    // must not be nullptr.
    return std::min(strlen(name), static_cast<size_t>(DNS_TEXT_MAX));
}

bool isAddressQuery(int32_t type) { return type == DNS_T_A || type == DNS_T_AAAA; }

// The table keeps a pointer to the bytes of entry->name, so the name must not change while the
// entry is filed. The macro does not look for duplicates: callers first make sure that no entry of
// that name remains.
void cacheAdd(DnsCacheEntry *entry) {
    HASH_ADD_KEYPTR(hh, cache.addresses, entry->name.data(), entry->name.size(), entry);
}

// mergeOld carries the records of old whose type the new entry did not bring, in their
// old order, while the new entry holds at most DNS_MERGE_LIMIT records.
void mergeOld(DnsCacheEntry *entry, const DnsCacheEntry *old) {
    // Counted before anything is appended, so that carried records are not compared with each
    // other: two old AAAA records both survive an answer that brought only A.
    const size_t brought = entry->records.size();
    for (const DnsRecord &record : old->records) {
        bool replaced = false;
        for (size_t k = 0; k < brought && !replaced; ++k)
            replaced = strcmp(entry->records[k].typeName, record.typeName) == 0;
        if (replaced) continue;
        // Tested before the append, so an entry holding exactly DNS_MERGE_LIMIT records still
        // takes one more.
        if (entry->records.size() > static_cast<size_t>(DNS_MERGE_LIMIT)) break;
        DNSLOG(3, "DNSCALLBACK: copy '%s'", record.typeName);
        // The copy keeps its own expiry and half-TTL times; merging does not prolong a record's
        // life.
        entry->records.push_back(record);
    }
}

}  // namespace

int64_t dnsNow() { return cache.clock != nullptr ? cache.clock() : monotonicSeconds(); }

// nullptr brings back the monotonic clock. Times already stored are not converted, so a switch
// shifts the remaining life of cached entries.
void dnsSetClock(int64_t (*now)()) { cache.clock = now; }

// Writes into text, which must hold 26 bytes, by applying the distance from now to the wall clock:
// with dnsNow() at 100, a time of 130 prints as the wall time 30 seconds ahead.
void dnsTimeText(int64_t seconds, char *text) {
    // The schedule runs on the DNS clock; only the text is wall-clock time.
    time_t wall = time(nullptr) + static_cast<time_t>(seconds - dnsNow());
    struct tm local{};
    if (localtime_r(&wall, &local) == nullptr || strftime(text, 26, "%a %b %e %H:%M:%S %Y",
                                                          &local) == 0)
        snprintf(text, 26, "%24s", "?");
}

// A TTL with its top bit set arrives here negative and gets the default, like zero. A TTL of 301
// at time 1000 expires at 1301 and is due for refresh after 1150.
void dnsRecordSetTtl(DnsRecord *record, int32_t ttl, int64_t now) {
    if (ttl <= 0) ttl = DNS_DEFAULT_TTL;
    record->expiryTime = now + ttl;
    record->halfTtlTime = now + ttl / 2;
}

// The caller owns the result until it passes it to dnsCacheStore or dnsEntryFree.
DnsCacheEntry *dnsEntryNew(const char *name, int32_t queryType) {
    auto *entry = new (std::nothrow) DnsCacheEntry{};
    if (entry == nullptr) die(0, "out of memory");
    entry->name = cut(name);
    entry->queryType = queryType;
    return entry;
}

void dnsEntryFree(DnsCacheEntry *entry) { delete entry; }

// Compares bytes, so letter case matters. The entry stays the cache's property, and a later store,
// sweep or removal may free it.
DnsCacheEntry *dnsCacheFind(const char *name) {
    DnsCacheEntry *entry = nullptr;
    HASH_FIND(hh, cache.addresses, name, keyLength(name), entry);
    return entry;
}

// Takes ownership in every case: 1 means the entry is filed, 0 that it was freed and must not be
// touched again.
int dnsCacheStore(DnsCacheEntry *entry) {
    DnsCacheEntry *old = dnsCacheFind(entry->name.c_str());
    if (old == nullptr) {
        cacheAdd(entry);
        return 1;
    }
    // Address answers are not displaced by answers of other types. An empty entry has query type
    // 0, so it does not block anything here.
    if (isAddressQuery(old->queryType) && !isAddressQuery(entry->queryType)) {
        DNSLOG(3, "DNSCALLBACK: A or AAAA record already cached");
        dnsEntryFree(entry);
        return 0;
    }
    DNSLOG(3, "DNSCALLBACK: cmp %s==%s", digTypeName(entry->queryType),
           digTypeName(old->queryType));
    // An AAAA answer after an A answer keeps the A records, while an A answer after a CNAME answer
    // drops the old records. The merge reads old, so it has to come before the removal.
    if (entry->queryType == old->queryType ||
        (isAddressQuery(entry->queryType) && isAddressQuery(old->queryType)))
        mergeOld(entry, old);
    dnsCacheRemove(old);
    cacheAdd(entry);
    return 1;
}

void dnsCacheStoreEmpty(const char *name) {
    DnsCacheEntry *old = dnsCacheFind(name);
    // Records that an answer brought outlive a query that failed; they expire by their TTL.
    if (old != nullptr && !old->records.empty()) return;
    // Built before old is removed, because name may point into the old entry.
    DnsCacheEntry *entry = dnsEntryNew(name, 0);
    entry->emptyUntil = dnsNow() + DNS_NEGATIVE_TTL;
    if (old != nullptr) dnsCacheRemove(old);
    cacheAdd(entry);
}

// The last second counts: an empty entry with emptyUntil 500 is usable at 500 and not at 501, the
// same limit the sweep applies.
bool dnsEntryUsable(const DnsCacheEntry *entry, int64_t now) {
    return !entry->records.empty() || entry->emptyUntil >= now;
}

// The entry must be in the table; it is unlinked first because the links live inside the memory
// being freed.
void dnsCacheRemove(DnsCacheEntry *entry) {
    HASH_DELETE(hh, cache.addresses, entry);
    dnsEntryFree(entry);
}

DnsCacheEntry *dnsCacheFirst() { return cache.addresses; }

int dnsCacheCount() { return static_cast<int>(HASH_COUNT(cache.addresses)); }

void dnsCacheFreeAll() {
    DnsCacheEntry *entry = nullptr;
    DnsCacheEntry *next = nullptr;
    // HASH_ITER fetches the next element beforehand, which allows removing the current one.
    HASH_ITER(hh, cache.addresses, entry, next) dnsCacheRemove(entry);
    PreferedAddress *p = nullptr;
    PreferedAddress *pnext = nullptr;
    HASH_ITER(hh, cache.prefered, p, pnext) {
        HASH_DELETE(hh, cache.prefered, p);
        delete p;
    }
}

// One expired record takes the whole entry with it: A records with 60 seconds left and AAAA
// records with 3600 in the same entry both go after 60.
void checkDnsTTL() {
    const int64_t now = dnsNow();
    DnsCacheEntry *entry = nullptr;
    DnsCacheEntry *next = nullptr;
    HASH_ITER(hh, cache.addresses, entry, next) {
        DVLOG(4, "DNS: %s found with %d addresses", entry->name.c_str(),
              static_cast<int>(entry->records.size()));
        if (entry->records.empty()) {
            if (entry->emptyUntil < now) {
                DVLOG(1, "DNS: %s empty entry timed out", entry->name.c_str());
                dnsCacheRemove(entry);
            }
            continue;
        }
        for (const DnsRecord &record : entry->records) {
            if (record.expiryTime >= now) continue;
            char expiry[26];
            char current[26];
            dnsTimeText(record.expiryTime, expiry);
            dnsTimeText(now, current);
            DVLOG(1, "DNS: %s entry ttl is too old %24s(%d)<%24s(%d)", entry->name.c_str(), expiry,
                  static_cast<int>(record.expiryTime), current, static_cast<int>(now));
            dnsCacheRemove(entry);
            // The records being walked were freed with the entry, so the loop must end here.
            break;
        }
    }
}

// Empty entries never ask for a refresh; they simply time out. The loop does not stop at the first
// late record, so each one is logged.
int checkDnsUpdateNeeded(const DnsCacheEntry *entry) {
    if (entry == nullptr || entry->records.empty()) return 0;
    const int64_t now = dnsNow();
    DVLOG(4, "DNS: %s found with %d addresses", entry->name.c_str(),
          static_cast<int>(entry->records.size()));
    int result = 0;
    for (const DnsRecord &record : entry->records) {
        if (record.halfTtlTime >= now) continue;
        char half[26];
        char current[26];
        dnsTimeText(record.halfTtlTime, half);
        dnsTimeText(now, current);
        DVLOG(1, "DNS: %s entry halfttl is too old %24s(%d)<%24s(%d)", entry->name.c_str(), half,
              static_cast<int>(record.halfTtlTime), current, static_cast<int>(now));
        result = 1;
    }
    return result;
}

void dumpDns(const char *file, const char *function, int line) {
    // The dump walks the whole cache; skip it when its lines would be filtered anyway.
    if (dnsDebugLevel < 2) return;
    // Carries its own line feed, which is why the formats that print it have none.
    static const char separator[] =
        "DNSDUMP: --------------------------------------------------------\n";
    dnsDebug(2, "%s:%s[%4d]: %s", file, function, line, separator);
    dnsDebug(2, "%s:%s[%4d]: DNSDUMP: addresses=%p\n", file, function, line,
             static_cast<void *>(cache.addresses));
    for (DnsCacheEntry *entry = cache.addresses; entry != nullptr;
         entry = static_cast<DnsCacheEntry *>(entry->hh.next)) {
        dnsDebug(2, "%s:%s[%4d]: DNSDUMP: %s %d\n", file, function, line, entry->name.c_str(),
                 static_cast<int>(entry->records.size()));
        int index = 0;
        for (const DnsRecord &r : entry->records) {
            char expiry[26];
            dnsTimeText(r.expiryTime, expiry);
            dnsDebug(2, "%s:%s[%4d]: DNSDUMP: %2d '%50s' %10s %1s %16s %6d %3u %3u %3u %3u %s\n",
                     file, function, line, index++, r.value.c_str(), "", r.naptrFlags,
                     r.naptrService, r.port, r.order, r.preference, r.priority, r.weight, expiry);
        }
    }
    dnsDebug(2, "%s:%s[%4d]: %s", file, function, line, separator);
}

void dnsPreferedSet(const char *name, const char *address, int32_t port) {
    DVLOG(0, "DNSPREFERED: save prefered '%s' '%s:%d'", name, address, port);
    // The old preference is freed before name and address are copied, so neither may point into
    // it.
    dnsPreferedDel(name);
    auto *p = new (std::nothrow) PreferedAddress{};
    if (p == nullptr) die(0, "out of memory");
    p->name = cut(name);
    p->address = cut(address);
    p->port = port;
    HASH_ADD_KEYPTR(hh, cache.prefered, p->name.data(), p->name.size(), p);
    DVLOG(0, "preferedcount is %d", dnsPreferedCount());
}

void dnsPreferedDel(const char *name) {
    DVLOG(0, "DNSPREFERED: del prefered '%s'", name);
    // Casting const away is valid because dnsPreferedSet creates these objects as non-const.
    auto *p = const_cast<PreferedAddress *>(dnsPreferedFind(name));
    if (p == nullptr) return;
    HASH_DELETE(hh, cache.prefered, p);
    delete p;
}

// The result is valid until the preference is set again or deleted, or dnsCacheFreeAll runs; the
// TTL sweep does not touch this table.
const PreferedAddress *dnsPreferedFind(const char *name) {
    PreferedAddress *p = nullptr;
    HASH_FIND(hh, cache.prefered, name, keyLength(name), p);
    return p;
}

int dnsPreferedCount() { return static_cast<int>(HASH_COUNT(cache.prefered)); }

}  // namespace dorvel
