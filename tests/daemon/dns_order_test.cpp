// The order of DNS targets: the full-period permutation, NAPTR by order value, SRV by
// priority with the weighted pick, A before AAAA, and whole walks from NAPTR through SRV
// to addresses with the SRV port handed down. The DNS clock (the permutation's seed) and
// the source of the SRV picks are fixed by the test.

#include "daemon/dns_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/dns_resolve.h"
#include "tests/daemon/support/dns_fixture.h"

namespace dorvel {
namespace {

using testing::entryOf;
using testing::rec;

// Read by fakeRandom at each call, so a case can set a new pick after the source is installed;
// SetUp puts it back to 0 so that no test inherits one.
int fixedPick = 0;
int fakeRandom() { return fixedPick; }

class DnsOrder : public testing::DnsFixture {
protected:
    void SetUp() override {
        DnsFixture::SetUp();
        fixedPick = 0;
        dnsOrderSetRandom(fakeRandom);
    }
    void TearDown() override {
        dnsOrderSetRandom(nullptr);
        DnsFixture::TearDown();
    }

    // orderOf returns the values of the entry's records in walk order.
    static std::vector<std::string> orderOf(const std::vector<DnsRecord> &records,
                                            const char *ipMode = nullptr, int *hasSrv = nullptr) {
        DnsCacheEntry entry{};
        entry.records = records;
        // The lists hold pointers to records, so the values are copied into strings while entry is
        // still alive.
        DnsOrderLists lists;
        dnsOrderEntry(&entry, ipMode, &lists, hasSrv);
        std::vector<std::string> values;
        for (const DnsRecord *r : lists.ordered) values.push_back(r->value);
        return values;
    }
};

// permutation returns the indices of one permutation of size m seeded at clock value seed.
std::vector<int> permutation(int m, int64_t seed, RandomPermutation *state) {
    testing::fakeNow = seed;
    std::vector<int> indices{initRandom(state, m)};
    // nextRandom ends the permutation with a negative value. The size bound lets at most m + 1
    // indices in, so a generator that does not stop shows up as a wrong size in the caller instead
    // of an endless loop.
    for (int k = nextRandom(state); k >= 0 && static_cast<int>(indices.size()) <= m; k = nextRandom(state))
        indices.push_back(k);
    return indices;
}

TEST_F(DnsOrder, EverySizeUpTo256HasAFullPeriodFromEverySeed) {
    for (int m = 1; m <= DNS_MAX_RECORDS; ++m) {
        for (int seed = 0; seed < m; ++seed) {
            RandomPermutation state;
            // 5000 * m is a multiple of m, so clock % m equals seed and the two loops cover each
            // possible starting index. For m = 5 and seed 2 the clock is 25002 and the first index
            // 2.
            const int64_t clock = 5000 * m + seed;
            std::vector<int> indices = permutation(m, clock, &state);
            ASSERT_EQ(indices.size(), static_cast<size_t>(m)) << "m=" << m << " seed=" << seed;
            ASSERT_EQ(indices[0], clock % m);
            // Exactly m indices, each within 0 to m - 1 and none seen twice, leave no room for a
            // gap, so these checks together prove a permutation.
            std::vector<char> seen(m, 0);
            for (int k : indices) {
                ASSERT_TRUE(k >= 0 && k < m && seen[k] == 0) << "m=" << m << " seed=" << seed;
                seen[k] = 1;
            }
        }
    }
}

// The expected indices follow next = (multiplier * k + increment) % m, starting at clock % m. For
// m = 5 and clock 2: 45 gives 0, then 3, then 66 gives 1, then 24 gives 4, and 87 would lead back
// to 2. Each pair meets the rule for a full period: the increment shares no factor with m, and
// multiplier - 1 is divisible by each prime factor of m, and by 4 where m is.
TEST_F(DnsOrder, GeneratorConstantsAndWorkedExamples) {
    struct Case {
        int              m;
        int64_t          clock;
        int              multiplier;
        int              increment;
        std::vector<int> indices;
    };
    const Case cases[] = {
        {5, 2, 21, 3, {2, 0, 3, 1, 4}},
        {4, 1, 9, 7, {1, 0, 3, 2}},
        {1, 7, 5, 1, {0}},
        {6, 12, 25, 1, {0, 1, 2, 3, 4, 5}},
        {3, 3, 13, 5, {0, 2, 1}},
        {2, 1, 9, 1, {1, 0}},
        {256, 256, 9, 253, {}},
        {12, 0, 25, 7, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("m=" + std::to_string(c.m));
        EXPECT_EQ(calcA(c.m), c.multiplier);
        EXPECT_EQ(getCoprime(c.m), c.increment);
        RandomPermutation state;
        std::vector<int> indices = permutation(c.m, c.clock, &state);
        EXPECT_EQ(state.multiplier, c.multiplier);
        EXPECT_EQ(state.increment, c.increment);
        if (!c.indices.empty()) {
            EXPECT_EQ(indices, c.indices);
        }
    }
    EXPECT_EQ(gcd(12, 18), 6);
    EXPECT_EQ(gcd(7, 3), 1);
}

DnsRecord srv(const char *target, uint16_t priority, uint16_t weight) {
    DnsRecord r = rec(DNS_T_SRV, target, 300, 5060);
    r.priority = priority;
    r.weight = weight;
    return r;
}

DnsRecord naptr(const char *replacement, uint16_t order, uint16_t preference) {
    DnsRecord r = rec(DNS_T_NAPTR, replacement);
    r.order = order;
    r.preference = preference;
    return r;
}

// The pick runs along the summed weights of one priority. With a at 60 and b at 40 the sum is 100:
// picks 1 to 60 fall on a, 61 to 99 on b, and 0 on neither, which leaves the stored order. In the
// case stored as c, b, a the ranges swap, b taking 1 to 40, so 41 falls on a. A weight of 0 has an
// empty range, and a priority whose weights sum to 0 keeps its stored order.
TEST_F(DnsOrder, SrvByPriorityWithOneWeightedPick) {
    struct Case {
        const char              *name;
        std::vector<DnsRecord>   records;
        int                      random;   // the pick is this modulo the priority's weight sum
        std::vector<std::string> order;
    };
    const std::vector<DnsRecord> abc = {srv("a", 10, 60), srv("b", 10, 40), srv("c", 20, 5)};
    const Case cases[] = {
        {"pick 0 hits none", abc, 0, {"a", "b", "c"}},
        {"pick 1", abc, 1, {"a", "b", "c"}},
        {"pick 60", abc, 60, {"a", "b", "c"}},
        {"pick 61", abc, 61, {"b", "a", "c"}},
        {"pick 99", abc, 99, {"b", "a", "c"}},
        {"pick 100 is 0 again", abc, 100, {"a", "b", "c"}},
        {"lower priority first whatever the stored order",
         {srv("c", 20, 5), srv("b", 10, 40), srv("a", 10, 60)}, 41, {"a", "b", "c"}},
        {"weight 0 is never picked first", {srv("z", 10, 0), srv("a", 10, 60)}, 1, {"a", "z"}},
        {"all weights 0 keep the stored order", {srv("x", 1, 0), srv("y", 1, 0), srv("w", 0, 0)}, 5,
         {"w", "x", "y"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixedPick = c.random;
        int hasSrv = 0;
        EXPECT_EQ(orderOf(c.records, nullptr, &hasSrv), c.order);
        EXPECT_EQ(hasSrv, 1);
    }
}

// The preference plays no part: y10 with preference 90 stays before z10 with preference 5, because
// both have order 10 and equal orders keep the stored sequence.
TEST_F(DnsOrder, NaptrByOrderValueOnly) {
    EXPECT_EQ(orderOf({naptr("x20", 20, 1), naptr("y10", 10, 90), naptr("z10", 10, 5)}),
              (std::vector<std::string>{"y10", "z10", "x20"}));
    EXPECT_EQ(orderOf({naptr("b", 65535, 0), naptr("a", 0, 0)}),
              (std::vector<std::string>{"a", "b"}));
}

// Groups come out as A, AAAA, NAPTR, SRV, CNAME, whatever the stored order. Within A and AAAA the
// permutation of size 2 starts at clock % 2, so 1000001 puts the second record first. An ipMode of
// 4 or 6 drops the other address family, and x drops both; the remaining types stay in each case.
TEST_F(DnsOrder, GroupsByTypeAndIpMode) {
    const std::vector<DnsRecord> mixed = {
        rec(DNS_T_CNAME, "alias.test"), srv("srv.test", 1, 0),    rec(DNS_T_AAAA, "2001:db8::1"),
        rec(DNS_T_A, "192.0.2.1"),      naptr("naptr.test", 1, 1), rec(DNS_T_A, "192.0.2.2"),
        rec(DNS_T_AAAA, "2001:db8::2"),
    };
    struct Case {
        const char              *ipMode;
        int64_t                  clock;   // even: two records keep their order, odd: swap
        std::vector<std::string> order;
        int                      hasSrv;
    };
    const Case cases[] = {
        {nullptr, 1000000,
         {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2", "naptr.test", "srv.test",
          "alias.test"},
         1},
        {nullptr, 1000001,
         {"192.0.2.2", "192.0.2.1", "2001:db8::2", "2001:db8::1", "naptr.test", "srv.test",
          "alias.test"},
         1},
        {"4", 1000000, {"192.0.2.1", "192.0.2.2", "naptr.test", "srv.test", "alias.test"}, 1},
        {"6", 1000000, {"2001:db8::1", "2001:db8::2", "naptr.test", "srv.test", "alias.test"}, 1},
        {"x", 1000000, {"naptr.test", "srv.test", "alias.test"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ipMode != nullptr ? c.ipMode : "null") + " " +
                     std::to_string(c.clock));
        testing::fakeNow = c.clock;
        int hasSrv = 0;
        EXPECT_EQ(orderOf(mixed, c.ipMode, &hasSrv), c.order);
        EXPECT_EQ(hasSrv, c.hasSrv);
    }
    int hasSrv = 0;
    orderOf({rec(DNS_T_A, "192.0.2.1")}, nullptr, &hasSrv);
    EXPECT_EQ(hasSrv, 0);
}

// sip.test: three NAPTR records (order 20 TCP, order 10 UDP, order 10 TLS) leading to
// SRV names; the UDP one holds pbx1 (weight 60), pbx2 (weight 40) and, at a lower
// priority, backup, a CNAME of host. The SRV port reaches the addresses below it.
void sipChain() {
    auto service = [](DnsRecord r, const char *text) {
        snprintf(r.naptrService, sizeof r.naptrService, "%s", text);
        return r;
    };
    dnsCacheStore(entryOf("sip.test", DNS_T_NAPTR,
                          {service(naptr("_sip._tcp.sip.test", 20, 10), "SIP+D2T"),
                           service(naptr("_sip._udp.sip.test", 10, 10), "SIP+D2U"),
                           service(naptr("_sips._tcp.sip.test", 10, 5), "SIPS+D2T")}));
    // backup is stored ahead of pbx1 and pbx2 although its priority value is higher, so the walk
    // has to sort to reach it last.
    DnsRecord backup = srv("backup.test", 20, 0);
    backup.port = 5070;
    DnsRecord pbx1 = srv("pbx1.test", 10, 60);
    pbx1.port = 5062;
    DnsRecord pbx2 = srv("pbx2.test", 10, 40);
    pbx2.port = 5064;
    dnsCacheStore(entryOf("_sip._udp.sip.test", DNS_T_SRV, {backup, pbx1, pbx2}));
    dnsCacheStore(entryOf("_sips._tcp.sip.test", DNS_T_SRV, {rec(DNS_T_SRV, "tls.test", 300, 5061)}));
    dnsCacheStore(entryOf("_sip._tcp.sip.test", DNS_T_SRV, {rec(DNS_T_SRV, "tcp.test", 300, 5080)}));
    // One entry holds both families, with AAAA stored first, so the A-before-AAAA order and the
    // ipMode filter can both be seen on pbx1.
    dnsCacheStore(entryOf("pbx1.test", DNS_T_AAAA,
                          {rec(DNS_T_AAAA, "2001:db8::1"), rec(DNS_T_A, "192.0.2.1"),
                           rec(DNS_T_A, "192.0.2.11")}));
    dnsCacheStore(entryOf("pbx2.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.2")}));
    dnsCacheStore(entryOf("backup.test", DNS_T_CNAME, {rec(DNS_T_CNAME, "host.test")}));
    dnsCacheStore(entryOf("host.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.9")}));
    dnsCacheStore(entryOf("tls.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.3")}));
    dnsCacheStore(entryOf("tcp.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.4")}));
}

