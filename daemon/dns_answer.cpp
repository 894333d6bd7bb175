// The completion handler of every DNS query: the answer message is decoded here (header,
// question entries, answer records), the records of the stored types become a new cache
// entry, and the script instances waiting for the name are woken.
//
// Every length in the message is checked before it is read: a name or character-string
// must end inside its record, A and AAAA data must have their exact size, SRV and NAPTR
// data their minimum size. Decoding stops at the first element that does not fit.

#include <arpa/inet.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "daemon/dns_int.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvel";
constexpr int DNS_HEADER_SIZE = 12;
constexpr int DNS_RR_FIXED_SIZE = 10;     // TYPE, CLASS, TTL, RDLENGTH
constexpr int DNS_SRV_MIN_RDATA = 7;      // priority, weight, port and the root name
constexpr int DNS_NAPTR_MIN_RDATA = 8;    // order, preference, three empty strings, root
constexpr int DNS_SOA_NUMBERS = 20;

uint16_t read16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t read32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void appendf(std::string *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string *line, const char *format, ...) {
    char piece[1200];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(piece, sizeof piece, format, arguments);
    va_end(arguments);
    line->append(piece);
}

// expandName expands the domain name at position (compression pointers may lead
// anywhere in the message) and returns the bytes it takes there, or -1 when it cannot
// be expanded or does not end by end.
long expandName(const unsigned char *answer, int answerLength, int position, int end,
                std::string *name) {
    if (position < 0 || position >= end) return -1;
    char *text = nullptr;
    long consumed = 0;
    if (ares_expand_name(answer + position, answer, answerLength, &text, &consumed) !=
        ARES_SUCCESS)
        return -1;
    name->assign(text);
    ares_free_string(text);
    return position + consumed <= end ? consumed : -1;
}

// expandString reads the character-string at position, which must end by end, and
// returns the bytes it takes, or -1.
long expandString(const unsigned char *answer, int position, int end, std::string *text) {
    if (position < 0 || position >= end) return -1;
    unsigned char *s = nullptr;
    long consumed = 0;
    if (ares_expand_string(answer + position, answer, end, &s, &consumed) != ARES_SUCCESS)
        return -1;
    text->assign(reinterpret_cast<char *>(s));
    ares_free_string(s);
    return consumed;
}

void copyCut(char *field, size_t size, const std::string &text) {
    snprintf(field, size, "%s", text.c_str());
}

// The owner must be the queried name, whatever the letter case; a name asked for with
// its final dot comes back without it.
bool sameOwner(const std::string &owner, const std::string &queried) {
    size_t length = queried.size();
    if (length > 1 && queried[length - 1] == '.') --length;
    return owner.size() == length && strncasecmp(owner.c_str(), queried.c_str(), length) == 0;
}

const char *firstRequester(const DnsQuery *query) {
    return query->waiters.empty() ? nullptr : query->waiters.front().requester.c_str();
}

// wakeWaiters runs the completeness check for every waiter and sends "Resume" to each
// whose requested name has become resolvable.
void wakeWaiters(const DnsQuery *query) {
    if (query->waiters.empty()) {
        dumpDns(kLogSource, __func__, __LINE__);
        return;
    }
    for (const DnsWaiter &w : query->waiters) {
        if (CheckForRealIpAddressAndDoSubQueryIfNeeded(w.parentName.c_str(), w.srvPrefix.c_str(),
                                                       nullptr, w.parentName.c_str(), query->type,
                                                       w.requester.c_str()) != 1)
            continue;
        dumpDns(kLogSource, __func__, __LINE__);
        DNSLOG(2, "DNSCALLBACK: send 'resolve' to %s for %s (%s)", w.requester.c_str(),
               query->name.c_str(), w.parentName.c_str());
        dnsSendResume(w.requester.c_str());
    }
}

// failureCached tells the failures without an answer that stand for a while like an
// answer without records: a name that cannot be asked for, and servers that cannot be
// reached or give nothing usable (a truncated answer whose TCP retry is refused ends
// here too). Asking again at once would bring the same; a script that resolves until
// it has rows or an error would otherwise keep the servers busy. Time-outs and the end
// of the channel only wake the waiters.
bool failureCached(int status) {
    switch (status) {
    case ARES_EBADNAME:
    case ARES_ECONNREFUSED:
    case ARES_EBADRESP:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP: return true;
    default: return false;
    }
}

