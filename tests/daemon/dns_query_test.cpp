// DNS queries against a server inside the test: which queries a name needs, one query
// per type and name while it runs, every waiter woken, failures, and the completeness
// check over what the cache holds.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "tests/daemon/support/dns_fixture.h"
#include "tests/daemon/support/dns_server.h"

namespace dorvel {
namespace {

using testing::entryOf;
using testing::rec;

using testing::AskedQuery;
using testing::Bytes;
using testing::DnsPacket;
using testing::DnsServer;
using Texts = std::multiset<std::string>;

// Couples the test DNS server with a channel to it and with the script W.lua, whose instances W:1
// and W:2 act as requesters. Each message an instance gets adds a line to the file out, so tests
// can read from there who was woken and in which order.
class Queries : public testing::DnsFixture {
protected:
    void SetUp() override {
        DnsFixture::SetUp();
        openChannel();
        // W instances write every message they get into "out".
        writeFile("W.lua", luaOut() +
                               "function init(m) return 0 end\n"
                               "function run(m) out(m.to .. ' ' .. m.from .. ' ' .. m.data) "
                               "return 0 end\n");
    }

    void openChannel() { testing::openTestChannel(server, 300); }

    // Starts the next case of a table anew. digClose has to work on the old state, so the reset
    // comes after it; take() then throws away queries recorded for the earlier case, which would
    // otherwise count as asked in the next.
    void reopenChannel() {
        digClose(&dns);
        dns = DnsState{};
        stopAndFreeTimer(nullptr);
        busFreeAllTimers();
        server.take();
        openChannel();
    }

    // Reads the lines W.lua wrote, one per message as receiver, sender and data: a wake-up of the
    // first instance is W:1 resolve Resume.
    std::vector<std::string> woken() const {
        std::vector<std::string> lines;
        std::string text = readFile("out");
        size_t start = 0;
        while (start < text.size()) {
            size_t lf = text.find('\n', start);
            lines.push_back(text.substr(start, lf - start));
            start = lf + 1;
        }
        return lines;
    }

    // waitFor runs the loop until done() holds; false when 5 s pass first.
    static bool waitFor(const std::function<bool()> &done) {
        // The deadline uses the steady clock and not the fake one that the tests set. done() is
        // tested before the deadline, so a condition that already holds returns true without
        // running the loop.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            runLoop(10);
        }
        return true;
    }

    AskedQuery find(const std::vector<AskedQuery> &asked, const std::string &text) {
        for (const AskedQuery &q : asked)
            if (q.text() == text) return q;
        ADD_FAILURE() << "not asked: " << text;
        return {};
    }

