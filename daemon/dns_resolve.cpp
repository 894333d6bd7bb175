// dv.resolve without Lua: literals, preferred addresses, and the walk from a cached
// name to its target addresses. Each entry's records are walked in the order of
// dns_order.h: addresses (IPv4 first), then NAPTR, SRV and CNAME links.

#include "daemon/dns_resolve.h"

#include <cstring>

#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "daemon/dns_int.h"
#include "daemon/dns_order.h"
#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvellua";

// Entries one walk may expand: records naming the same target many times over several
// levels must not multiply into an endless walk.
constexpr int DNS_WALK_MAX_VISITS = 1024;

const char *orNull(const char *text) { return text != nullptr ? text : "NULL"; }

struct TargetWalk {
    const char              *hint;
    const char              *ipMode;
    const char              *requester;
    std::vector<DnsTarget>  *rows;
    int                     *hasSrvRecord;
    // Names of the entries from the request down to this level: the walk changes
    // nothing in the cache, so the entries' own names stand for the whole walk.
    std::vector<const std::string *> chain;
    int                      visits;
};

// An A or AAAA record takes part only when ipMode lets its family through.
bool recordFamilyAllowed(const DnsRecord &record, const char *ipMode) {
    if (record.typeNumber == DNS_T_A) return dnsFamilyAllowed(4, ipMode);
    if (record.typeNumber == DNS_T_AAAA) return dnsFamilyAllowed(6, ipMode);
    return true;
}

DnsCacheEntry *lookupForWalk(const TargetWalk &walk, const char *name, int32_t port) {
    DNSLOG(4, "DNS: look for '%s' starting index=%d hint='%s' port=%d preferedIpMode=%s for %s",
           name, static_cast<int>(walk.rows->size()) + 1, walk.hint != nullptr ? walk.hint : "",
           port, orNull(walk.ipMode), orNull(walk.requester));
    DnsCacheEntry *entry = dnsCacheFind(name);
    const char *prefix = dnsSrvPrefixForHint(walk.hint);
    if ((entry == nullptr || entry->records.empty()) && prefix[0] != '\0') {
        std::string prefixed = std::string(prefix) + name;
        if (prefixed.size() > static_cast<size_t>(DNS_LOOKUP_MAX)) prefixed.resize(DNS_LOOKUP_MAX);
        DNSLOG(4, "DNS: look for '%s' starting index=%d hint='%s' port=%d preferedIpMode=%s for %s",
               prefixed.c_str(), static_cast<int>(walk.rows->size()) + 1, prefix, port,
               orNull(walk.ipMode), orNull(walk.requester));
        if (DnsCacheEntry *srvEntry = dnsCacheFind(prefixed.c_str()); srvEntry != nullptr)
            entry = srvEntry;
    }
    return entry;
}

int walkLevel(TargetWalk &walk, const char *name, int32_t port) {
    DnsCacheEntry *entry = lookupForWalk(walk, name, port);
    if (entry == nullptr) return 0;
    DNSLOG(4, "DNS: %s found with %d addresses", entry->name.c_str(),
           static_cast<int>(entry->records.size()));
    // An entry without records answers "nothing here" while it stands.
    if (entry->records.empty()) return dnsEntryUsable(entry, dnsNow()) ? 1 : 0;
    for (const std::string *above : walk.chain) {
        if (*above != entry->name) continue;
        DNSLOG(1, "DNS: %s links back to itself; not followed", entry->name.c_str());
        return 1;
    }
    if (static_cast<int>(walk.chain.size()) > DNS_CHAIN_DEPTH ||
        walk.visits >= DNS_WALK_MAX_VISITS) {
        DNSLOG(1, "DNS: %s beyond %d links or %d entries; not followed", entry->name.c_str(),
               DNS_CHAIN_DEPTH, DNS_WALK_MAX_VISITS);
        return 1;
    }
    walk.chain.push_back(&entry->name);
    ++walk.visits;
    int result = 0;
    // The walk changes nothing in the cache, so the entry stays as it is meanwhile; the
    // order lives in this level's own lists.
    DnsOrderLists order;
    dnsOrderEntry(entry, walk.ipMode, &order, walk.hasSrvRecord);
    for (size_t k = 0; k < order.ordered.size(); ++k) {
        const DnsRecord &record = *order.ordered[k];
        if (!recordFamilyAllowed(record, walk.ipMode)) continue;
        if (record.typeNumber == DNS_T_SRV) *walk.hasSrvRecord = 1;
        DNSLOG(4, "DNS: check %d %s service='%s'", static_cast<int>(k), record.value.c_str(),
               record.naptrService);
        if (walk.hint != nullptr && record.naptrService[0] != '\0' &&
            strstr(record.naptrService, walk.hint) == nullptr)
            continue;
        const int32_t recordPort = record.port > 0 ? record.port : port;
        if (isIp(record.value.c_str()) != 0) {
            DVLOG(2, "DNS: '%s' add '%s:%d' at index=%d", entry->name.c_str(),
                  record.value.c_str(), recordPort, static_cast<int>(walk.rows->size()) + 1);
            walk.rows->push_back({record.typeName, record.value, recordPort, record.priority,
                                  record.weight, record.order});
            result = 1;
        } else {
            result = walkLevel(walk, record.value.c_str(), recordPort);
        }
    }
    walk.chain.pop_back();
    DNSLOG(4, "DNS: done '%s' found=%d index=%d", name, result,
           static_cast<int>(walk.rows->size()) + 1);
    return result;
}

}  // namespace

int dnsFindTargets(const char *name, const char *hint, const char *ipMode, int32_t port,
                   const char *requester, std::vector<DnsTarget> *rows, int *hasSrvRecord) {
    TargetWalk walk{hint, ipMode, requester, rows, hasSrvRecord, {}, 0};
    walk.chain.reserve(DNS_CHAIN_DEPTH + 2);
    return walkLevel(walk, name, port);
}

void dnsResolve(const char *requester, const char *name, const char *hint, const char *ipMode,
                DnsResolveResult *result) {
    *result = DnsResolveResult{};
    const char *srvPrefix = "";
    if (hint != nullptr) {
        srvPrefix = dnsSrvPrefixForHint(hint);
        DVLOG(3, "DNS: hint='%s' srvHint='%s'", hint, srvPrefix);
    }
    const int family = isIp(name);
    const PreferedAddress *prefered = nullptr;
    if (family != 0 && dnsFamilyAllowed(family, ipMode)) {
        result->rows.push_back({family == 6 ? "AAAA" : "A", name, 0, 0, 0, 0});
        result->found = 1;
    } else if ((prefered = dnsPreferedFind(name)) != nullptr) {
        result->rows.push_back({"", prefered->address, prefered->port, 0, 0, 0});
        result->found = 1;
    } else if (CheckForRealIpAddressAndDoSubQueryIfNeeded(name, srvPrefix, ipMode, name, 0,
                                                          requester) == 1) {
        result->found = dnsFindTargets(name, hint, ipMode, 0, requester, &result->rows,
                                       &result->hasSrvRecord);
        if (result->found == 0) dumpDns(kLogSource, __func__, __LINE__);
    }
    const int rows = static_cast<int>(result->rows.size());
    DVLOG(3, "DNS: found=%d index=%d type=%d", result->found, rows + 1, family);
    if (rows == 0 && result->found == 1) {
        DVLOG(0, "DNS: found but no addresses '%s' for %s", name, requester);
        result->error = -1;
    }
    DVLOG(3, "DNS: '%s' %d addresses added for %s", name, rows, requester);
    checkDnsTTL();
}

}  // namespace dorvel
