// The c-ares channel and its sockets on the daemon's event loop, the pending queries,
// the set of queries a name needs and the completeness check.

#include "daemon/dns.h"

#include <event2/event.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "daemon/bus.h"
#include "daemon/dns_cache.h"
#include "daemon/dns_int.h"
#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"

namespace dorvel {

// Resolves names through c-ares on the daemon's event loop and judges from the cache whether a
// name has led to a usable address. The completeness check follows cached links and starts the
// queries still needed through doFullDnsQuery and doDnsQuery, which keeps one running query per
// type and name and lets further requesters join it. c-ares announces its sockets to
// aresSockStateCb, which mirrors them as libevent events; dnsEventCb then drives reads, writes and
// timeouts. A query that fails in dnserror wakes its waiters by bus message. digInit has to
// succeed before queries start, and digClose ends them.
DnsState dns;

namespace {

constexpr char kLogSource[] = "dorvel";

struct DnsTypeName {
    const char *name;
    int         number;
};

// Searched in this order; the first row with a number gives its mnemonic.
const DnsTypeName types[] = {
    {"A", 1},      {"NS", 2},     {"MD", 3},      {"MF", 4},         {"CNAME", 5},
    {"SOA", 6},    {"MB", 7},     {"MG", 8},      {"MR", 9},         {"NULL", 10},
    {"WKS", 11},   {"PTR", 12},   {"HINFO", 13},  {"MINFO", 14},     {"MX", 15},
    {"TXT", 16},   {"RP", 17},    {"AFSDB", 18},  {"X25", 19},       {"ISDN", 20},
    {"RT", 21},    {"NSAP", 22},  {"NSAP_PTR", 23}, {"SIG", 24},     {"KEY", 25},
    {"PX", 26},    {"GPOS", 27},  {"AAAA", 28},   {"LOC", 29},       {"SRV", 33},
    {"AXFR", 252}, {"MAILB", 253}, {"MAILA", 254}, {"NAPTR", 35},    {"DS", 43},
    {"SSHFP", 44}, {"RRSIG", 46}, {"NSEC", 47},   {"DNSKEY", 48},    {"ANY", 255},
};

const DnsTypeName classes[] = {{"IN", 1}, {"CHAOS", 3}, {"HS", 4}, {"ANY", 255}};

// The types whose queries a name can have running (dnsNamePending).
const int32_t queriedTypes[] = {DNS_T_A, DNS_T_AAAA, DNS_T_CNAME, DNS_T_NAPTR, DNS_T_SRV,
                                DNS_T_ANY};

// One running query, keyed by mnemonic '-' name.
struct DnsPending {
    // HASH_FIND_STR and HASH_ADD_STR expect the handle under the name hh.
    UT_hash_handle hh;
    // uthash keeps a pointer to this array, not a copy, so the key must not change while the
    // record is in the table.
    char           key[DNS_KEY_MAX + 1];
    DnsQuery      *query;   // owned by c-ares until digCallback
};
// uthash takes a null head as the empty table, so this has to start as nullptr.
DnsPending *dnsquerys = nullptr;

const char *orNull(const char *text) { return text != nullptr ? text : "NULL"; }

// The check and doFullDnsQuery both cut a prefixed name here, so an overlong one is queried and
// looked up in the same form.
std::string cutLookup(std::string name) {
    if (name.size() > static_cast<size_t>(DNS_LOOKUP_MAX)) name.resize(DNS_LOOKUP_MAX);
    return name;
}

// The record is taken out of the table before it is deleted, since the table links through its hh.
// The query it points to is not freed.
void pendingRemove(DnsPending *pending) {
    HASH_DEL(dnsquerys, pending);
    delete pending;
}

// The names met during one completeness check. A name met again is not followed: its
// first visit found it complete (the check stops at the first incomplete link), or it
// lies on the current chain (a loop in the answers).
struct CheckWalk {
    std::vector<std::string> visited;
    // Counts the levels open on the current chain, while visited keeps names from finished
    // branches too.
    int                      depth;
};

// Returns 1 when nothing more has to be awaited for the name: an allowed address is cached, the
// name is known to be empty, or the walk stopped at a repeated or too deep link. Returns 0 when
// the name or a link below it is still incomplete.
int checkLevel(CheckWalk &walk, const char *parentName, const char *srvPrefix,
               const char *ipMode, const char *name, int32_t type, const char *requester) {
    DNSLOG(4, "DNSCHECK: called with %s,%s,%s,%s,%d,%s", parentName, orNull(srvPrefix),
           orNull(ipMode), name, type, orNull(requester));
    const char *prefix = srvPrefix != nullptr ? srvPrefix : "";
    const int64_t now = dnsNow();
    std::string key = cutLookup(name);
    DNSLOG(4, "DNSCHECK: %s", key.c_str());
    DnsCacheEntry *entry = dnsCacheFind(key.c_str());

    // The links of this level keep the prefix unless it was used here.
    const char *linkPrefix = prefix;
    // The service name is tried only when the bare name has no records: prefix "_sip._udp." and
    // name "host" look up "_sip._udp.host".
    if ((entry == nullptr || entry->records.empty()) && prefix[0] != '\0') {
        std::string prefixed = cutLookup(std::string(prefix) + name);
        DNSLOG(4, "DNSCHECK: %s", prefixed.c_str());
        DnsCacheEntry *srvEntry = dnsCacheFind(prefixed.c_str());
        // The prefix is used up here, so that the targets named by the SRV records are looked up
        // bare.
        linkPrefix = "";
        if (srvEntry != nullptr) {
            entry = srvEntry;
            // The loop check must remember the entry really walked, which is now the prefixed one.
            key = prefixed;
        } else if (entry != nullptr && dnsEntryUsable(entry, now)) {
            // The bare name is known to hold nothing; its SRV records may still come.
            doDnsQuery(prefixed.c_str(), DNS_T_SRV, requester, parentName, prefix);
            // Without this return the usable empty entry would count as found below, and the SRV
            // answer would not be awaited.
            return 0;
        }
    }

    int found = 0;
    bool recursed = false;
    if (entry != nullptr && entry->records.empty()) {
        // A usable empty entry means the name is known to have no records, so there is nothing to
        // wait for. An expired one leads to a new query.
        found = dnsEntryUsable(entry, now) ? 1 : 0;
    } else if (entry != nullptr) {
        for (const std::string &seen : walk.visited) {
            if (seen != key) continue;
            DNSLOG(1, "DNSCHECK: %s met again; not followed", key.c_str());
            return 1;
        }
        // The first name has depth 0, so a chain of DNS_CHAIN_DEPTH + 1 names is walked before the
        // next link is cut off. That link counts as found and starts no query.
        if (walk.depth > DNS_CHAIN_DEPTH) {
            DNSLOG(1, "DNSCHECK: %s deeper than %d links; not followed", key.c_str(),
                   DNS_CHAIN_DEPTH);
            return 1;
        }
        // Entered before the records are followed, so that a link back to this name is recognised.
        walk.visited.push_back(key);
        ++walk.depth;
        DNSLOG(4, "DNSCHECK: %s ips=%d", key.c_str(), static_cast<int>(entry->records.size()));
        // Queries started below complete later, from the loop; only failures without an
        // answer complete at once, and those never free an entry that holds records.
        for (size_t k = 0; k < entry->records.size(); ++k) {
            const DnsRecord &record = entry->records[k];
            int family = isIp(record.value.c_str());
            if (family != 0) {
                // An address of an excluded family leaves found as it is. With ipMode "4" and only
                // IPv6 addresses cached, found stays 0 and the name is queried below.
                if (dnsFamilyAllowed(family, ipMode)) found = 1;
                continue;
            }
            // The nested level starts the queries for its own name, so this level starts none.
            recursed = true;
            const std::string link = record.value;
            DNSLOG(4, "DNSCHECK: call recursive for %s,%s,%s,%s,%d,%s", key.c_str(),
                   orNull(linkPrefix), orNull(ipMode), link.c_str(), type, orNull(requester));
            found = checkLevel(walk, key.c_str(), linkPrefix, ipMode, link.c_str(), type,
                               requester);
            DNSLOG(4, "DNSCHECK: %s found=%d", key.c_str(), found);
            if (found == 0) break;
        }
        --walk.depth;
    }
    DNSLOG(4, "DNSCHECK: %s found=%d", name, found);
    // The order of the tests matters: found is nonzero here only with an entry, so
    // checkDnsUpdateNeeded is not reached with nullptr. A query started while found is 1 leaves
    // the result at 1.
    if (!recursed && (found == 0 || checkDnsUpdateNeeded(entry) == 1)) {
        DNSLOG(4, "DNSCHECK: %s do DNS query", name);
        doFullDnsQuery(parentName, srvPrefix, name, type, requester);
    }
    return found;
}

}  // namespace

// ---- channel ----

int digInit(ares_options *options, ares_channel *channel, ares_sock_state_cb stateCallback,
            void *callbackData) {
    int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) {
        debugFlush();
        fprintf(stderr, "ares_library_init: %s\n", ares_strerror(status));
        return 1;
    }
    options->sock_state_cb = stateCallback;
    options->sock_state_cb_data = callbackData;
    // c-ares reads only the option fields named in this mask, so the caller has to fill in
    // options->flags beforehand.
    status = ares_init_options(channel, options, ARES_OPT_FLAGS | ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
        debugFlush();
        fprintf(stderr, "ares_init_options: %s\n", ares_strerror(status));
        *channel = nullptr;
        // Undoes the library initialisation, so a failed digInit leaves nothing for digClose to
        // release.
        ares_library_cleanup();
        return 1;
    }
    return 0;
}