    DnsServer server;
};

struct QuerySetCase {
    const char *name;
    const char *queried;
    const char *prefix;
    // Type of the answer that led to this name; 0 for a fresh request.
    int32_t     type;
    // A multiset, because the order in which queries reach the server does not matter but a query
    // sent twice must show.
    Texts       asked;
};

// A fresh name is asked for under five types, and a prefix adds one SRV query for the prefixed
// name. A name that already starts with _sip or _sips, capitals included, is asked for SRV alone.
// After a NAPTR answer NAPTR is left out, and after an SRV answer just A, AAAA and CNAME remain,
// even with a prefix. An SRV name reached through an A answer needs nothing.
TEST_F(Queries, ANameNeedsTheQueriesOfItsKindAndRequest) {
    const QuerySetCase cases[] = {
        {"fresh request with prefix", "n.test", "_sip._udp.", 0,
         {"A n.test", "AAAA n.test", "CNAME n.test", "NAPTR n.test", "SRV n.test",
          "SRV _sip._udp.n.test"}},
        {"fresh request without prefix", "n.test", "", 0,
         {"A n.test", "AAAA n.test", "CNAME n.test", "NAPTR n.test", "SRV n.test"}},
        {"an SRV name in capitals", "_SIP._udp.n.test", "", 0, {"SRV _SIP._udp.n.test"}},
        {"a _sips name with prefix", "_sips._tcp.n.test", "_sips._tcp.", 0,
         {"SRV _sips._tcp.n.test", "SRV _sips._tcp._sips._tcp.n.test"}},
        {"after a NAPTR answer", "n.test", "_sip._tcp.", DNS_T_NAPTR,
         {"A n.test", "AAAA n.test", "CNAME n.test", "SRV n.test", "SRV _sip._tcp.n.test"}},
        {"after a CNAME answer", "n.test", "", DNS_T_CNAME,
         {"A n.test", "AAAA n.test", "CNAME n.test", "NAPTR n.test", "SRV n.test"}},
        {"after an SRV answer", "t.test", "_sip._udp.", DNS_T_SRV,
         {"A t.test", "AAAA t.test", "CNAME t.test"}},
        {"after an A answer, an SRV name", "_sip._udp.t.test", "", DNS_T_A, {}},
    };
    for (const QuerySetCase &c : cases) {
        SCOPED_TRACE(c.name);
        reopenChannel();
        doFullDnsQuery(c.queried, c.prefix, c.queried, c.type, "W:1");
        std::vector<AskedQuery> asked = server.take();
        EXPECT_EQ(DnsServer::texts(asked), c.asked);
        EXPECT_EQ(dnsPendingCount(), static_cast<int>(c.asked.size()));
        for (const AskedQuery &q : asked) {
            char key[DNS_KEY_MAX + 1];
            dnsQueryKey(key, static_cast<int32_t>(q.type), q.name.c_str());
            const DnsQuery *running = dnsQueryPending(key);
            ASSERT_NE(running, nullptr) << key;
            ASSERT_EQ(running->waiters.size(), 1u);
            // The waiter keeps the name that was requested, also on the query for the prefixed
            // one: SRV _sip._udp.n.test has n.test as its parent.
            EXPECT_EQ(running->waiters[0].parentName, c.queried);
        }
    }
}

// W:1 starts six queries, five for the name and one SRV under the prefix. W:2 wants the same six,
// finds them pending and joins them as a waiter, which the log shows once per query.
TEST_F(Queries, ASecondRequestWhilePendingSendsNothingAndIsWokenToo) {
    const char name[] = "host.test";
    EXPECT_EQ(CheckForRealIpAddressAndDoSubQueryIfNeeded(name, "_sip._udp.", nullptr, name, 0,
                                                         "W:1"),
              0);
    std::vector<AskedQuery> asked = server.take();
    ASSERT_EQ(asked.size(), 6u);
    std::string log = captureLog([&] {
        EXPECT_EQ(CheckForRealIpAddressAndDoSubQueryIfNeeded(name, "_sip._udp.", nullptr, name, 0,
                                                             "W:2"),
                  0);
    });
    EXPECT_TRUE(server.take().empty());
    size_t prepared = 0;
    for (size_t at = log.find("query already prepared"); at != std::string::npos;
         at = log.find("query already prepared", at + 1))
        ++prepared;
    EXPECT_EQ(prepared, 6u) << log;

    for (const AskedQuery &q : asked) {
        if (q.text() == "A host.test")
            server.answer(q, 0, [&](DnsPacket &p) {
                // The two bytes are a DNS compression pointer to offset 12, where the question's
                // name starts right after the 12-byte header, so the record belongs to the name
                // asked for.
                p.record(Bytes{0xc0, 0x0c}, DNS_T_A, 300, testing::rdataA("192.0.2.1"));
            });
        else
            server.answerEmpty(q);
    }
    ASSERT_TRUE(waitFor([&] { return dnsPendingCount() == 0 && woken().size() >= 2; }));
    runLoop(20);
    // Each answer after which the name tested complete wakes both, so each is woken at
    // least once.
    std::vector<std::string> lines = woken();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"W:1 resolve Resume", "W:2 resolve Resume"}));
    EXPECT_EQ(valuesOf(name), std::vector<std::string>{"192.0.2.1"});
}

