// The DNS cache: how a new answer meets the entry it finds, when entries want refreshing
// and when they are swept, and the preferred addresses.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "tests/daemon/support/dns_fixture.h"

namespace dorvel {
namespace {

using testing::entryOf;
using testing::rec;

using Cache = testing::DnsFixture;

// "A:1.2.3.4" style shorthand for one record.
struct R {
    // The text is borrowed and must outlive the R that points to it. String literals do, and
    // numbered() keeps its built texts in static storage.
    int32_t     type;
    const char *value;
};

// All records get the same TTL and decoding time, so the store cases differ only in types, values
// and order.
std::vector<DnsRecord> records(const std::vector<R> &rs) {
    std::vector<DnsRecord> out;
    for (const R &r : rs) {
        DnsRecord d{};
        d.typeName = digTypeName(r.type);
        d.typeNumber = r.type;
        d.value = r.value;
        dnsRecordSetTtl(&d, 300, testing::fakeNow);
        out.push_back(d);
    }
    return out;
}

std::vector<R> numbered(int32_t type, int count, const char *prefix) {
    // A deque leaves its elements in place when it grows at the end. In a vector, growth would
    // move the strings, and the c_str() pointers already handed out could dangle.
    static std::deque<std::string> texts;   // keeps the values alive for R
    std::vector<R> out;
    for (int k = 0; k < count; ++k) {
        texts.push_back(prefix + std::to_string(k));
        out.push_back({type, texts.back().c_str()});
    }
    return out;
}

// The first list is taken by value, so the caller's copy stays as it was. The order matters,
// because the kept records are compared in sequence.
std::vector<R> concat(std::vector<R> a, const std::vector<R> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct StoreCase {
    const char    *name;
    int32_t        oldType;    // -1: no old entry; 0: an empty entry
    std::vector<R> oldRecords;
    int32_t        newType;
    std::vector<R> newRecords;
    // What dnsCacheStore() must return: 1 when the answer was taken, 0 when the old entry won.
    int            stored;
    int32_t        keptType;
    std::vector<R> kept;
};

// An entry of type A or AAAA turns away SRV and NAPTR answers, while an A answer replaces an SRV
// entry outright. Between A and AAAA, or within one type, the two are merged: the new records come
// first, followed by old ones of types the answer does not contain. Old A and AAAA records met by
// two new A records thus leave the new A records and then the AAAA one.
TEST_F(Cache, AnAnswerReplacesMergesOrYieldsToTheEntryItFinds) {
    const std::vector<R> a1 = {{DNS_T_A, "192.0.2.1"}};
    const std::vector<R> a2 = {{DNS_T_A, "192.0.2.2"}, {DNS_T_A, "192.0.2.3"}};
    const std::vector<R> six = {{DNS_T_AAAA, "2001:db8::6"}};
    const std::vector<R> srv = {{DNS_T_SRV, "pbx.test"}};
    // In the merge limit row 250 new records leave room for 5 of the 10 old ones, which makes 255.
    // An answer that already holds 256 is stored in full and carries nothing over.
    const StoreCase cases[] = {
        {"first answer", -1, {}, DNS_T_A, a1, 1, DNS_T_A, a1},
        {"A entry protects the name from an SRV answer", DNS_T_A, a1, DNS_T_SRV, srv, 0, DNS_T_A,
         a1},
        {"AAAA entry protects the name from a NAPTR answer", DNS_T_AAAA, six, DNS_T_NAPTR,
         {{DNS_T_NAPTR, "_sip._udp.x"}}, 0, DNS_T_AAAA, six},
        {"A answer replaces an SRV entry", DNS_T_SRV, srv, DNS_T_A, a1, 1, DNS_T_A, a1},
        {"same type: the new records replace those of their types", DNS_T_A, a1, DNS_T_A, a2, 1,
         DNS_T_A, a2},
        {"A answer into an AAAA entry keeps the AAAA records after the new ones", DNS_T_AAAA,
         concat(a1, six), DNS_T_A, a2, 1, DNS_T_A, concat(a2, six)},
        {"AAAA answer into an A entry", DNS_T_A, a1, DNS_T_AAAA, six, 1, DNS_T_AAAA,
         concat(six, a1)},
        {"SRV answer into an SRV entry with a CNAME", DNS_T_SRV,
         concat(srv, {{DNS_T_CNAME, "alias.test"}}), DNS_T_SRV, {{DNS_T_SRV, "new.test"}}, 1,
         DNS_T_SRV, {{DNS_T_SRV, "new.test"}, {DNS_T_CNAME, "alias.test"}}},
        {"NAPTR answer replaces a CNAME entry", DNS_T_CNAME, {{DNS_T_CNAME, "alias.test"}},
         DNS_T_NAPTR, {{DNS_T_NAPTR, "_sip._udp.x"}}, 1, DNS_T_NAPTR,
         {{DNS_T_NAPTR, "_sip._udp.x"}}},
        {"records replace an empty entry", 0, {}, DNS_T_SRV, srv, 1, DNS_T_SRV, srv},
        {"a merge carries old records up to 255", DNS_T_A, numbered(DNS_T_AAAA, 10, "2001:db8::"),
         DNS_T_A, numbered(DNS_T_A, 250, "a"), 1, DNS_T_A,
         concat(numbered(DNS_T_A, 250, "a"), numbered(DNS_T_AAAA, 5, "2001:db8::"))},
        {"a full answer carries nothing", DNS_T_A, six, DNS_T_A, numbered(DNS_T_A, 256, "b"), 1,
         DNS_T_A, numbered(DNS_T_A, 256, "b")},
    };
    const char name[] = "host.test";
    for (const StoreCase &c : cases) {
        SCOPED_TRACE(c.name);
        dnsCacheFreeAll();
        // Type 0 needs a call of its own, as an empty entry is not made through dnsCacheStore().
        // With -1 neither branch runs and the answer meets no entry.
        if (c.oldType == 0) dnsCacheStoreEmpty(name);
        if (c.oldType > 0) {
            ASSERT_EQ(dnsCacheStore(entryOf(name, c.oldType, records(c.oldRecords))), 1);
        }
        EXPECT_EQ(dnsCacheStore(entryOf(name, c.newType, records(c.newRecords))), c.stored);
        // Whatever the outcome, the name must have exactly one entry.
        EXPECT_EQ(dnsCacheCount(), 1);
        const DnsCacheEntry *e = dnsCacheFind(name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->queryType, c.keptType);
        std::vector<std::string> want;
        for (const R &r : c.kept) want.push_back(std::string(digTypeName(r.type)) + ":" + r.value);
        std::vector<std::string> got;
        for (const DnsRecord &r : e->records) got.push_back(std::string(r.typeName) + ":" + r.value);
        EXPECT_EQ(got, want);
    }
}

// Storing an empty result over records changes nothing, and storing it twice for one name makes
// one entry, which gives two in total.
TEST_F(Cache, AnEmptyEntryNeverReplacesRecords) {
    ASSERT_EQ(dnsCacheStore(entryOf("host.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.1")})), 1);
    dnsCacheStoreEmpty("host.test");
    EXPECT_EQ(valuesOf("host.test"), std::vector<std::string>{"192.0.2.1"});
    dnsCacheStoreEmpty("gone.test");
    dnsCacheStoreEmpty("gone.test");
    EXPECT_EQ(dnsCacheCount(), 2);
}

struct TtlCase {
    const char          *name;
    std::vector<int32_t> ttls;      // one A record each; empty: an entry without records
    int64_t              after;     // seconds after decoding
    int                  refresh;   // checkDnsUpdateNeeded
    bool                 swept;
};

// Both limits are exclusive. With a TTL of 100 a refresh is due at 51 s but not at 50, and the
// sweep takes the entry at 101 s. With 300 and 30 the shorter one governs, giving 16 s and 31 s.
// An empty entry never asks for a refresh, not even when it is due to be swept.
TEST_F(Cache, RefreshAfterHalfTheShortestTtlSweepAfterIt) {
    const TtlCase cases[] = {
        {"TTL 0 counts 60: half-time not passed", {0}, 30, 0, false},
        {"TTL 0 counts 60: half-time passed", {0}, 31, 1, false},
        {"TTL 0 counts 60: on its expiry", {0}, 60, 1, false},
        {"TTL 0 counts 60: past it", {0}, 61, 1, true},
        {"negative TTL counts 60", {-1}, 61, 1, true},
        {"TTL 100 at 50 s", {100}, 50, 0, false},
        {"TTL 100 at 51 s", {100}, 51, 1, false},
        {"TTL 100 at 101 s", {100}, 101, 1, true},
        {"300 and 30 at 15 s", {300, 30}, 15, 0, false},
        {"300 and 30 at 16 s", {300, 30}, 16, 1, false},
        {"300 and 30 at 31 s: the shorter drops the entry", {300, 30}, 31, 1, true},
        {"empty entry within its time", {}, DNS_NEGATIVE_TTL, 0, false},
        {"empty entry past its time", {}, DNS_NEGATIVE_TTL + 1, 0, true},
    };
    for (const TtlCase &c : cases) {
        SCOPED_TRACE(c.name);
        dnsCacheFreeAll();
        // Each case moves the clock forward, so it is set back before the entry is built.
        testing::fakeNow = 1000000;
        if (c.ttls.empty()) {
            dnsCacheStoreEmpty("host.test");
        } else {
            std::vector<DnsRecord> rs;
            for (int32_t ttl : c.ttls) rs.push_back(rec(DNS_T_A, "192.0.2.1", ttl));
            ASSERT_EQ(dnsCacheStore(entryOf("host.test", DNS_T_A, rs)), 1);
        }
        // An entry decoded now stays beside it, untouched by the sweep.
        testing::fakeNow += c.after;
        // Its TTL of 1 has not run out at the moment of the sweep, so losing it would mean that
        // the sweep takes more than the expired entries.
        ASSERT_EQ(dnsCacheStore(entryOf("fresh.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.9", 1)})), 1);
        // This has to come before the sweep, which may remove the entry being asked about.
        EXPECT_EQ(checkDnsUpdateNeeded(dnsCacheFind("host.test")), c.refresh);
        checkDnsTTL();
        EXPECT_EQ(dnsCacheFind("host.test") == nullptr, c.swept);
        EXPECT_NE(dnsCacheFind("fresh.test"), nullptr);
    }
    // A null entry needs no refresh, so the result of a failed lookup can be passed on directly.
    EXPECT_EQ(checkDnsUpdateNeeded(nullptr), 0);
}