int digClose(DnsState *state) {
    // The completion handlers that ares_destroy runs see no channel: nothing new starts.
    ares_channel channel = state->channel;
    state->channel = nullptr;
    // ares_destroy ends each running query through its callback with ARES_EDESTRUCTION. The
    // pending table, the cache and the socket slots are therefore released only after it.
    if (channel != nullptr) ares_destroy(channel);
    for (int fd = 0; fd < DNS_MAX_FDS; ++fd) aresSockFree(fd);
    if (state->timeoutEvent != nullptr) {
        event_free(state->timeoutEvent);
        state->timeoutEvent = nullptr;
    }
    ares_library_cleanup();
    DnsPending *pending = nullptr;
    DnsPending *next = nullptr;
    // HASH_ITER fetches the next record in advance, which allows the current one to be deleted in
    // the loop.
    HASH_ITER(hh, dnsquerys, pending, next) pendingRemove(pending);
    dnsCacheFreeAll();
    return 0;
}

int digAddQuery(DnsState *state, int dnsClass, int type, const char *name,
                ares_callback callback, void *argument) {
    // After 1 the callback will not run and the caller still owns argument. After 0 the argument
    // belongs to the callback, which may already have run.
    if (callback == nullptr || state->channel == nullptr) return 1;
    ares_query(state->channel, name, dnsClass, type, callback,
               argument != nullptr ? argument : const_cast<char *>(name));
    return 0;
}