// A query that ends with nothing while others of the same name still run neither wakes anyone nor
// stores an entry; its waiters live on in the remaining ones. Here W:2 starts a new A query, which
// becomes the last to run. When the four others end, W:1 moves to it behind W:2, and its empty
// answer wakes both in that order and stores the empty entry.
TEST_F(Queries, WaitersMoveToTheLastRunningQueryOfTheName) {
    const char name[] = "none.test";
    doFullDnsQuery(name, "", name, 0, "W:1");
    std::vector<AskedQuery> first = server.take();
    ASSERT_EQ(first.size(), 5u);
    // The A query ends with nothing; W:2 then asks A anew and joins the others.
    server.answerEmpty(find(first, "A none.test"));
    ASSERT_TRUE(waitFor([&] { return dnsPendingCount() == 4; }));
    EXPECT_EQ(dnsCacheFind(name), nullptr);
    CheckForRealIpAddressAndDoSubQueryIfNeeded(name, "", nullptr, name, 0, "W:2");
    std::vector<AskedQuery> second = server.take();
    EXPECT_EQ(DnsServer::texts(second), Texts{"A none.test"});
    for (const AskedQuery &q : first)
        if (q.text() != "A none.test") server.answerEmpty(q);
    ASSERT_TRUE(waitFor([&] { return dnsPendingCount() == 1; }));
    EXPECT_TRUE(woken().empty());
    server.answerEmpty(second[0]);
    ASSERT_TRUE(waitFor([&] { return woken().size() >= 2; }));
    runLoop(20);
    EXPECT_EQ(woken(), (std::vector<std::string>{"W:2 resolve Resume", "W:1 resolve Resume"}));
    const DnsCacheEntry *e = dnsCacheFind(name);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->records.empty());
}

// The server takes the query and sends no reply. Unlike an empty answer, a timeout says nothing
// about the name, so the requester is woken but no entry is stored.
TEST_F(Queries, ATimeoutWakesTheRequesterAndLeavesTheCache) {
    doDnsQuery("slow.test", DNS_T_A, "W:1", "slow.test", "");
    EXPECT_EQ(server.take().size(), 1u);
    ASSERT_TRUE(waitFor([&] { return !woken().empty(); }));
    EXPECT_EQ(woken(), std::vector<std::string>{"W:1 resolve Resume"});
    EXPECT_EQ(dnsPendingCount(), 0);
    EXPECT_EQ(dnsCacheCount(), 0);
}

TEST_F(Queries, AQueryThatEndsInsideItsStartLeavesNoKey) {
    // c-ares refuses a label of 64 characters inside ares_query itself.
    const std::string bad = std::string(64, 'x') + ".test";
    // The callbacks run before the start returns, so right after it no query may be pending and
    // the empty entry must exist, without a turn of the loop. Five queries fail, yet the requester
    // gets one message.
    EXPECT_EQ(doFullDnsQuery(bad.c_str(), "", bad.c_str(), 0, "W:1"), 0);
    EXPECT_TRUE(server.take().empty());
    EXPECT_EQ(dnsPendingCount(), 0);
    const DnsCacheEntry *e = dnsCacheFind(bad.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->records.empty());
    ASSERT_TRUE(waitFor([&] { return !woken().empty(); }));
    runLoop(20);
    EXPECT_EQ(woken(), std::vector<std::string>{"W:1 resolve Resume"});
    // The name now answers "nothing" without asking again.
    EXPECT_EQ(CheckForRealIpAddressAndDoSubQueryIfNeeded(bad.c_str(), "", nullptr, bad.c_str(),
                                                         0, "W:1"),
              1);
    EXPECT_TRUE(server.take().empty());
}

// Here the start itself fails with -1, but the requester is still sent its message and the name is
// stored as empty, so a waiting script is not left without an answer.
TEST_F(Queries, WithoutAChannelAQueryCannotStart) {
    digClose(&dns);
    dns = DnsState{};
    EXPECT_EQ(doDnsQuery("host.test", DNS_T_A, "W:1", "host.test", ""), -1);
    EXPECT_EQ(dnsPendingCount(), 0);
    const DnsCacheEntry *e = dnsCacheFind("host.test");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->records.empty());
    EXPECT_EQ(resumedRequesters(), std::vector<std::string>{"W:1"});
}

// The completeness check over cached entries: its result, and the queries it starts.
struct CheckCase {
    const char *name;
    std::function<void()> cache;
    const char *ipMode;
    int64_t     later;   // seconds that pass after filling the cache
    // 1 means that there is nothing to wait for, not that an address exists: the CNAME loop and
    // the empty entry give 1 as well.
    int         found;
    Texts       asked;
};