// In the first case the two NAPTR records of order 10 precede the one of order 20, UDP first as
// stored. Pick 61 of the weight sum 100 falls on pbx2; pbx1 and backup follow. In the second case
// 160 % 100 = 60 falls on pbx1, and the odd clock swaps its two A records. In the third a row
// comes back although found is 0: the result follows the last target, backup, which has no IPv6
// address, so found does not tell whether rows is empty.
TEST_F(DnsOrder, WalkFromNaptrThroughSrvToAddresses) {
    struct Case {
        const char              *name;
        const char              *queried;
        const char              *hint;
        const char              *ipMode;
        int                      random;
        int64_t                  clock;
        std::vector<std::string> rows;   // "type ip port"
        int                      found;
    };
    const Case cases[] = {
        {"all services, pbx2 picked", "sip.test", nullptr, nullptr, 61, 1000000,
         {"A 192.0.2.2 5064", "A 192.0.2.1 5062", "A 192.0.2.11 5062", "AAAA 2001:db8::1 5062",
          "A 192.0.2.9 5070", "A 192.0.2.3 5061", "A 192.0.2.4 5080"},
         1},
        {"UDP only, pbx1 picked, odd second", "sip.test", "SIP+D2U", nullptr, 160, 1000001,
         {"A 192.0.2.11 5062", "A 192.0.2.1 5062", "AAAA 2001:db8::1 5062", "A 192.0.2.2 5064",
          "A 192.0.2.9 5070"},
         1},
        {"IPv6 only: the last target has none", "sip.test", "SIP+D2U", "6", 0, 1000000,
         {"AAAA 2001:db8::1 5062"}, 0},
        {"not cached", "nothing.test", nullptr, nullptr, 0, 1000000, {}, 0},
    };
    sipChain();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixedPick = c.random;
        testing::fakeNow = c.clock;
        std::vector<DnsTarget> rows;
        int hasSrv = 0;
        const int found = dnsFindTargets(c.queried, c.hint, c.ipMode, 0, "W:1", &rows, &hasSrv);
        std::vector<std::string> texts;
        for (const DnsTarget &t : rows) {
            texts.push_back(t.type + " " + t.ip + " " + std::to_string(t.port));
            EXPECT_EQ(t.prio + t.weight + t.order, 0);   // address records have none
        }
        EXPECT_EQ(texts, c.rows);
        EXPECT_EQ(found, c.found);
        // Each address under sip.test is reached through an SRV record, so hasSrv is 1 just where
        // there are rows; for the uncached name it is 0.
        EXPECT_EQ(hasSrv, c.rows.empty() ? 0 : 1);
    }
}

}  // namespace
}  // namespace dorvel