struct timeval *digTimeout(ares_channel channel, struct timeval *maximum, struct timeval *buffer) {
    return ares_timeout(channel, maximum, buffer);
}

void digProcess(ares_channel channel, ares_socket_t readDescriptor, ares_socket_t writeDescriptor) {
    ares_process_fd(channel, readDescriptor, writeDescriptor);
}

const char *digTypeName(int number) {
    for (const DnsTypeName &t : types)
        if (t.number == number) return t.name;
    return "(unknown)";
}

const char *digClassName(int number) {
    for (const DnsTypeName &c : classes)
        if (c.number == number) return c.name;
    return "(unknown)";
}

void aresSockStateCb(void *data, ares_socket_t descriptor, int readable, int writable) {
    (void)data;
    DNSLOG(4, "DNSARESSOCKETSTATECB: %d, %d, %d", descriptor, readable, writable);
    if (descriptor >= 0 && descriptor < DNS_MAX_FDS) {
        DnsSocketSlot &slot = dns.sockets[descriptor];
        if (slot.ev != nullptr) {
            // No interest in either direction means that c-ares is done with the descriptor. Its
            // event has to go before the number is used for another file.
            if (!readable && !writable) {
                aresSockFree(descriptor);
                return;
            }
            // The events of an added libevent event cannot be changed. A socket going from write
            // to read therefore loses its old event and gets a new one below.
            if (slot.readable != readable || slot.writable != writable) aresSockFree(descriptor);
        }
        if (slot.ev == nullptr) {
            short events = static_cast<short>((readable ? EV_READ : 0) | (writable ? EV_WRITE : 0));
            aresSockCreate(descriptor, events);
            // Set after any aresSockFree above, which clears the whole slot; dnsEventCb reads
            // these flags to tell c-ares which directions to process.
            slot.readable = readable;
            slot.writable = writable;
        }
    }
    setDigTimeout();
}