TEST_F(Queries, TheCheckFollowsTheCacheAndAsksForWhatIsMissing) {
    auto srvWithTargets = [] {
        dnsCacheStore(entryOf("n.test", DNS_T_SRV,
                              {rec(DNS_T_SRV, "t1.test", 300, 5060), rec(DNS_T_SRV, "t2.test", 300, 5060),
                               rec(DNS_T_SRV, "t3.test", 300, 5060)}));
        dnsCacheStore(entryOf("t1.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.1")}));
    };
    auto onlyV4 = [] { dnsCacheStore(entryOf("n.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.1", 100)})); };
    auto cnameLoop = [] {
        dnsCacheStore(entryOf("n.test", DNS_T_CNAME, {rec(DNS_T_CNAME, "m.test")}));
        dnsCacheStore(entryOf("m.test", DNS_T_CNAME, {rec(DNS_T_CNAME, "n.test")}));
    };
    // Builds n.test, c1.test and so on, each a CNAME of the next, with no address at the end. With
    // 10 links the check arrives at c10.test, finds it uncached and asks for it. With 12 links
    // c10.test is itself a cached CNAME, the check stops there, and the missing c12.test is not
    // noticed, so it returns 1.
    auto chain = [](int links) {
        return [links] {
            for (int k = 0; k < links; ++k) {
                std::string from = k == 0 ? "n.test" : "c" + std::to_string(k) + ".test";
                std::string to = "c" + std::to_string(k + 1) + ".test";
                dnsCacheStore(entryOf(from.c_str(), DNS_T_CNAME, {rec(DNS_T_CNAME, to.c_str())}));
            }
        };
    };
    auto emptyBareName = [] { dnsCacheStoreEmpty("n.test"); };
    const Texts fresh = {"A n.test", "AAAA n.test", "CNAME n.test", "NAPTR n.test", "SRV n.test"};
    const CheckCase cases[] = {
        {"uncached", [] {}, nullptr, 0, 0, fresh},
        {"cached address", onlyV4, nullptr, 0, 1, {}},
        {"address of the other family", onlyV4, "6", 0, 0, fresh},
        {"no family at all", onlyV4, "x", 0, 0, fresh},
        {"past half its TTL: answers and refreshes", onlyV4, nullptr, 51, 1, fresh},
        {"second SRV target missing: the third is not looked at", srvWithTargets, nullptr, 0, 0,
         {"A t2.test", "AAAA t2.test", "CNAME t2.test", "NAPTR t2.test", "SRV t2.test"}},
        {"CNAME loop ends", cnameLoop, nullptr, 0, 1, {}},
        {"ten links, the last uncached", chain(10), nullptr, 0, 0,
         {"A c10.test", "AAAA c10.test", "CNAME c10.test", "NAPTR c10.test", "SRV c10.test"}},
        {"links beyond ten are not followed", chain(12), nullptr, 0, 1, {}},
        {"empty entry answers without asking", emptyBareName, nullptr, 0, 1, {}},
        {"empty entry past its time asks again", emptyBareName, nullptr, DNS_NEGATIVE_TTL + 1, 0,
         fresh},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        reopenChannel();
        // The clock goes back first, since the previous case may have moved it; entries are then
        // stored at 1000000 and age by c.later before the check.
        testing::fakeNow = 1000000;
        c.cache();
        testing::fakeNow += c.later;
        EXPECT_EQ(CheckForRealIpAddressAndDoSubQueryIfNeeded("n.test", "", c.ipMode, "n.test", 0,
                                                             "W:1"),
                  c.found);
        EXPECT_EQ(DnsServer::texts(server.take()), c.asked);
    }
}

// With a prefix, an empty entry for the bare name no longer settles the request, as it does in the
// table above; the result depends on the prefixed SRV name instead.
TEST_F(Queries, ThePrefixedSrvNameStandsInForABareNameWithoutRecords) {
    // The bare name holds nothing: only its SRV records under the prefix are asked for.
    dnsCacheStoreEmpty("n.test");
    EXPECT_EQ(CheckForRealIpAddressAndDoSubQueryIfNeeded("n.test", "_sip._udp.", nullptr, "n.test",
                                                         0, "W:1"),
              0);
    EXPECT_EQ(DnsServer::texts(server.take()), Texts{"SRV _sip._udp.n.test"});
    // Once they are cached, the check follows them instead.
    reopenChannel();
    dnsCacheStoreEmpty("n.test");
    dnsCacheStore(entryOf("_sip._udp.n.test", DNS_T_SRV, {rec(DNS_T_SRV, "pbx.test", 300, 5060)}));
    dnsCacheStore(entryOf("pbx.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.5")}));
    EXPECT_EQ(CheckForRealIpAddressAndDoSubQueryIfNeeded("n.test", "_sip._udp.", nullptr, "n.test",
                                                         0, "W:1"),
              1);
    EXPECT_TRUE(server.take().empty());
}

}  // namespace
}  // namespace dorvel
