// Fuzzes what the daemon does with DNS answers: digCallback, which c-ares calls with a
// server's message, decodes it into the cache and wakes the waiting script; dv.resolve then
// walks the cache from the name asked for, through NAPTR, SRV and CNAME links, each entry's
// records in their order of preference.
//
// The input is one byte of options and then answers as DNS over TCP carries them, each behind
// its length in two bytes (most significant first); what is left that makes no whole one is
// the last answer. Each answer completes a query for the name and type of its own question,
// as c-ares hands a query only the answer whose question matches it, with the status c-ares
// gives for its RCODE. The first answer's name is the one a script resolves, again after each
// "Resume" until it is answered.
//   bits 0-1  the hint: none, "SIP+D2U", "SIP+D2T", "SIPS+D2T"
//   bits 2-3  the address family: any, "4", "6", any
//   bit 4     nobody waits for the answers (else the script "Fuzz:1" does)
//
// Checked: every entry's walk order holds each of its records once, grouped by type with
// NAPTR by order value and SRV by priority; every row of the resolution is an address of a
// family the request allows, and "found" without rows reads as the error.
#include <ares.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/bus.h"
#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "daemon/dns_order.h"
#include "daemon/dns_resolve.h"
#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"
#include "tools/fuzz/dorvel_log_sink.h"

using namespace dorvel;

namespace {

constexpr char kRequester[] = "Fuzz:1";
constexpr char kDefaultName[] = "sip.example.test";
constexpr int kResolveAttempts = DNS_CHAIN_DEPTH + 2;
constexpr int64_t kNow = 1000000;   // DNS clock seconds: the same for every run

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "dnsanswer_fuzz: %s\n", what);
    std::abort();
}

int64_t fixedClock() { return kNow; }

// The SRV weight picks come from a generator restarted for every input, so that a run can be
// repeated.
uint32_t pickState;
int fuzzRandom() {
    pickState = pickState * 1103515245u + 12345u;
    return static_cast<int>((pickState >> 1) & 0x7fffffff);
}

struct Answer {
    std::string name;
    int32_t     type;
    int         status;
};

// question reads the name and type of the first question as the query that the answer
// completes; a message whose question cannot be read completes one for kDefaultName.
Answer question(const std::vector<unsigned char> &m) {
    Answer a{kDefaultName, DNS_T_A, ARES_SUCCESS};
    const int length = static_cast<int>(m.size());
    if (length < 12) return a;
    char *name = nullptr;
    long used = 0;
    if ((m[4] | m[5]) != 0 && ares_expand_name(m.data() + 12, m.data(), length, &name, &used) == ARES_SUCCESS) {
        if (12 + used + 4 <= length) {
            const int type = m[12 + used] << 8 | m[12 + used + 1];
            a.name = name;
            if (type == DNS_T_A || type == DNS_T_AAAA || type == DNS_T_CNAME || type == DNS_T_SRV ||
                type == DNS_T_NAPTR || type == DNS_T_ANY)
                a.type = type;
        }
        ares_free_string(name);
    }
    static const int kRcodeStatus[] = {ARES_SUCCESS, ARES_EFORMERR, ARES_ESERVFAIL,
                                       ARES_ENOTFOUND, ARES_ENOTIMP, ARES_EREFUSED};
    const int rcode = m[3] & 0x0f;
    a.status = rcode < 6 ? kRcodeStatus[rcode] : ARES_EBADRESP;
    if (a.status == ARES_SUCCESS && (m[6] | m[7]) == 0) a.status = ARES_ENODATA;
    if (a.name.empty()) a.name = ".";
    return a;
}

int groupOf(int32_t type) {
    switch (type) {
    case DNS_T_A: return 0;
    case DNS_T_AAAA: return 1;
    case DNS_T_NAPTR: return 2;
    case DNS_T_SRV: return 3;
    case DNS_T_CNAME: return 4;
    default: return 5;
    }
}