int aresSockCreate(int descriptor, short events) {
    DNSLOG(4, "%d", descriptor);
    if (descriptor < 0 || descriptor >= DNS_MAX_FDS) {
        DNSLOG(0, "MAX_FDS: to many files open %d>=%d", descriptor, DNS_MAX_FDS);
        return 2;
    }
    DNSLOG(4, "add event for fd=%d events=%02x", descriptor, events);
    // EV_PERSIST keeps the event armed after it fires, so it lasts until aresSockFree. The
    // descriptor passed as argument is only logged by dnsEventCb.
    event *ev = event_new(dorvelLibEventBase, descriptor, static_cast<short>(events | EV_PERSIST),
                          dnsEventCb, reinterpret_cast<void *>(static_cast<intptr_t>(descriptor)));
    dns.sockets[descriptor].ev = ev;
    if (ev == nullptr || event_add(ev, nullptr) != 0) {
        DNSLOG(0, "Could not create event!");
        return 1;
    }
    return 0;
}

void aresSockFree(int descriptor) {
    if (descriptor < 0 || descriptor >= DNS_MAX_FDS) return;
    DnsSocketSlot &slot = dns.sockets[descriptor];
    if (slot.ev == nullptr) return;
    DNSLOG(4, "del event for fd=%d", descriptor);
    event_free(slot.ev);
    // Clearing the slot makes a second call a no-op and removes the old direction flags.
    slot = DnsSocketSlot{};
}

void dnsEventCb(int descriptor, short what, void *argument) {
    DNSLOG(4, "DNSEVENTCB: %p", argument);
    // An event may still arrive after digClose has cleared the channel.
    if (dns.channel == nullptr) return;
    ares_socket_t readFd = ARES_SOCKET_BAD;
    ares_socket_t writeFd = ARES_SOCKET_BAD;
    // The timeout event carries no socket.
    if ((what & (EV_READ | EV_WRITE)) != 0 && descriptor >= 0 && descriptor < DNS_MAX_FDS) {
        // The recorded interest decides, not the direction that fired, so c-ares may try both on
        // one wakeup.
        if (dns.sockets[descriptor].readable) readFd = descriptor;
        if (dns.sockets[descriptor].writable) writeFd = descriptor;
    }
    // With both descriptors left at ARES_SOCKET_BAD, c-ares handles only the queries that have
    // timed out.
    digProcess(dns.channel, readFd, writeFd);
    setDigTimeout();
}

void setDigTimeout() {
    // This can be the very event whose callback is running. libevent allows freeing it there, and
    // dnsEventCb does not use it afterwards.
    if (dns.timeoutEvent != nullptr) {
        event_free(dns.timeoutEvent);
        dns.timeoutEvent = nullptr;
    }
    if (dns.channel == nullptr) return;
    struct timeval space{};
    // Without a maximum the result is nullptr when no query is waiting; the event is then created
    // but not armed. Otherwise it points into space.
    struct timeval *next = digTimeout(dns.channel, nullptr, &space);
    dns.timeoutEvent = evtimer_new(dorvelLibEventBase, dnsEventCb, nullptr);
    if (dns.timeoutEvent == nullptr || (next != nullptr && evtimer_add(dns.timeoutEvent, next) != 0))
        DNSLOG(0, "Could not create event!");
}

// ---- queries ----

DnsQuery *queryNew(const char *name, int32_t type, const char *requester,
                   const char *parentName, const char *srvPrefix) {
    auto *query = new (std::nothrow) DnsQuery{};
    if (query == nullptr) die(0, "out of memory");
    query->name = name;
    query->type = type;
    // A null requester adds no waiter, so a failure of this query wakes nobody.
    dnsAddWaiter(query, requester, parentName != nullptr ? parentName : "",
              srvPrefix != nullptr ? srvPrefix : "");
    return query;
}

void queryFree(DnsQuery *query) { delete query; }

