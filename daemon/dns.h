#pragma once
// The daemon's DNS queries: one c-ares channel driven by dorvelLibEventBase, the
// pending queries (one per type and name), the set of queries a name needs, the
// completeness check that walks the cache from a requested name, and the completion
// handler that decodes answers into the cache and wakes the waiting script instances
// with a "Resume" message from "resolve".

#include <ares.h>

#include <cstdint>
#include <string>
#include <vector>

struct event;

namespace dorvel {

struct DnsCacheEntry;

constexpr int DNS_MAX_FDS = 4096;      // socket slots, one per descriptor 0..4095
constexpr int DNS_KEY_MAX = 1039;      // pending keys: mnemonic, '-', name
constexpr int DNS_LOOKUP_MAX = 255;    // names are cut to this for the completeness check
constexpr int DNS_CHAIN_DEPTH = 10;    // CNAME, NAPTR and SRV links followed from a name
constexpr int DNS_RESUME_DELAY_MS = 1;

constexpr char DNS_RESUME_FROM[] = "resolve";
constexpr char DNS_RESUME_DATA[] = "Resume";

// One c-ares socket as c-ares last asked for it.
struct DnsSocketSlot {
    event  *ev;         // persistent read/write event, or nullptr
    int32_t readable;
    int32_t writable;
};

// The module's state record; start-up clears it before digInit.
struct DnsState {
    ares_channel  channel;        // nullptr without a channel
    DnsSocketSlot sockets[DNS_MAX_FDS];
    event        *timeoutEvent;   // drives c-ares's own timeouts, or nullptr
};

extern DnsState dns;

// A script instance waiting for a query: it is sent "Resume" when the query's answer
// makes parentName resolvable (or when the query fails without an answer).
struct DnsWaiter {
    std::string requester;    // bus address
    std::string parentName;   // where the completeness check starts again
    std::string srvPrefix;    // "_sip._udp.", "_sip._tcp.", "_sips._tcp." or empty
};

// One started query, owned by c-ares from ares_query until digCallback frees it.
struct DnsQuery {
    std::string            name;
    int32_t                type;
    std::vector<DnsWaiter> waiters;   // the starter first (when it named a requester)
};

// ---- channel ----

// digInit sets up the library and the channel with the given options and socket-state
// callback. Returns 0 when the channel is ready, 1 on failure (written to stderr).
int digInit(ares_options *options, ares_channel *channel, ares_sock_state_cb stateCallback,
            void *callbackData);

// digClose ends the channel (every pending query completes with an error, which wakes
// its waiters), the library, and frees the cache. Returns 0.
int digClose(DnsState *state);

// digAddQuery hands one query to c-ares. Returns 1 when there is no callback or no
// channel (nothing sent), else 0; the argument defaults to the name. c-ares may call
// the callback before this returns.
int digAddQuery(DnsState *state, int dnsClass, int type, const char *name,
                ares_callback callback, void *argument);

// digTimeout and digProcess wrap ares_timeout and ares_process_fd.
struct timeval *digTimeout(ares_channel channel, struct timeval *maximum, struct timeval *buffer);
void digProcess(ares_channel channel, ares_socket_t readDescriptor, ares_socket_t writeDescriptor);

// digTypeName and digClassName return the mnemonic of a TYPE or CLASS number, or
// "(unknown)".
const char *digTypeName(int number);
const char *digClassName(int number);

// aresSockStateCb follows c-ares's interest in a socket with a libevent event.
void aresSockStateCb(void *data, ares_socket_t descriptor, int readable, int writable);

// aresSockCreate returns 0, 1 (event not added) or 2 (descriptor has no slot).
int aresSockCreate(int descriptor, short events);
void aresSockFree(int descriptor);

// dnsEventCb handles socket events and the timeout event.
void dnsEventCb(int descriptor, short what, void *argument);

// setDigTimeout re-arms the timeout event for c-ares's next timeout.
void setDigTimeout();

// ---- queries ----

// queryNew returns a new query; requester may be nullptr (nobody to wake). The process
// dies when memory runs out. queryFree frees it (ignores nullptr).
DnsQuery *queryNew(const char *name, int32_t type, const char *requester,
                   const char *parentName, const char *srvPrefix);
void queryFree(DnsQuery *query);

// dnsQueryKey writes the pending key of a query (type mnemonic, '-', name, cut to
// DNS_KEY_MAX) into key, which holds DNS_KEY_MAX + 1 bytes.
void dnsQueryKey(char *key, int32_t type, const char *name);

// dnsQueryPending returns the running query of a key, or nullptr.
DnsQuery *dnsQueryPending(const char *key);

// dnsNamePending returns true while any query for exactly that name is running.
bool dnsNamePending(const char *name);

// dnsPendingCount returns the number of running queries.
int dnsPendingCount();

// dnsPendingRelease removes the key of a completing query (when it is that query's).
void dnsPendingRelease(const DnsQuery *query);

// dnsAddWaiter makes requester (nullptr: nobody) a waiter of a running query, once.
void dnsAddWaiter(DnsQuery *query, const char *requester, const char *parentName,
                  const char *srvPrefix);

// doDnsQuery starts one query. A query of that type and name already running sends
// nothing; the requester joins its waiters. Returns 0 when started or already running,
// -1 when the query could not start (the name then gets an empty entry and the
// requester "Resume").
int doDnsQuery(const char *name, int32_t type, const char *requester, const char *parentName,
               const char *srvPrefix);

// doFullDnsQuery starts the queries that name needs for a request of the given type
// (0 for a script's fresh request). Returns the result of the last start it made.
int doFullDnsQuery(const char *parentName, const char *srvPrefix, const char *name, int32_t type,
                   const char *requester);

// CheckForRealIpAddressAndDoSubQueryIfNeeded returns 1 when name leads to an address
// of a family ipMode allows ('4', '6' or nullptr for both) through the cache, or is
// known to lead nowhere; else 0, after starting the queries for the first missing link.
// Entries due for refresh are asked for again while they keep answering.
int CheckForRealIpAddressAndDoSubQueryIfNeeded(const char *parentName, const char *srvPrefix,
                                               const char *ipMode, const char *name,
                                               int32_t type, const char *requester);

// dnserror is the path of a query that could not start: the name gets an empty entry,
// the requester "Resume", and the query is freed.
void dnserror(DnsQuery *query, int status);

// dnsSendResume posts "Resume" from "resolve" to requester, 1 ms from now.
void dnsSendResume(const char *requester);

// dnsSrvPrefixForHint returns the SRV prefix of a NAPTR service hint ("SIPS+D2T",
// "SIP+D2T", "SIP+D2U"), or "" for anything else and for nullptr.
const char *dnsSrvPrefixForHint(const char *hint);

// dnsFamilyAllowed returns true when ipMode (nullptr: any) allows the family 4 or 6.
bool dnsFamilyAllowed(int family, const char *ipMode);

// ---- answers ----

// digCallback is the completion handler of every query (c-ares's ares_callback form);
// arg is the DnsQuery, which it frees. answer may be nullptr.
void digCallback(void *arg, int status, int timeouts, unsigned char *answer,
                 int answerLength) noexcept;

// parseQuestion decodes the question entry at position into the entry's name and
// returns the position after it, or -1 when it cannot be decoded.
int parseQuestion(DnsCacheEntry *entry, const char *statusText, int position,
                  const unsigned char *answer, int answerLength);

// parseRR decodes the resource record at position and stores it in the entry when it
// is of a stored type for the query's name. Returns the position after the record, or
// -1 when the answer must not be read further.
int parseRR(const DnsQuery *query, DnsCacheEntry *entry, int position,
            const unsigned char *answer, int answerLength);

}  // namespace dorvel