// answerWithoutRecords handles a query that ended with nothing usable for its name. The
// last such query of a name that has no entry leaves an empty one, which answers "no
// address" for a while, and wakes its waiters; earlier ones hand their waiters to a
// query of the name that still runs.
void answerWithoutRecords(const DnsQuery *query) {
    const char *name = query->name.c_str();
    if (dnsCacheFind(name) != nullptr) return;
    char key[DNS_KEY_MAX + 1];
    for (int32_t type : {DNS_T_A, DNS_T_AAAA, DNS_T_CNAME, DNS_T_NAPTR, DNS_T_SRV, DNS_T_ANY}) {
        dnsQueryKey(key, type, name);
        DnsQuery *running = dnsQueryPending(key);
        if (running == nullptr) continue;
        for (const DnsWaiter &w : query->waiters)
            dnsAddWaiter(running, w.requester.c_str(), w.parentName.c_str(), w.srvPrefix.c_str());
        return;
    }
    DNSLOG(1, "DNSCALLBACK: %s has no usable records", name);
    dnsCacheStoreEmpty(name);
    wakeWaiters(query);
}

// A query of type ANY follows what its answer names with queries of type ANY.
void subResolve(const DnsQuery *query, const std::string &name) {
    doDnsQuery(name.c_str(), DNS_T_ANY, firstRequester(query), query->name.c_str(), "");
}

