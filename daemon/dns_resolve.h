#pragma once
// What dv.resolve answers, without Lua: an address literal, a preferred address, or the
// targets that the cache holds for a name; when the cache cannot answer yet, the
// queries are started and the requester is woken later with "Resume".

#include <cstdint>
#include <string>
#include <vector>

namespace dorvel {

// One target row of a resolution.
struct DnsTarget {
    std::string type;   // "A", "AAAA", the type of the record that held the address, or ""
    std::string ip;
    int32_t     port;
    int32_t     prio;
    int32_t     weight;
    int32_t     order;
};

// The answer of one dnsResolve call.
struct DnsResolveResult {
    std::vector<DnsTarget> rows;           // in order of preference
    int                    found;          // 1: the name is answered (rows or error)
    int                    hasSrvRecord;   // 1 when an SRV record was met
    int                    error;          // -1 when found without any row, else 0
};

// dnsFindTargets walks the cache from name through its NAPTR, SRV and CNAME links down
// to addresses and appends one row per address that hint and ipMode let through; port
// is handed down to addresses reached through a record without a port of its own.
// Returns the outcome of the last record looked at (1 address or empty entry, 0 a link
// that is not cached), or 0 when name is not cached. Loops and chains deeper than
// DNS_CHAIN_DEPTH end the walk there.
int dnsFindTargets(const char *name, const char *hint, const char *ipMode, int32_t port,
                   const char *requester, std::vector<DnsTarget> *rows, int *hasSrvRecord);

// dnsResolve answers one request of a script (the whole of dv.resolve but its
// arguments and result table) and ends with the expiry sweep. hint and ipMode may be
// nullptr.
void dnsResolve(const char *requester, const char *name, const char *hint, const char *ipMode,
                DnsResolveResult *result);

}  // namespace dorvel