// key must have room for DNS_KEY_MAX + 1 bytes; a longer text is cut but still terminated. Type 1
// and "host" give "A-host". Types without a table row would share the "(unknown)-" prefix, so
// queried types need a row.
void dnsQueryKey(char *key, int32_t type, const char *name) {
    snprintf(key, DNS_KEY_MAX + 1, "%s-%s", digTypeName(type), name);
}

DnsQuery *dnsQueryPending(const char *key) {
    DnsPending *pending = nullptr;
    HASH_FIND_STR(dnsquerys, key, pending);
    return pending != nullptr ? pending->query : nullptr;
}

bool dnsNamePending(const char *name) {
    char key[DNS_KEY_MAX + 1];
    // A running query is seen only if its type is in queriedTypes.
    for (int32_t type : queriedTypes) {
        dnsQueryKey(key, type, name);
        if (dnsQueryPending(key) != nullptr) return true;
    }
    return false;
}

int dnsPendingCount() { return static_cast<int>(HASH_COUNT(dnsquerys)); }

// An identical triple is stored once and gets one message on failure. The same requester with
// another parent or prefix is a separate waiter with its own message.
void dnsAddWaiter(DnsQuery *query, const char *requester, const char *parentName,
                  const char *srvPrefix) {
    if (requester == nullptr) return;
    for (const DnsWaiter &w : query->waiters)
        if (w.requester == requester && w.parentName == parentName && w.srvPrefix == srvPrefix)
            return;
    query->waiters.push_back({requester, parentName, srvPrefix});
}

// Called by digCallback before anything else: from then on a request for the same type
// and name starts a new query.
void dnsPendingRelease(const DnsQuery *query) {
    char key[DNS_KEY_MAX + 1];
    dnsQueryKey(key, query->type, query->name.c_str());
    DNSLOG(3, "DNSCALLBACK: queryType=%s queryhash=%s", digTypeName(query->type), key);
    DnsPending *pending = nullptr;
    HASH_FIND_STR(dnsquerys, key, pending);
    // The key may by now belong to a newer query, whose record must stay.
    if (pending != nullptr && pending->query == query) pendingRemove(pending);
}

int doDnsQuery(const char *name, int32_t type, const char *requester, const char *parentName,
               const char *srvPrefix) {
    if (parentName == nullptr) parentName = "";
    if (srvPrefix == nullptr) srvPrefix = "";
    // Allocated before the search because its key buffer is used for it; the record is dropped
    // again if the query is already running.
    auto *pending = new (std::nothrow) DnsPending{};
    if (pending == nullptr) return 0;
    dnsQueryKey(pending->key, type, name);
    const char *mnemonic = digTypeName(type);

    DnsPending *running = nullptr;
    HASH_FIND_STR(dnsquerys, pending->key, running);
    if (running != nullptr) {
        DNSLOG(1, "DNSQUERY: query already prepared %s %s (%s)", name, mnemonic, pending->key);
        // The requester joins the running query instead of starting a second one.
        dnsAddWaiter(running->query, requester, parentName, srvPrefix);
        delete pending;
        return 0;
    }

    DnsQuery *query = queryNew(name, type, requester, parentName, srvPrefix);
    pending->query = query;
    // c-ares may complete the query inside ares_query: the key is in place before, so
    // that completion removes it, and neither query nor pending is touched after.
    char key[DNS_KEY_MAX + 1];
    snprintf(key, sizeof key, "%s", pending->key);
    // The macro's key argument names the DnsPending field, not the local copy, so the table points
    // into the record.
    HASH_ADD_STR(dnsquerys, key, pending);
    // digCallback will not run for a query that was not started, so the record is removed here and
    // dnserror stores the empty answer, wakes the waiters and frees the query.
    if (digAddQuery(&dns, DNS_C_IN, type, name, digCallback, query) != 0) {
        pendingRemove(pending);
        dnserror(query, 0);
        return -1;
    }
    DNSLOG(1, "DNSQUERY: query %s %s (%s)", name, mnemonic, key);
    // The new query may have an earlier deadline than the one the timeout event was armed for.
    setDigTimeout();
    return 0;
}

