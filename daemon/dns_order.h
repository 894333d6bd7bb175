#pragma once
// The order in which the records of one cache entry are walked for targets: grouped by
// type (A, AAAA, NAPTR, SRV, CNAME, others), NAPTR by order value, SRV by priority with
// one weighted pick per priority, and A, AAAA, CNAME and others in a pseudo-random
// permutation from a full-period linear congruential generator seeded by the DNS clock.
//
// The lists are scratch space of one walk, never the cache entry's own: an entry met
// again further down the same walk must not overwrite the order its caller is reading.

#include <cstdint>
#include <vector>

#include "daemon/dns_cache.h"

namespace dorvel {

constexpr int DNS_ORDER_NONE = 2147483647;   // no priority (order value) above the previous one

// One permutation of 0 to modulus - 1.
struct RandomPermutation {
    int32_t seed;         // the first index produced
    int32_t current;
    int32_t multiplier;
    int32_t increment;
    int32_t modulus;
};

// The records of one entry: candidates are filled group by group in stored order, and
// each group's ordering writes the same references into ordered at the same positions.
struct DnsOrderLists {
    std::vector<const DnsRecord *> candidates;
    std::vector<const DnsRecord *> ordered;
};

// ---- the permutation generator ----

// gcd returns the greatest common divisor of a and b (b > 0).
int gcd(int a, int b);

// calcA returns 4 x (the product of the distinct prime factors of m) + 1 (5 for m = 1).
int calcA(int m);

// getCoprime returns 5 for m = 3, 7 for m = 4, else the largest n from m - 2 down to 3
// that is coprime to m, or 1 when there is none.
int getCoprime(int m);

// initRandom seeds a permutation of 0 to m - 1 (m >= 1) with the DNS clock's seconds
// modulo m and returns that first index.
int initRandom(RandomPermutation *state, int m);

// nextRandom returns the next index, or -1 once the permutation is complete.
int nextRandom(RandomPermutation *state);

// ---- ordering the groups (positions start to end - 1 of lists) ----

// findNextLowestPrio and findNextLowestOrder return the lowest SRV priority (NAPTR
// order value) among the candidates that is greater than previous, or DNS_ORDER_NONE.
int findNextLowestPrio(const DnsOrderLists *lists, int start, int end, int previous);
int findNextLowestOrder(const DnsOrderLists *lists, int start, int end, int previous);

// orderA permutes the group; orderNaptr sorts it by order value, keeping stored order
// among equal values; orderSrv sorts it by priority and within each priority puts the
// record that the weighted pick hits first, the others after it in stored order.
void orderA(DnsOrderLists *lists, int start, int end);
void orderNaptr(DnsOrderLists *lists, int start, int end);
void orderSrv(DnsOrderLists *lists, int start, int end);

// dnsOrderEntry fills lists with the entry's records in walk order: A records when
// ipMode (nullptr: any) allows IPv4, AAAA records when it allows IPv6, then NAPTR, SRV,
// CNAME and records of any other type. hasSrvRecord (may be nullptr) is set to 1 when
// the entry holds an SRV record. The references stay valid while the entry does.
void dnsOrderEntry(const DnsCacheEntry *entry, const char *ipMode, DnsOrderLists *lists,
                   int *hasSrvRecord);

// dnsOrderSetRandom makes random() the source of the SRV weight picks (tests);
// nullptr restores the C library's rand().
void dnsOrderSetRandom(int (*random)());

}  // namespace dorvel