// decodeRdata decodes the data of one record into record (stored types) or the log line
// (the others). Returns 1 when the record is to be stored, 0 when not, -1 when the
// answer must not be read further.
int decodeRdata(const DnsQuery *query, int type, DnsRecord *record, std::string *line,
                const unsigned char *answer, int answerLength, int p, int rdEnd) {
    const int rdLength = rdEnd - p;
    std::string a;
    std::string b;
    long n = 0;
    switch (type) {
    case DNS_T_A:
    case DNS_T_AAAA: {
        if (query->type != type) return 0;
        const int size = type == DNS_T_A ? 4 : 16;
        if (rdLength != size) return -1;
        char text[46];
        if (ares_inet_ntop(type == DNS_T_A ? AF_INET : AF_INET6, answer + p, text, sizeof text) ==
            nullptr)
            return -1;
        appendf(line, " address=%-20s", text);
        record->value = text;
        return 1;
    }
    case DNS_T_CNAME:
        if (query->type != DNS_T_CNAME && query->type != DNS_T_ANY) return 0;
        if (expandName(answer, answerLength, p, rdEnd, &a) < 0) return -1;
        appendf(line, " %s.", a.c_str());
        record->value = a.substr(0, DNS_TEXT_MAX);
        if (query->type == DNS_T_ANY) {
            DNSLOG(1, "DNS: sub resolve CNAME record ask for '%s' %s, for %s", a.c_str(), "ANY",
                   firstRequester(query) != nullptr ? firstRequester(query) : "NULL");
            subResolve(query, a);
        }
        return 1;
    case DNS_T_SRV:
        if (rdLength < DNS_SRV_MIN_RDATA) return -1;
        record->priority = read16(answer + p);
        record->weight = read16(answer + p + 2);
        record->port = read16(answer + p + 4);
        appendf(line, " prio=%d weight=%d port%d", record->priority, record->weight,
                record->port);
        if (expandName(answer, answerLength, p + 6, rdEnd, &a) < 0) return -1;
        appendf(line, " target='%s'", a.c_str());
        record->value = a.substr(0, DNS_TEXT_MAX);
        return 1;
    case DNS_T_NAPTR: {
        if (rdLength < DNS_NAPTR_MIN_RDATA) return -1;
        record->order = read16(answer + p);
        record->preference = read16(answer + p + 2);
        appendf(line, " order=%d preference=%d", record->order, record->preference);
        int q = p + 4;
        std::string flags;
        std::string service;
        std::string regexp;
        if ((n = expandString(answer, q, rdEnd, &flags)) < 0) return -1;
        q += static_cast<int>(n);
        appendf(line, " flag='%s'", flags.c_str());
        if ((n = expandString(answer, q, rdEnd, &service)) < 0) return -1;
        q += static_cast<int>(n);
        appendf(line, " service='%s'", service.c_str());
        if ((n = expandString(answer, q, rdEnd, &regexp)) < 0) return -1;
        q += static_cast<int>(n);
        appendf(line, " regex='%s'", regexp.c_str());
        if (expandName(answer, answerLength, q, rdEnd, &a) < 0) return -1;
        appendf(line, " replacement='%s'", a.c_str());
        copyCut(record->naptrFlags, sizeof record->naptrFlags, flags);
        copyCut(record->naptrService, sizeof record->naptrService, service);
        record->value = a.substr(0, DNS_TEXT_MAX);
        if (query->type == DNS_T_ANY && strstr(record->naptrService, "SIP") != nullptr) {
            DNSLOG(1, "DNS: sub resolve CNAME record ask for '%s', for %s", a.c_str(), "ANY");
            subResolve(query, a);
        }
        return 1;
    }
    case 2: case 3: case 4: case 7: case 8: case 9: case 12:   // NS MD MF MB MG MR PTR
        if (expandName(answer, answerLength, p, rdEnd, &a) < 0) return -1;
        appendf(line, " %s.", a.c_str());
        return 0;
    case 6: {   // SOA
        if ((n = expandName(answer, answerLength, p, rdEnd, &a)) < 0) return -1;
        int q = p + static_cast<int>(n);
        appendf(line, " %s.", a.c_str());
        if ((n = expandName(answer, answerLength, q, rdEnd, &b)) < 0) return -1;
        q += static_cast<int>(n);
        appendf(line, " %s.", b.c_str());
        if (rdEnd - q < DNS_SOA_NUMBERS) return -1;
        appendf(line, " ( %u %u %u %u %u )", read32(answer + q), read32(answer + q + 4),
                read32(answer + q + 8), read32(answer + q + 12), read32(answer + q + 16));
        return 0;
    }
    case 13: {  // HINFO
        if ((n = expandString(answer, p, rdEnd, &a)) < 0) return -1;
        appendf(line, " %s", a.c_str());
        if (expandString(answer, p + static_cast<int>(n), rdEnd, &b) < 0) return -1;
        appendf(line, " %s", b.c_str());
        return 0;
    }
    case 14: {  // MINFO
        if ((n = expandName(answer, answerLength, p, rdEnd, &a)) < 0) return -1;
        appendf(line, " %s.", a.c_str());
        if (expandName(answer, answerLength, p + static_cast<int>(n), rdEnd, &b) < 0) return -1;
        appendf(line, " %s.", b.c_str());
        return 0;
    }
    case 15:    // MX
        if (rdLength < 2) return -1;
        appendf(line, " %d", read16(answer + p));
        if (expandName(answer, answerLength, p + 2, rdEnd, &a) < 0) return -1;
        appendf(line, " %s.", a.c_str());
        return 0;
    case 16:    // TXT
        for (int q = p; q < rdEnd; q += static_cast<int>(n)) {
            if ((n = expandString(answer, q, rdEnd, &a)) < 0) return -1;
            appendf(line, " %s", a.c_str());
        }
        return 0;
    case 11:    // WKS
        return 0;
    case 43: case 44: case 46: case 47: case 48:   // DS SSHFP RRSIG NSEC DNSKEY
        appendf(line, " [RR type parsing unavailable]");
        return 0;
    default:
        appendf(line, " [Unknown RR; cannot parse]");
        return 0;
    }
}

}  // namespace

int parseQuestion(DnsCacheEntry *entry, const char *statusText, int position,
                  const unsigned char *answer, int answerLength) {
    std::string name;
    long n = expandName(answer, answerLength, position, answerLength, &name);
    if (n < 0) return -1;
    int p = position + static_cast<int>(n);
    if (answerLength - p < 4) return -1;
    const int qtype = read16(answer + p);
    const int qclass = read16(answer + p + 2);
    DNSLOG(3, "DNSPARSER: %-50s class=%s type=%s status='%s'", name.c_str(),
           digClassName(qclass), digTypeName(qtype), statusText);
    entry->name = name.substr(0, DNS_TEXT_MAX);
    return p + 4;
}

