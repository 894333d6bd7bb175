// Ordering the records of a cache entry for the target walk. Everything works on the
// walk's own lists and allocates only their room.

#include "daemon/dns_order.h"

#include <cstdlib>

#include "daemon/dns.h"

namespace dorvel {

namespace {

// The module's process-wide state: where the SRV weight picks come from.
struct DnsOrderState {
    int (*random)();
};

// This is the default pick source. startServer seeds rand() with the time of day, so the SRV picks
// differ from one run to the next.
int libraryRandom() { return rand(); }

DnsOrderState dnsOrder = {libraryRandom};

// A number counts as prime when it has exactly two divisors.
bool isPrime(int n) {
    if (n < 2) return false;
    // Divisors up to the square root are enough, because a larger divisor would come paired with a
    // smaller one already tried.
    for (int d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

// The member pointer lets one scan serve both priority and order. The fields are unsigned 16-bit,
// so a previous of -1 also finds a value of 0, and DNS_ORDER_NONE lies above every real value.
// With values 20, 10, 20, a previous of 10 gives 20 and a previous of 20 gives DNS_ORDER_NONE.
int findNextLowest(const DnsOrderLists *lists, int start, int end, int previous,
                   uint16_t DnsRecord::*field) {
    int lowest = DNS_ORDER_NONE;
    for (int k = start; k < end; ++k) {
        const int value = lists->candidates[k]->*field;
        if (value > previous && value < lowest) lowest = value;
    }
    return lowest;
}

// appendGroup adds the records that fit to the candidates and orders them.
template <typename Fits>
void appendGroup(const DnsCacheEntry *entry, DnsOrderLists *lists, Fits fits,
                 void (*order)(DnsOrderLists *, int, int)) {
    const int start = static_cast<int>(lists->candidates.size());
    for (const DnsRecord &record : entry->records)
        if (fits(record)) lists->candidates.push_back(&record);
    const int end = static_cast<int>(lists->candidates.size());
    // The ordering functions write by index, so ordered must have its full length before they run.
    // Earlier groups keep their positions, and an empty group arrives as start == end.
    lists->ordered.resize(lists->candidates.size(), nullptr);
    order(lists, start, end);
}

bool isKnownType(int32_t type) {
    return type == DNS_T_A || type == DNS_T_AAAA || type == DNS_T_NAPTR || type == DNS_T_SRV ||
           type == DNS_T_CNAME;
}

}  // namespace

// Euclid's algorithm: gcd(8, 6) leaves remainder 2, then 6 % 2 leaves 0, so the result is 2. The
// test for b == 0 prevents a division by zero in the first step.
int gcd(int a, int b) {
    if (b == 0) return a;
    for (;;) {
        const int r = a % b;
        if (r == 0) return b;
        a = b;
        b = r;
    }
}

// A full period needs multiplier - 1 to be divisible by every prime factor of m, and by 4 when m
// is. For m = 12 the primes 2 and 3 give 4 * 6 + 1 = 25, and 24 meets both conditions.
int calcA(int m) {
    int product = 1;
    for (int p = 2; p <= m; ++p)
        if (m % p == 0 && isPrime(p)) product *= p;
    return 4 * product + 1;
}

// The increment must share no factor with m, or the generator would skip indexes. For m = 8, 6 is
// rejected and 5 is returned; for m = 6, both 4 and 3 fail, which leaves 1.
int getCoprime(int m) {
    if (m == 3) return 5;
    if (m == 4) return 7;
    for (int n = m - 2; n >= 3; --n)
        if (gcd(m, n) == 1) return n;
    return 1;
}

int initRandom(RandomPermutation *state, int m) {
    const int64_t now = dnsNow();
    state->modulus = m;
    // The remainder of a negative clock value is negative, so m is added before the second modulo:
    // -3 with m = 5 gives seed 2.
    state->seed = static_cast<int32_t>(((now % m) + m) % m);
    state->current = state->seed;
    state->multiplier = calcA(m);
    state->increment = getCoprime(m);
    return state->seed;
}

// Returning to the seed marks the end of the cycle. With m = 5 (multiplier 21, increment 3) and
// seed 2 the indexes are 2, 0, 3, 1, 4, and the next step reaches 2 again and returns -1.
int nextRandom(RandomPermutation *state) {
    // The multiplier stays near 4m + 1 and m <= 256, far from overflowing.
    state->current = (state->multiplier * state->current + state->increment) % state->modulus;
    return state->current == state->seed ? -1 : state->current;
}

int findNextLowestPrio(const DnsOrderLists *lists, int start, int end, int previous) {
    return findNextLowest(lists, start, end, previous, &DnsRecord::priority);
}

int findNextLowestOrder(const DnsOrderLists *lists, int start, int end, int previous) {
    return findNextLowest(lists, start, end, previous, &DnsRecord::order);
}

void orderA(DnsOrderLists *lists, int start, int end) {
    const int m = end - start;
    // An empty group must stop here, since initRandom would take the clock modulo 0.
    if (m <= 0) return;
    RandomPermutation state;
    int position = start;
    lists->ordered[position++] = lists->candidates[start + initRandom(&state, m)];
    for (int k = nextRandom(&state); k >= 0 && position < end; k = nextRandom(&state))
        lists->ordered[position++] = lists->candidates[start + k];
}

// Each round copies all records of one order value in stored order, then moves to the next higher
// value, so duplicates are placed together and exactly once.
void orderNaptr(DnsOrderLists *lists, int start, int end) {
    int position = start;
    for (int previous = -1;;) {
        const int order = findNextLowestOrder(lists, start, end, previous);
        if (order == previous || order == DNS_ORDER_NONE) break;
        for (int k = start; k < end; ++k)
            if (lists->candidates[k]->order == order) lists->ordered[position++] = lists->candidates[k];
        previous = order;
    }
}

void orderSrv(DnsOrderLists *lists, int start, int end) {
    int position = start;
    for (int previous = -1;;) {
        const int priority = findNextLowestPrio(lists, start, end, previous);
        if (priority == previous || priority == DNS_ORDER_NONE) break;
        int sum = 0;
        for (int k = start; k < end; ++k)
            if (lists->candidates[k]->priority == priority) sum += lists->candidates[k]->weight;
        // With weights 10 and 30 the pick lies in 0 to 39: 1 to 10 hits the first record, 11 to 39
        // the second. A sum of 0 skips the modulo and leaves stored order.
        const int pick = sum > 0 ? dnsOrder.random() % sum : 0;
        // The record whose share of the running weight sum holds the pick goes first;
        // a pick of 0 hits none, so a weight of 0 is never picked.
        for (int pass = 0; pass < 2; ++pass) {
            // Both passes restart the sum, so a record gets the same verdict twice and is written
            // in just one of them: the picked one in pass 0, the rest in pass 1.
            int running = 0;
            for (int k = start; k < end; ++k) {
                const DnsRecord *record = lists->candidates[k];
                if (record->priority != priority) continue;
                const bool picked = running < pick && pick <= running + record->weight;
                if (picked == (pass == 0)) lists->ordered[position++] = record;
                running += record->weight;
            }
        }
        previous = priority;
    }
}

void dnsOrderEntry(const DnsCacheEntry *entry, const char *ipMode, DnsOrderLists *lists,
                   int *hasSrvRecord) {
    lists->candidates.clear();
    lists->ordered.clear();
    lists->candidates.reserve(entry->records.size());
    lists->ordered.reserve(entry->records.size());
    if (dnsFamilyAllowed(4, ipMode))
        appendGroup(entry, lists, [](const DnsRecord &r) { return r.typeNumber == DNS_T_A; }, orderA);
    if (dnsFamilyAllowed(6, ipMode))
        appendGroup(entry, lists, [](const DnsRecord &r) { return r.typeNumber == DNS_T_AAAA; },
                    orderA);
    appendGroup(entry, lists, [](const DnsRecord &r) { return r.typeNumber == DNS_T_NAPTR; },
                orderNaptr);
    const size_t beforeSrv = lists->candidates.size();
    appendGroup(entry, lists, [](const DnsRecord &r) { return r.typeNumber == DNS_T_SRV; }, orderSrv);
    // The flag is only ever set, not cleared, so one variable can collect the answer over the
    // nested levels of a walk.
    if (hasSrvRecord != nullptr && lists->candidates.size() > beforeSrv) *hasSrvRecord = 1;
    appendGroup(entry, lists, [](const DnsRecord &r) { return r.typeNumber == DNS_T_CNAME; }, orderA);
    // Testing for unknown types, rather than for records not yet placed, keeps addresses that
    // ipMode excluded from slipping in here.
    appendGroup(entry, lists, [](const DnsRecord &r) { return !isKnownType(r.typeNumber); }, orderA);
}

void dnsOrderSetRandom(int (*random)()) { dnsOrder.random = random != nullptr ? random : libraryRandom; }

}  // namespace dorvel