void checkOrder(const DnsCacheEntry *entry, const char *ipMode) {
    DnsOrderLists lists;
    int hasSrv = 0;
    dnsOrderEntry(entry, ipMode, &lists, &hasSrv);
    if (lists.ordered.size() != lists.candidates.size()) fail("order and candidates differ in size");
    size_t expected = 0;
    for (const DnsRecord &r : entry->records)
        if ((r.typeNumber != DNS_T_A || dnsFamilyAllowed(4, ipMode)) &&
            (r.typeNumber != DNS_T_AAAA || dnsFamilyAllowed(6, ipMode)))
            ++expected;
    if (lists.ordered.size() != expected) fail("records left out of the order");
    std::vector<const DnsRecord *> a = lists.ordered;
    std::vector<const DnsRecord *> b = lists.candidates;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) fail("the order is no permutation of the candidates");
    for (size_t k = 1; k < lists.ordered.size(); ++k) {
        const DnsRecord *p = lists.ordered[k - 1];
        const DnsRecord *r = lists.ordered[k];
        if (groupOf(p->typeNumber) > groupOf(r->typeNumber)) fail("types out of their group order");
        if (p->typeNumber != r->typeNumber) continue;
        if (r->typeNumber == DNS_T_NAPTR && p->order > r->order) fail("NAPTR out of order");
        if (r->typeNumber == DNS_T_SRV && p->priority > r->priority) fail("SRV out of priority");
    }
}

void checkResolution(const DnsResolveResult &result, const char *ipMode) {
    for (const DnsTarget &row : result.rows) {
        const int family = isIp(row.ip.c_str());
        if (family == 0) fail("a row without an address");
        if ((row.type == "A" && family != 4) || (row.type == "AAAA" && family != 6))
            fail("an address row of the other family");
        if ((row.type == "A" || row.type == "AAAA") && !dnsFamilyAllowed(family, ipMode))
            fail("an address of a family the request excludes");
    }
    if (result.found != 0 && result.found != 1) fail("found is neither 0 nor 1");
    if ((result.error == -1) != (result.found == 1 && result.rows.empty()))
        fail("error does not say found without rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        fuzzing::logSinkStart();
        // The "Resume" messages wait on the daemon's one event base as delayed messages.
        dorvelLibEventBase = dorvelNewEventBase();
        dnsSetClock(fixedClock);
        dnsOrderSetRandom(fuzzRandom);
        return dorvelLibEventBase != nullptr;
    }();
    if (!ready || size < 1 || size > 1 << 16) return 0;
    static const char *const kHints[] = {nullptr, "SIP+D2U", "SIP+D2T", "SIPS+D2T"};
    static const char *const kModes[] = {nullptr, "4", "6", nullptr};
    const char *hint = kHints[data[0] & 3];
    const char *ipMode = kModes[(data[0] >> 2) & 3];
    const char *requester = (data[0] & 0x10) != 0 ? nullptr : kRequester;
    pickState = data[0];

    std::vector<std::vector<unsigned char>> answers;
    for (size_t k = 1; k < size;) {
        size_t length = size - k;
        if (length >= 2 && (static_cast<size_t>(data[k]) << 8 | data[k + 1]) <= length - 2) {
            length = static_cast<size_t>(data[k]) << 8 | data[k + 1];
            k += 2;
        }
        answers.emplace_back(data + k, data + k + length);
        k += length;
    }

    // Each answer goes in a buffer of its own size, so that a read past its end is seen.
    std::string parent;
    for (const std::vector<unsigned char> &m : answers) {
        const Answer a = question(m);
        if (parent.empty()) parent = a.name;
        DnsQuery *query = queryNew(a.name.c_str(), a.type, requester, parent.c_str(),
                                   dnsSrvPrefixForHint(hint));
        unsigned char *copy = nullptr;
        if (!m.empty()) {
            copy = static_cast<unsigned char *>(malloc(m.size()));
            if (copy == nullptr) fail("no memory");
            memcpy(copy, m.data(), m.size());
        }
        digCallback(query, a.status, 0, copy, static_cast<int>(m.size()));
        free(copy);
    }

    for (const DnsCacheEntry *e = dnsCacheFirst(); e != nullptr;
         e = static_cast<const DnsCacheEntry *>(e->hh.next))
        checkOrder(e, ipMode);
    // A script that is not answered yet waits for "Resume" and asks again. Here the queries
    // that the resolution starts fail at once (there is no channel), which leaves their names
    // empty entries, so the walk gets further with each try.
    for (int attempt = 0; attempt < kResolveAttempts && !parent.empty(); ++attempt) {
        DnsResolveResult result;
        dnsResolve(requester != nullptr ? requester : kRequester, parent.c_str(), hint, ipMode,
                   &result);
        checkResolution(result, ipMode);
        if (result.found != 0) break;
    }

    dnsCacheFreeAll();
    busFreeAllTimers();
    debugFlush();
    return 0;
}