int doFullDnsQuery(const char *parentName, const char *srvPrefix, const char *name, int32_t type,
                   const char *requester) {
    if (srvPrefix == nullptr) srvPrefix = "";
    // This also matches "_sips", in any case. Such a name is already a service name, so the
    // address queries are skipped for it.
    const bool isSrv = strncasecmp(name, "_sip", 4) == 0;
    DNSLOG(3, "DNSFULLQUERY: query %s isSrv=%d", name, isSrv ? 1 : 0);
    int result = 0;
    auto start = [&](const char *queried, int32_t queriedType) {
        // Each start overwrites result, so the caller sees the outcome of the last one; earlier
        // failures are only logged.
        result = doDnsQuery(queried, queriedType, requester, parentName, srvPrefix);
        if (result < 0)
            DNSLOG(3, "DNSFULLQUERY: error resolving '%s' for %s error=%d", queried,
                   orNull(requester), result);
    };
    const bool addressAnswer = type == DNS_T_SRV || type == DNS_T_A || type == DNS_T_AAAA;
    if (!isSrv) {
        start(name, DNS_T_A);
        start(name, DNS_T_AAAA);
        start(name, DNS_T_CNAME);
        // For a bare name, type NAPTR starts A, AAAA, CNAME and SRV; type ANY adds NAPTR to these;
        // types A, AAAA and SRV stop after CNAME.
        if (!addressAnswer && type != DNS_T_NAPTR) start(name, DNS_T_NAPTR);
    }
    if (addressAnswer) return result;
    start(name, DNS_T_SRV);
    // The temporary string lives until start returns, and the query keeps its own copy of the
    // name.
    if (srvPrefix[0] != '\0') start(cutLookup(std::string(srvPrefix) + name).c_str(), DNS_T_SRV);
    return result;
}

int CheckForRealIpAddressAndDoSubQueryIfNeeded(const char *parentName, const char *srvPrefix,
                                               const char *ipMode, const char *name,
                                               int32_t type, const char *requester) {
    CheckWalk walk{{}, 0};
    // Room for one full chain. Names with several links can make the list longer, and it then
    // grows by itself.
    walk.visited.reserve(DNS_CHAIN_DEPTH + 2);
    return checkLevel(walk, parentName, srvPrefix, ipMode, name, type, requester);
}

// Takes over the query and frees it, so the caller must not use it afterwards.
void dnserror(DnsQuery *query, int status) {
    (void)status;
    const char *requester =
        query->waiters.empty() ? nullptr : query->waiters.front().requester.c_str();
    DNSLOG(0, "DNSERROR: unable to lookup FQDN '%s' '%s' '%s' for %s", query->name.c_str(),
           digClassName(DNS_C_IN), digTypeName(query->type), orNull(requester));
    // Stored before the waiters are woken, so that their next check finds an entry for the name.
    dnsCacheStoreEmpty(query->name.c_str());
    DNSLOG(4, "DNS: send 'resolve' to %s", orNull(requester));
    for (const DnsWaiter &w : query->waiters) dnsSendResume(w.requester.c_str());
    // Freed last, because requester and the waiters' strings belong to the query.
    queryFree(query);
}

void dnsSendResume(const char *requester) {
    // sendMessage delivers before it returns or copies the texts, so requester has to live only
    // for this call.
    BUS_SEND(DNS_RESUME_FROM, requester, DNS_RESUME_DATA, "", nullptr, DNS_RESUME_DELAY_MS, 0);
}

// The result ends in a dot, so it can be put directly in front of a name. The comparison is exact;
// other hints give no prefix.
const char *dnsSrvPrefixForHint(const char *hint) {
    if (hint == nullptr) return "";
    if (strcmp(hint, "SIPS+D2T") == 0) return "_sips._tcp.";
    if (strcmp(hint, "SIP+D2T") == 0) return "_sip._tcp.";
    if (strcmp(hint, "SIP+D2U") == 0) return "_sip._udp.";
    return "";
}

bool dnsFamilyAllowed(int family, const char *ipMode) {
    if (ipMode == nullptr) return true;
    // Only the first character of ipMode counts. One that starts with neither '4' nor '6' allows
    // no family, while nullptr above allows both.
    return (ipMode[0] == '4' && family == 4) || (ipMode[0] == '6' && family == 6);
}

}  // namespace dorvel
