#pragma once
// A daemon with an empty DNS cache and a DNS clock the test sets (fakeNow, seconds).

#include <string>
#include <vector>

#include "daemon/bus.h"
#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel::testing {

inline int64_t fakeNow = 1000000;
inline int64_t fakeClock() { return fakeNow; }

// entryOf returns an entry with records as a decoded answer would bring them.
inline DnsCacheEntry *entryOf(const char *name, int32_t queryType,
                              const std::vector<DnsRecord> &records) {
    DnsCacheEntry *e = dnsEntryNew(name, queryType);
    e->records = records;
    return e;
}

// rec returns a record decoded now with that TTL.
inline DnsRecord rec(int32_t type, const char *value, int32_t ttl = 300, int32_t port = 0) {
    DnsRecord r{};
    r.typeName = digTypeName(type);
    r.typeNumber = type;
    r.value = value;
    r.port = port;
    dnsRecordSetTtl(&r, ttl, fakeNow);
    return r;
}

class DnsFixture : public DorvelFixture {
protected:
    void SetUp() override {
        DorvelFixture::SetUp();
        fakeNow = 1000000;
        dnsSetClock(fakeClock);
        dnsDebugLevel = 1;
    }

    void TearDown() override {
        digClose(&dns);   // without a channel: frees the cache and the preferred table
        dns = DnsState{};
        dnsSetClock(nullptr);
        dnsDebugLevel = 1;
        DorvelFixture::TearDown();
    }

    // The "Resume" messages waiting on the bus, by receiver.
    static std::vector<std::string> resumedRequesters() {
        std::vector<std::string> to;
        for (const BusTimer *t = busFirstTimer(); t != nullptr; t = t->next) {
            if (std::string(t->from) == DNS_RESUME_FROM && std::string(t->data) == DNS_RESUME_DATA)
                to.push_back(t->to);
        }
        return to;
    }

    static std::vector<std::string> valuesOf(const char *name) {
        std::vector<std::string> values;
        if (const DnsCacheEntry *e = dnsCacheFind(name); e != nullptr)
            for (const DnsRecord &r : e->records) values.push_back(r.value);
        return values;
    }
};

}  // namespace dorvel::testing
