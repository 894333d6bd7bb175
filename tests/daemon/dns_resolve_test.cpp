// What dv.resolve answers: literals, preferred addresses, cached chains and names not
// cached yet; and the script functions around it, called from Lua.

#include <gtest/gtest.h>

#include <lua.hpp>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "daemon/dns_resolve.h"
#include "scripting/dv.h"
#include "tests/daemon/support/dns_fixture.h"
#include "tests/daemon/support/dns_server.h"

namespace dorvel {
namespace {

using testing::entryOf;
using testing::rec;

using testing::DnsServer;
using Texts = std::multiset<std::string>;

class Resolve : public testing::DnsFixture {
protected:
    void SetUp() override {
        DnsFixture::SetUp();
        testing::openTestChannel(server, 300);
    }

    // A preferred address has an empty type, so its row starts with a blank.
    static std::vector<std::string> rowsOf(const DnsResolveResult &r) {
        std::vector<std::string> rows;
        for (const DnsTarget &t : r.rows)
            rows.push_back(t.type + " " + t.ip + " " + std::to_string(t.port));
        return rows;
    }

    DnsServer server;
};

// sip.test leads to two services: the UDP one to pbx1 and pbx2, the TLS one to tls.test. The TLS
// record is stored first and gets no order here, and without a hint its branch comes out ahead of
// the UDP one with order 10. Ports differ per SRV record, so a row shows which one it came
// through.
void naptrSrvChain() {
    DnsRecord naptr = rec(DNS_T_NAPTR, "_sip._udp.sip.test");
    snprintf(naptr.naptrFlags, sizeof naptr.naptrFlags, "S");
    snprintf(naptr.naptrService, sizeof naptr.naptrService, "SIP+D2U");
    naptr.order = 10;
    DnsRecord tls = rec(DNS_T_NAPTR, "_sips._tcp.sip.test");
    snprintf(tls.naptrService, sizeof tls.naptrService, "SIPS+D2T");
    dnsCacheStore(entryOf("sip.test", DNS_T_NAPTR, {tls, naptr}));
    dnsCacheStore(entryOf(
        "_sip._udp.sip.test", DNS_T_SRV,
        {rec(DNS_T_SRV, "pbx1.test", 300, 5062),
         rec(DNS_T_SRV, "pbx2.test", 300, 5064)}));
    dnsCacheStore(entryOf("_sips._tcp.sip.test", DNS_T_SRV,
                                               {rec(DNS_T_SRV, "tls.test", 300, 5061)}));
    for (const char *host : {"pbx1.test", "pbx2.test", "tls.test"}) {
        // The fourth character picks the last number: 1 for pbx1, 2 for pbx2, and 3 for tls.test,
        // where it is a dot.
        std::string v4 = std::string("192.0.2.") + (host[3] == '1' ? "1" : host[3] == '2' ? "2" : "3");
        dnsCacheStore(entryOf(host, DNS_T_A, {rec(DNS_T_A, v4.c_str())}));
    }
    // Stored a second time under another type: the records add to those the name already has, as
    // pbx2.test yields both an A and an AAAA row below.
    dnsCacheStore(entryOf(
        "pbx2.test", DNS_T_AAAA, {rec(DNS_T_AAAA, "2001:db8::2")}));
}

void cnameChain(int links) {
    for (int k = 0; k < links; ++k) {
        std::string from = k == 0 ? "n.test" : "c" + std::to_string(k) + ".test";
        std::string to = "c" + std::to_string(k + 1) + ".test";
        dnsCacheStore(entryOf(from.c_str(), DNS_T_CNAME,
                                                   {rec(DNS_T_CNAME, to.c_str())}));
    }
    std::string last = "c" + std::to_string(links) + ".test";
    dnsCacheStore(entryOf(last.c_str(), DNS_T_A,
                                               {rec(DNS_T_A, "192.0.2.10")}));
}

struct ResolveCase {
    const char              *name;
    std::function<void()>    cache;
    const char              *queried;
    const char              *hint;
    const char              *ipMode;
    std::vector<std::string> rows;    // "type ip port"
    // -1 where there are neither rows nor queries under way, so waiting would bring nothing. No
    // rows with 0 means that queries were sent and the answer is still to come.
    int                      error;
    int                      hasSrv;
    Texts                    asked;   // queries sent
};

// A hint narrows the rows but not the check that comes before them. In the IPv6-only case the hint
// asks for UDP, yet the TLS target is looked at too, has no IPv6 address and is asked for again,
// so no row is given although pbx2.test has one cached. The hint also supplies the prefix: SIP+D2U
// adds the SRV query under _sip._udp.
TEST_F(Resolve, AnswersFromLiteralsPreferredAddressesAndTheCache) {
    auto none = [] {};
    // A preferred address wins over the ipMode too: the case asks for IPv6 and gets this IPv4
    // address.
    auto prefered = [] { dnsPreferedSet("proxy", "192.0.2.9", 5062); };
    auto loop = [] {
        dnsCacheStore(entryOf("n.test", DNS_T_CNAME, {rec(DNS_T_CNAME, "m.test")}));
        dnsCacheStore(entryOf("m.test", DNS_T_CNAME, {rec(DNS_T_CNAME, "n.test")}));
    };
    const Texts freshN = {"A n.test", "AAAA n.test", "CNAME n.test", "NAPTR n.test", "SRV n.test"};
    const ResolveCase cases[] = {
        {"IPv4 literal", none, "192.0.2.7", nullptr, nullptr, {"A 192.0.2.7 0"}, 0, 0, {}},
        {"IPv6 literal", none, "2001:db8::1", nullptr, nullptr, {"AAAA 2001:db8::1 0"}, 0, 0, {}},
        {"IPv6 literal for ipMode 6", none, "2001:db8::1", "SIP+D2U", "6",
         {"AAAA 2001:db8::1 0"}, 0, 0, {}},
        {"IPv6 literal for ipMode 4 is a name", none, "2001:db8::1", nullptr, "4", {}, 0, 0,
         {"A 2001:db8::1", "AAAA 2001:db8::1", "CNAME 2001:db8::1", "NAPTR 2001:db8::1",
          "SRV 2001:db8::1"}},
        {"preferred address, whatever the hint", prefered, "proxy", "SIP+D2T", "6",
         {" 192.0.2.9 5062"}, 0, 0, {}},
        {"uncached name", none, "n.test", "SIP+D2U", nullptr, {}, 0, 0,
         {"A n.test", "AAAA n.test", "CNAME n.test", "NAPTR n.test", "SRV n.test",
          "SRV _sip._udp.n.test"}},
        {"NAPTR, SRV and addresses with ports handed down", naptrSrvChain, "sip.test", "SIP+D2U",
         nullptr, {"A 192.0.2.1 5062", "A 192.0.2.2 5064", "AAAA 2001:db8::2 5064"}, 0, 1, {}},
        {"IPv6 only: a target with IPv4 alone is asked for again", naptrSrvChain, "sip.test",
         "SIP+D2U", "6", {}, 0, 0,
         {"A tls.test", "AAAA tls.test", "CNAME tls.test", "NAPTR tls.test", "SRV tls.test",
          "SRV _sip._udp.tls.test"}},
        {"without hint every service leads on", naptrSrvChain, "sip.test", nullptr, "4",
         {"A 192.0.2.3 5061", "A 192.0.2.1 5062", "A 192.0.2.2 5064"}, 0, 1, {}},
        {"the SRV name itself", naptrSrvChain, "_sip._udp.sip.test", nullptr, "4",
         {"A 192.0.2.1 5062", "A 192.0.2.2 5064"}, 0, 1, {}},
        {"known to have nothing", [] { dnsCacheStoreEmpty("n.test"); }, "n.test", nullptr,
         nullptr, {}, -1, 0, {}},
        {"CNAME loop", loop, "n.test", nullptr, nullptr, {}, -1, 0, {}},
        {"ten links", [] { cnameChain(10); }, "n.test", nullptr, nullptr, {"A 192.0.2.10 0"}, 0, 0,
         {}},
        {"eleven links", [] { cnameChain(11); }, "n.test", nullptr, nullptr, {}, -1, 0, {}},
        {"expired entry is asked for again", [] {
             // The entry lives 10 seconds and 11 pass: its address is still given in this answer
             // while the five queries for new records go out.
             dnsCacheStore(entryOf("n.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.1", 10)}));
             testing::fakeNow += 11;
         }, "n.test", nullptr, nullptr, {"A 192.0.2.1 0"}, 0, 0, freshN},
    };
    for (const ResolveCase &c : cases) {
        SCOPED_TRACE(c.name);
        digClose(&dns);
        dns = DnsState{};
        testing::openTestChannel(server, 300);
        server.take();
        testing::fakeNow = 1000000;
        c.cache();
        DnsResolveResult r;
        dnsResolve("W:1", c.queried, c.hint, c.ipMode, &r);
        EXPECT_EQ(rowsOf(r), c.rows);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.hasSrvRecord, c.hasSrv);
        EXPECT_EQ(DnsServer::texts(server.take()), c.asked);
    }
}

