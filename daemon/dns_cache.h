#pragma once
// The DNS cache: one entry per owner name, made from the decoded answer of one query
// (or merged with the entry it replaces), the expiry sweep, the half-TTL refresh test,
// the dump to the DNS log, and the preferred addresses that scripts set. Everything
// runs on the daemon's loop thread; the tables are uthash tables keyed by the exact
// name (letter case included) and iterate in insertion order.

#include <uthash.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dorvel {

constexpr int DNS_MAX_RECORDS = 256;      // records of one entry; more are refused
constexpr int DNS_MERGE_LIMIT = 254;      // a merge carries old records while new ones <= this
constexpr int DNS_TEXT_MAX = 1023;        // names, values and addresses are cut to this
constexpr int DNS_NAPTR_TEXT_MAX = 15;    // NAPTR flags and service
constexpr int DNS_DEFAULT_TTL = 60;       // seconds, in place of a TTL of 0 or less
constexpr int DNS_NEGATIVE_TTL = 60;      // seconds an entry without records stands

// TYPE and CLASS numbers the daemon stores or asks for.
enum : int32_t {
    DNS_T_A = 1,
    DNS_T_CNAME = 5,
    DNS_T_AAAA = 28,
    DNS_T_SRV = 33,
    DNS_T_NAPTR = 35,
    DNS_T_ANY = 255,
};
constexpr int DNS_C_IN = 1;

// One stored resource record. Times are seconds of the DNS clock (dnsNow).
struct DnsRecord {
    const char *typeName;                          // mnemonic from digTypeName (static text)
    std::string value;                             // address text, canonical name, SRV target
                                                   // or NAPTR replacement
    char        naptrFlags[DNS_NAPTR_TEXT_MAX + 1];
    char        naptrService[DNS_NAPTR_TEXT_MAX + 1];
    int32_t     typeNumber;
    int32_t     port;                              // SRV port, else 0
    uint16_t    order;                             // NAPTR
    uint16_t    preference;                        // NAPTR
    uint16_t    priority;                          // SRV
    uint16_t    weight;                            // SRV
    int64_t     expiryTime;                        // decoding time + TTL
    int64_t     halfTtlTime;                       // decoding time + TTL / 2
};

// The cached records of one name. An entry without records says the name has nothing
// usable: it answers "no address" until emptyUntil, then it is swept.
struct DnsCacheEntry {
    UT_hash_handle         hh;           // addresses, keyed by name
    std::string            name;         // the queried name, cut to DNS_TEXT_MAX
    int32_t                queryType;    // TYPE of the query that made it; 0 when empty
    int64_t                emptyUntil;   // entries without records only
    std::vector<DnsRecord> records;      // at most DNS_MAX_RECORDS, in stored order
};

// A preferred address that a script set for a name; it never expires.
struct PreferedAddress {
    UT_hash_handle hh;        // prefered, keyed by name
    std::string    name;      // cut to DNS_TEXT_MAX
    std::string    address;   // cut to DNS_TEXT_MAX
    int32_t        port;
};

// ---- the clock ----

// dnsNow returns the DNS clock in seconds: the monotonic clock, or the test's clock.
int64_t dnsNow();

// dnsSetClock makes now() the DNS clock; nullptr restores the monotonic clock.
void dnsSetClock(int64_t (*now)());

// dnsTimeText writes a DNS clock time as local wall-clock text in the fixed 24-character
// form ("Thu Jan  1 00:00:00 1970") into text, which holds at least 26 bytes.
void dnsTimeText(int64_t seconds, char *text);

// dnsRecordSetTtl sets the expiry and half-TTL times of a record decoded at now from a
// signed TTL; 0 and negative TTLs count as DNS_DEFAULT_TTL.
void dnsRecordSetTtl(DnsRecord *record, int32_t ttl, int64_t now);

// ---- entries ----

// dnsEntryNew returns a new entry without records (the process dies when memory runs
// out); dnsEntryFree frees one that is not in the cache (ignores nullptr).
DnsCacheEntry *dnsEntryNew(const char *name, int32_t queryType);
void dnsEntryFree(DnsCacheEntry *entry);

// dnsCacheFind returns the entry of exactly that name, or nullptr.
DnsCacheEntry *dnsCacheFind(const char *name);

// dnsCacheStore takes a decoded entry with at least one record and applies the store
// rules: insert, merge with or replace the old entry of the name, or discard the new
// one when an A or AAAA entry protects the name. Returns 1 when stored, 0 when the new
// entry was discarded (and freed).
int dnsCacheStore(DnsCacheEntry *entry);

// dnsCacheStoreEmpty gives the name an entry without records that stands for
// DNS_NEGATIVE_TTL seconds, replacing an old entry only when that has no records.
void dnsCacheStoreEmpty(const char *name);

// dnsEntryUsable returns true for an entry with records, or an empty one whose time has
// not run out.
bool dnsEntryUsable(const DnsCacheEntry *entry, int64_t now);

// dnsCacheRemove takes the entry out of the cache and frees it.
void dnsCacheRemove(DnsCacheEntry *entry);

// dnsCacheFirst returns the oldest entry (walk on with hh.next), dnsCacheCount their number.
DnsCacheEntry *dnsCacheFirst();
int dnsCacheCount();

// dnsCacheFreeAll empties the cache and the preferred table (shutdown and tests).
void dnsCacheFreeAll();

// checkDnsTTL removes every entry that holds a record past its expiry time, and every
// entry without records whose time has run out.
void checkDnsTTL();

// checkDnsUpdateNeeded returns 1 when a record of the entry is past its half-TTL time,
// else 0 (also for nullptr and for an entry without records).
int checkDnsUpdateNeeded(const DnsCacheEntry *entry);

// dumpDns writes the whole cache to the DNS log at level 2; file, function and line name
// the caller in the log prefix.
void dumpDns(const char *file, const char *function, int line);

// ---- preferred addresses ----

// dnsPreferedSet stores (or replaces) the preferred address and port of a name.
void dnsPreferedSet(const char *name, const char *address, int32_t port);

// dnsPreferedDel removes the name's preferred address, if it has one.
void dnsPreferedDel(const char *name);

// dnsPreferedFind returns the preferred address of the name, or nullptr.
const PreferedAddress *dnsPreferedFind(const char *name);

// dnsPreferedCount returns the number of preferred addresses.
int dnsPreferedCount();

}  // namespace dorvel
