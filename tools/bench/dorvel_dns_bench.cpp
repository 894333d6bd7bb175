// dv.resolve of a cached NAPTR -> SRV -> A chain from a script (goal: 200,000 per
// second), the same answer without building the Lua table beside an independent resolver
// library answering the same chain without the network (libunbound on a libevent loop as the
// daemon's, the records given to it as local data), and the memory one cached name takes
// (goal: 2 KB for an entry of one or two records).
// Arg(2) logs as the daemon does by default (each row is a level-2 line); Arg(-1)
// silences the log to show the resolver's own share. The lines go out as a busy daemon's do:
// lines that follow a write closely are held, so the queue is written when it is full.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <malloc.h>
#include <strings.h>
#include <unbound-event.h>
#include <unbound.h>

#include <algorithm>
#include <cstdio>
#include <lua.hpp>
#include <string>

#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "daemon/dns_resolve.h"
#include "daemon/dorvel.h"
#include "scripting/dv.h"
#include "tools/bench/bench_table.h"
#include "tools/bench/dorvel_bench_support.h"

namespace {

using namespace dorvel;

DnsRecord record(int32_t type, const char *value, int32_t port = 0) {
    DnsRecord r{};
    r.typeName = digTypeName(type);
    r.typeNumber = type;
    r.value = value;
    r.port = port;
    dnsRecordSetTtl(&r, 3600, dnsNow());
    return r;
}

void store(const char *name, int32_t queryType, std::vector<DnsRecord> records) {
    DnsCacheEntry *e = dnsEntryNew(name, queryType);
    e->records = std::move(records);
    dnsCacheStore(e);
}

void cacheChain() {
    DnsRecord naptr = record(DNS_T_NAPTR, "_sip._udp.sip.example.com");
    snprintf(naptr.naptrFlags, sizeof naptr.naptrFlags, "S");
    snprintf(naptr.naptrService, sizeof naptr.naptrService, "SIP+D2U");
    store("sip.example.com", DNS_T_NAPTR, {naptr});
    store("_sip._udp.sip.example.com", DNS_T_SRV,
          {record(DNS_T_SRV, "pbx1.example.com", 5060), record(DNS_T_SRV, "pbx2.example.com", 5060)});
    store("pbx1.example.com", DNS_T_A, {record(DNS_T_A, "192.0.2.1")});
    store("pbx2.example.com", DNS_T_A, {record(DNS_T_A, "192.0.2.2")});
}

class Host {
    bench::QuietStderr quiet_;

public:
    explicit Host(int level) {
        dorvelLibEventBase = event_base_new();
        debugLevel = level;
        dnsDebugLevel = level < 1 ? level : 1;
        cacheChain();
    }
    ~Host() {
        digClose(&dns);
        event_base_free(dorvelLibEventBase);
        dorvelLibEventBase = nullptr;
        debug(DORVEL_DEBUG_FREE, "\n");
        debugLevel = 2;
        dnsDebugLevel = 1;
    }
};

void resolveFromScript(benchmark::State &state) {
    Host host(static_cast<int>(state.range(0)));
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_openlib(L, "dv", luaCalls, 0);
    lua_pop(L, 1);
    luaL_dostring(L, "function ask() local r = dv.resolve('Bench:1', 'sip.example.com', "
                     "'SIP+D2U') return r.address['2'].port end");
    for (auto _ : state) {
        lua_getglobal(L, "ask");
        if (lua_pcall(L, 0, 1, 0) != 0 || !lua_isstring(L, -1)) {
            state.SkipWithError("resolve gave no second row");
            break;
        }
        lua_pop(L, 1);
    }
    debugFlush();
    lua_close(L);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(resolveFromScript)->Arg(2)->Arg(-1)->Unit(benchmark::kMicrosecond);

void resolveWithoutLua(benchmark::State &state) {
    Host host(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        DnsResolveResult r;
        dnsResolve("Bench:1", "sip.example.com", "SIP+D2U", nullptr, &r);
        benchmark::DoNotOptimize(r.rows.data());
    }
    debugFlush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(resolveWithoutLua)->Arg(2)->Arg(-1)->Unit(benchmark::kMicrosecond);

// The chain of cacheChain as zone lines for libunbound.
const char *const kUnboundData[] = {
    "sip.example.com. 3600 IN NAPTR 10 10 \"S\" \"SIP+D2U\" \"\" _sip._udp.sip.example.com.",
    "_sip._udp.sip.example.com. 3600 IN SRV 10 10 5060 pbx1.example.com.",
    "_sip._udp.sip.example.com. 3600 IN SRV 10 10 5060 pbx2.example.com.",
    "pbx1.example.com. 3600 IN A 192.0.2.1",
    "pbx2.example.com. 3600 IN A 192.0.2.2",
};

// A domain name from at in a DNS message, following compression pointers, as text without
// the final dot; at moves past it. "" for a name that runs out of the message or loops.
std::string wireName(const unsigned char *p, size_t n, size_t *at) {
    std::string name;
    size_t pos = *at;
    bool jumped = false;
    for (int hops = 0; pos < n && hops < 64; hops++) {
        const size_t label = p[pos];
        if (label == 0) {
            if (!jumped) *at = pos + 1;
            return name;
        }
        if ((label & 0xC0) == 0xC0) {
            if (pos + 1 >= n) break;
            if (!jumped) *at = pos + 2;
            jumped = true;
            pos = (label & 0x3F) << 8 | p[pos + 1];
            continue;
        }
        if (pos + 1 + label > n) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char *>(p + pos + 1), label);
        pos += 1 + label;
    }
    return "";
}

// A character string (length octet, then the bytes) from at; at moves past it.
std::string charString(const unsigned char *p, size_t n, size_t *at) {
    if (*at >= n || *at + 1 + p[*at] > n) return "";
    std::string s(reinterpret_cast<const char *>(p + *at + 1), p[*at]);
    *at += 1 + p[*at];
    return s;
}

uint16_t u16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One answer record of a DNS message: where its data starts and how long it is.
struct WireRecord {
    uint16_t type;
    size_t   at, length;
};

// The answer section's records of a whole DNS message.
std::vector<WireRecord> answers(const unsigned char *p, size_t n) {
    std::vector<WireRecord> out;
    if (n < 12) return out;
    size_t at = 12;
    for (int q = u16(p + 4); q > 0; q--) {
        wireName(p, n, &at);
        at += 4;
    }
    for (int a = u16(p + 6); a > 0 && at < n; a--) {
        wireName(p, n, &at);
        if (at + 10 > n) break;
        const WireRecord r{u16(p + at), at + 10, u16(p + at + 8)};
        if (r.at + r.length > n) break;
        out.push_back(r);
        at = r.at + r.length;
    }
    return out;
}

// libunbound on the daemon's libevent base, as a program with a loop of its own uses it: each
// query's callback gets the answer message, from local data before ub_resolve_event returns
// or from a later turn of the loop.
struct UnboundQuery {
    bool                       done = false;
    std::vector<unsigned char> message;
};

void unboundAnswered(void *data, int rcode, void *packet, int length, int, char *, int) {
    auto *q = static_cast<UnboundQuery *>(data);
    q->done = true;
    if (rcode == 0 && packet != nullptr && length > 0)
        q->message.assign(static_cast<unsigned char *>(packet), static_cast<unsigned char *>(packet) + length);
}

std::vector<unsigned char> unboundAsk(ub_ctx *ctx, event_base *base, const char *name, int type) {
    UnboundQuery q;
    if (ub_resolve_event(ctx, name, type, 1, &q, unboundAnswered, nullptr) != 0) return {};
    while (!q.done) event_base_loop(base, EVLOOP_ONCE);
    return q.message;
}

// unboundResolve follows name's NAPTR for service to its SRV records and their A records, a
// query each, and appends a row per address in order of SRV priority.
void unboundResolve(ub_ctx *ctx, event_base *base, const char *name, const char *service,
                    std::vector<DnsTarget> *rows) {
    std::vector<unsigned char> m = unboundAsk(ctx, base, name, 35);
    std::string srvName;
    int order = 0;
    for (const WireRecord &r : answers(m.data(), m.size())) {
        if (r.type != 35 || r.length < 4) continue;
        const unsigned char *p = m.data();
        size_t at = r.at + 4;
        const std::string flags = charString(p, r.at + r.length, &at);
        const std::string services = charString(p, r.at + r.length, &at);
        charString(p, r.at + r.length, &at);  // the regular expression, unused with a replacement
        const std::string replacement = wireName(p, m.size(), &at);
        if (strcasecmp(flags.c_str(), "S") != 0 || strcasecmp(services.c_str(), service) != 0) continue;
        if (srvName.empty() || u16(p + r.at) < order) {
            srvName = replacement;
            order = u16(p + r.at);
        }
    }
    if (srvName.empty()) return;
    m = unboundAsk(ctx, base, srvName.c_str(), 33);
    std::vector<DnsTarget> targets;
    for (const WireRecord &r : answers(m.data(), m.size())) {
        if (r.type != 33 || r.length < 7) continue;
        const unsigned char *p = m.data() + r.at;
        size_t at = r.at + 6;
        targets.push_back({wireName(m.data(), m.size(), &at), "", u16(p + 4), u16(p), u16(p + 2), order});
    }
    std::stable_sort(targets.begin(), targets.end(),
                     [](const DnsTarget &a, const DnsTarget &b) { return a.prio < b.prio; });
    for (const DnsTarget &t : targets) {
        m = unboundAsk(ctx, base, t.type.c_str(), 1);
        for (const WireRecord &r : answers(m.data(), m.size())) {
            if (r.type != 1 || r.length != 4) continue;
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, m.data() + r.at, ip, sizeof ip);
            rows->push_back({"A", ip, t.port, t.prio, t.weight, t.order});
        }
    }
}

// An unbound context on base that holds the chain; nullptr when one could not be made.
ub_ctx *unboundContext(event_base *base) {
    ub_ctx *ctx = ub_ctx_create_event(base);
    if (ctx == nullptr) return nullptr;
    for (const char *line : kUnboundData)
        if (ub_ctx_data_add(ctx, line) != 0) {
            ub_ctx_delete(ctx);
            return nullptr;
        }
    return ctx;
}

void resolveUnbound(benchmark::State &state) {
    event_base *base = event_base_new();
    ub_ctx *ctx = unboundContext(base);
    if (ctx == nullptr) {
        state.SkipWithError("no unbound context");
        event_base_free(base);
        return;
    }
    for (auto _ : state) {
        std::vector<DnsTarget> rows;
        unboundResolve(ctx, base, "sip.example.com", "SIP+D2U", &rows);
        benchmark::DoNotOptimize(rows.data());
    }
    ub_ctx_delete(ctx);
    event_base_free(base);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(resolveUnbound)->Unit(benchmark::kMicrosecond);

// sameAnswer: ours and unbound give the same addresses and ports.
bool sameAnswer() {
    DnsResolveResult r;
    {
        Host host(-1);
        dnsResolve("Bench:1", "sip.example.com", "SIP+D2U", nullptr, &r);
    }
    event_base *base = event_base_new();
    ub_ctx *ctx = unboundContext(base);
    std::vector<DnsTarget> theirs;
    if (ctx != nullptr) unboundResolve(ctx, base, "sip.example.com", "SIP+D2U", &theirs);
    ub_ctx_delete(ctx);
    event_base_free(base);
    // Targets of one priority and weight may come in either order.
    auto key = [](const std::vector<DnsTarget> &rows) {
        std::vector<std::string> k;
        for (const DnsTarget &t : rows) k.push_back(t.ip + ":" + std::to_string(t.port));
        std::sort(k.begin(), k.end());
        return k;
    };
    return r.rows.size() == 2 && key(r.rows) == key(theirs);
}

// Heap bytes per cached name: 10,000 names of 20 characters, each with the given number
// of A records (one, or two as for a host with two addresses).
void memoryPerName(benchmark::State &state) {
    Host host(-1);
    const int records = static_cast<int>(state.range(0));
    double perName = 0;
    for (auto _ : state) {
        dnsCacheFreeAll();
        size_t before = mallinfo2().uordblks;
        for (int k = 0; k < 10000; ++k) {
            char name[32];
            snprintf(name, sizeof name, "host%05d.example.com", k);
            std::vector<DnsRecord> rs;
            for (int j = 0; j < records; ++j) rs.push_back(record(DNS_T_A, "192.0.2.100"));
            store(name, DNS_T_A, std::move(rs));
        }
        perName = static_cast<double>(mallinfo2().uordblks - before) / 10000.0;
    }
    state.counters["bytes_per_name"] = perName;
}
BENCHMARK(memoryPerName)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    if (!sameAnswer()) {
        std::fprintf(stderr, "dorvel_dns_bench: our resolver and libunbound do not give the same rows\n");
        return 1;
    }
    BenchResults r = benchRun(argc, argv);
    BenchTable t("dorvel_dns", "dv.resolve of a cached NAPTR -> SRV -> A chain",
                 std::string("libunbound ") + ub_version() + " with the chain as local data");
    const Figure unbound = r.perSecond("resolveUnbound");
    t.row("resolves per second from a script, log level 2", r.perSecond("resolveFromScript/2"), Figure::none(),
          {Goal::atLeast(Figure::rate(200000))});
    t.row("resolves per second from a script, log silenced", r.perSecond("resolveFromScript/-1"), Figure::none(),
          {Goal::atLeast(Figure::rate(200000))});
    t.row("  the same without the Lua table, log level 2", r.perSecond("resolveWithoutLua/2"), unbound);
    t.row("  the same without the Lua table, log silenced", r.perSecond("resolveWithoutLua/-1"), unbound);
    t.row("heap per cached name, one A record",
          r.counter("memoryPerName/1/iterations:3", "bytes_per_name", Kind::Bytes), Figure::none(),
          {Goal::atMost(Figure::bytes(2048))});
    t.row("heap per cached name, two A records",
          r.counter("memoryPerName/2/iterations:3", "bytes_per_name", Kind::Bytes), Figure::none(),
          {Goal::atMost(Figure::bytes(2048))});
    t.note("log level 2: the lines go out as a busy daemon's do, held while they follow a write closely, so the "
           "queue is written when full");
    t.note("unbound: ub_resolve_event on a libevent loop, a query per link (NAPTR, SRV, an A per target)");
    return t.print();
}