// After 51 of its 100 seconds n.test is past half its life, so it answers and is refreshed at
// once. old.test lived 20 seconds and is removed by the same call, though that call asked for
// another name.
TEST_F(Resolve, AnswersARefreshingNameAndSweepsExpiredOnes) {
    dnsCacheStore(entryOf("n.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.1", 100)}));
    dnsCacheStore(entryOf("old.test", DNS_T_A, {rec(DNS_T_A, "192.0.2.2", 20)}));
    testing::fakeNow += 51;
    DnsResolveResult r;
    dnsResolve("W:1", "n.test", nullptr, nullptr, &r);
    EXPECT_EQ(rowsOf(r), std::vector<std::string>{"A 192.0.2.1 0"});
    EXPECT_EQ(DnsServer::texts(server.take()),
              (Texts{"A n.test", "AAAA n.test", "CNAME n.test", "NAPTR n.test", "SRV n.test"}));
    EXPECT_EQ(dnsCacheFind("old.test"), nullptr);
    EXPECT_NE(dnsCacheFind("n.test"), nullptr);
}

TEST_F(Resolve, AfterDelPreferedTheNameGoesToTheCacheAgain) {
    dnsPreferedSet("proxy", "192.0.2.9", 5062);
    dnsPreferedDel("proxy");
    DnsResolveResult r;
    dnsResolve("W:1", "proxy", nullptr, nullptr, &r);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(server.take().size(), 5u);
}