// Setting "proxy" again overwrites both its address and its port instead of adding a second item,
// so the count stays at 2. Deleting an unknown name changes nothing.
TEST_F(Cache, PreferredAddresses) {
    dnsPreferedSet("proxy", "192.0.2.9", 5062);
    dnsPreferedSet("proxy", "192.0.2.10", 5070);
    dnsPreferedSet("other", "192.0.2.11", 0);
    ASSERT_EQ(dnsPreferedCount(), 2);
    const PreferedAddress *p = dnsPreferedFind("proxy");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address, "192.0.2.10");
    EXPECT_EQ(p->port, 5070);
    EXPECT_EQ(dnsPreferedFind("Proxy"), nullptr);   // names are compared exactly
    dnsPreferedDel("nobody");
    EXPECT_EQ(dnsPreferedCount(), 2);
    dnsPreferedDel("proxy");
    EXPECT_EQ(dnsPreferedFind("proxy"), nullptr);
    EXPECT_EQ(dnsPreferedCount(), 1);
}

// The dump writes at debug level 2 and must be silent at level 1. The texts searched for also fix
// the layout: the 7 is padded to four places, and the value is padded on the left.
TEST_F(Cache, DumpWritesEveryEntryAndRecord) {
    dnsDebugLevel = 2;
    ASSERT_EQ(dnsCacheStore(entryOf("host.test", DNS_T_SRV,
                                    {rec(DNS_T_SRV, "pbx.test", 300, 5062)})), 1);
    std::string log = captureLog([] { dumpDns("caller", "fn", 7); });
    EXPECT_NE(log.find("caller:fn[   7]: DNSDUMP: host.test 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("'                                          pbx.test'"), std::string::npos)
        << log;
    EXPECT_NE(log.find("  5062 "), std::string::npos) << log;
    dnsDebugLevel = 1;
    EXPECT_EQ(captureLog([] { dumpDns("caller", "fn", 7); }), "");
}

}  // namespace
}  // namespace dorvel