int parseRR(const DnsQuery *query, DnsCacheEntry *entry, int position,
            const unsigned char *answer, int answerLength) {
    if (entry->records.size() >= static_cast<size_t>(DNS_MAX_RECORDS)) {
        // Left without a line feed: it joins the next line of the log.
        DNSLOG_START(0, "MAXIPS reached %d'", static_cast<int>(entry->records.size()));
        return -1;
    }
    std::string owner;
    long n = expandName(answer, answerLength, position, answerLength, &owner);
    if (n < 0) return -1;
    int p = position + static_cast<int>(n);
    if (answerLength - p < DNS_RR_FIXED_SIZE) return -1;
    const int type = read16(answer + p);
    const int rrClass = read16(answer + p + 2);
    const int32_t ttl = static_cast<int32_t>(read32(answer + p + 4));
    const int rdLength = read16(answer + p + 8);
    p += DNS_RR_FIXED_SIZE;
    if (answerLength - p < rdLength) return -1;
    const int rdEnd = p + rdLength;

    if (!sameOwner(owner, query->name)) {
        DNSLOG_START(1, "DNSPARSER: '%-50s'!=", query->name.c_str());
        dnsDebug(1, "'%-50s'", owner.c_str());
        return rdEnd;
    }

    DnsRecord record{};
    dnsRecordSetTtl(&record, ttl, dnsNow());
    record.typeName = digTypeName(type);
    record.typeNumber = type;
    char expiry[26];
    dnsTimeText(record.expiryTime, expiry);
    std::string line;
    appendf(&line, "DNSPARSER:%-50s ttl=%d (%s) class=%s type=%s", owner.c_str(),
            ttl > 0 ? ttl : DNS_DEFAULT_TTL, expiry, digClassName(rrClass), record.typeName);
    int stored = decodeRdata(query, type, &record, &line, answer, answerLength, p, rdEnd);
    DNSLOG(1, "%s", line.c_str());
    if (stored < 0) return -1;
    if (stored == 1) entry->records.push_back(std::move(record));
    return rdEnd;
}

void digCallback(void *arg, int status, int timeouts, unsigned char *answer,
                 int answerLength) noexcept {
    (void)timeouts;
    auto *query = static_cast<DnsQuery *>(arg);
    dnsPendingRelease(query);
    const char *statusText = status == ARES_SUCCESS ? "ok" : ares_strerror(status);

    if (status != ARES_SUCCESS && answer == nullptr) {
        DNSLOG(0, "DNSCALLBACK: %-50s Error=%s", query->name.c_str(), statusText);
        if (failureCached(status)) {
            answerWithoutRecords(query);
        } else {
            for (const DnsWaiter &w : query->waiters) {
                DNSLOG(3, "DNSCALLBACK: send 'resolve' to %s", w.requester.c_str());
                dnsSendResume(w.requester.c_str());
            }
        }
        queryFree(query);
        return;
    }

    DnsCacheEntry *entry = dnsEntryNew(query->name.c_str(), query->type);
    if (answer != nullptr && answerLength >= DNS_HEADER_SIZE) {
        const int questions = read16(answer + 4);
        const int answers = read16(answer + 6);
        int position = DNS_HEADER_SIZE;
        for (int k = 0; k < questions && position >= 0; ++k)
            position = parseQuestion(entry, statusText, position, answer, answerLength);
        for (int k = 0; k < answers && position >= 0; ++k)
            position = parseRR(query, entry, position, answer, answerLength);
        DNSLOG(3, "DNSCALLBACK: address->ips=%d", static_cast<int>(entry->records.size()));
    }
    // Filed under the name asked for, which the question only echoes (perhaps in other
    // letter case or without its final dot).
    entry->name = query->name.substr(0, DNS_TEXT_MAX);

    if (entry->records.empty()) {
        dnsEntryFree(entry);
        answerWithoutRecords(query);
    } else if (dnsCacheStore(entry) == 1) {
        wakeWaiters(query);
    }
    queryFree(query);
}

}  // namespace dorvel