// The script functions, called from a bare interpreter with the dv module.
class ResolveLua : public Resolve {
protected:
    void SetUp() override {
        Resolve::SetUp();
        L = luaL_newstate();
        luaL_openlibs(L);
        // luaL_openlib leaves the dv table on the stack, so it is popped to let each chunk start
        // with an empty one.
        luaL_openlib(L, "dv", luaCalls, 0);
        lua_pop(L, 1);
    }
    void TearDown() override {
        lua_close(L);
        Resolve::TearDown();
    }

    // run returns what the chunk returns, as text, or the error.
    std::string run(const char *code) {
        // lua_pcall asks for one result, so a chunk that returns nothing yields nil and thus the
        // text for a non-string; numbers pass as strings. The texts are copied before lua_pop,
        // since Lua may free a string once it is off the stack, and each path leaves the stack as
        // it found it.
        if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + error;
        }
        std::string out = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(not a string)";
        lua_pop(L, 1);
        return out;
    }

    lua_State *L = nullptr;
};

// Rows sit under text keys, so address['1'] is set and address[1] is nil, and the port is text as
// well. The field error reads as nil where the result is 0 and as -1 for a name known to have
// nothing, which is how a script tells that from a name still being asked for. A preferred address
// has an empty type, hence the leading comma.
TEST_F(ResolveLua, TheResultTableHasStringKeysAndTextFields) {
    EXPECT_EQ(run("local r = dv.resolve('W:1', '192.0.2.7')\n"
                  "local a = r.address['1']\n"
                  "return table.concat({r.query, r.name, tostring(r.address[1]), a.type, a.ip,\n"
                  "  type(a.port), a.port, a.prio, a.weight, a.order, tostring(r.error),\n"
                  "  tostring(r.hasSrvRecord)}, ',')"),
              "192.0.2.7,192.0.2.7,nil,A,192.0.2.7,string,0,0,0,0,nil,0");
    EXPECT_EQ(run("dv.setPrefered('proxy', '192.0.2.9', 5062)\n"
                  "local r = dv.resolve('W:1', 'proxy', 'SIP+D2U', '4')\n"
                  "local a = r.address['1']\n"
                  "return table.concat({a.type, a.ip, a.port}, ',')"),
              ",192.0.2.9,5062");
    EXPECT_EQ(run("local r = dv.resolve('W:1', 'n.test')\n"
                  "return tostring(next(r.address)) .. ',' .. tostring(r.error)"),
              "nil,nil");
    dnsCacheStoreEmpty("gone.test");
    EXPECT_EQ(run("local r = dv.resolve('W:1', 'gone.test')\n"
                  "return tostring(next(r.address)) .. ',' .. tostring(r.error)"),
              "nil,-1");
    // A port that is not a number does not refuse the entry; it reads back as 0.
    EXPECT_EQ(run("dv.setPrefered('p2', '192.0.2.8', 'x7')\n"
                  "return dv.resolve('W:1', 'p2').address['1'].port"),
              "0");
}

// select('#') counts the returned values, so 0 means that the function returned nothing at all,
// not even nil. Missing arguments are logged, and so is a wrong type, except for the first two
// arguments of dv.resolve, which are refused in silence.
TEST_F(ResolveLua, BadArgumentsGiveNoResultAndOneLogLine) {
    struct Case {
        const char *code;
        const char *logged;   // "" for silence
    };
    const Case cases[] = {
        {"return select('#', dv.resolve('W:1'))", "luaC_resolve: less then 2 parameters given\n"},
        {"return select('#', dv.resolve('W:1', {}))", ""},
        {"return select('#', dv.resolve({}, 'n'))", ""},
        {"return select('#', dv.resolve('W:1', 'n', {}))", "luaC_resolve: value is not a string\n"},
        {"return select('#', dv.resolve('W:1', 'n', 'SIP+D2U', true))",
         "luaC_resolve: value is not a string\n"},
        {"return select('#', dv.setPrefered('a', 'b'))",
         "luaC_setPrefered: less then 3 parameters given\n"},
        {"return select('#', dv.setPrefered('a', {}, 1))", "luaC_setPrefered: value is not a string\n"},
        {"return select('#', dv.delPrefered())", "luaC_delPrefered: less then 1 parameters given\n"},
        {"return select('#', dv.delPrefered(false))", "luaC_delPrefered: value is not a string\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        std::string result;
        std::string log = captureLog([&] { result = run(c.code); });
        EXPECT_EQ(result, "0");
        EXPECT_EQ(log, c.logged);
    }
    // The refusals come before any effect: no query was sent and no preferred address stored.
    EXPECT_TRUE(server.take().empty());
    EXPECT_EQ(dnsPreferedCount(), 0);
}

}  // namespace
}  // namespace dorvel
