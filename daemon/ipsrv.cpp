// The IP transport's socket list, its keys, the two address forms of the bus, and the
// transport's start and stop.

#include "daemon/ipsrv.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "daemon/ip_int.h"

namespace dorvel {

// These defaults hold until ipReadSettings runs. It falls back to the same paths, backlog and
// timeouts, so a changed default has to be changed in both places.
IpSettings ipSettings = {"/data/ca.pem", "/data/cert.pem", "/data/key.pem", IP_UDP_REMOTE_MAX,
                         IP_LISTEN_BACKLOG, IP_MAX_FDS - IP_FD_RESERVE, IP_HANDSHAKE_MS,
                         IP_IDLE_MS};
// A peer can be on three structures here at once: the chain from first to last, which holds each
// record from peerNew on, the hash connections, which holds registered peers by key, and the chain
// from lruFirst to lruLast for UDP remotes. peerFree takes a record out of each of them before its
// memory goes.
IpTransport ipTransport;

namespace {

constexpr char kLogSource[] = "ipsrv";

// A variable set to an empty string counts as unset. The result may point into the environment
// itself, so it stays good only while that variable is not changed.
const char *envOr(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

// envNumber reads a decimal setting in [low, high]; anything else keeps the default.
int envNumber(const char *name, int low, int high, int fallback) {
    const char *text = getenv(name);
    if (text == nullptr || text[0] == '\0') return fallback;
    int value = 0;
    // from_chars takes no leading blank or plus sign and stops at the first character that does
    // not fit, so "12x" leaves end at 'x' and is refused below. A number too large for int comes
    // back as an error instead of wrapping.
    auto [end, error] = std::from_chars(text, text + strlen(text), value);
    if (error != std::errc{} || *end != '\0' || value < low || value > high) {
        DVLOG(0, "%s='%s' is no number from %d to %d; %d used", name, text, low, high, fallback);
        return fallback;
    }
    return value;
}

// envMilliseconds reads a setting in seconds (a fraction allowed) as milliseconds, from 0
// to a day; anything else keeps the default.
int64_t envMilliseconds(const char *name, int64_t fallback) {
    const char *text = getenv(name);
    if (text == nullptr || text[0] == '\0') return fallback;
    char *end = nullptr;
    double seconds = strtod(text, &end);
    // The range test is written as a negated "inside" test because strtod also accepts "nan", for
    // which each comparison is false. Testing for "outside" would let it through.
    if (end == text || *end != '\0' || !(seconds >= 0 && seconds <= 86400)) {
        DVLOG(0, "%s='%s' is no number of seconds up to a day; %.3f used", name, text,
              static_cast<double>(fallback) / 1000);
        return fallback;
    }
    // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0296 seconds gives 29.6,
    // then 30.1, and is kept as 30, where a bare cast would give 29.
    return static_cast<int64_t>(seconds * 1000 + 0.5);
}

void ssl_init() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    (void)RAND_poll();
}

// Each family but AF_INET6 counts as 4. The result is used for log text only.
int versionOfFamily(int family) { return family == AF_INET6 ? 6 : 4; }

// parsePort accepts 0 to 65535 in decimal digits only: a wrapped port would reach the
// wrong socket.
bool parsePort(const char *text, size_t length, int *port) {
    // The limit of five characters keeps the sum at 99999 or less, so value cannot overflow.
    // Leading zeros count as characters: "00080" is port 80, while "000080" is refused.
    if (length == 0 || length > 5) return false;
    int value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    // "70000" passes the length test and is stopped here; cut to 16 bits it would become port
    // 4464. On each failure *port keeps its old value.
    if (value > 65535) return false;
    *port = value;
    return true;
}

// fillSocketAddress sets family, address (the zero address for a name) and port.
void fillSocketAddress(IpDestination *out, char version) {
    // Only the family, port, address and length are written, so the caller must pass a zeroed
    // socketAddress; parseAddress sees to that. A version other than '4' is taken as IPv6, which
    // is why both parsers check the version first.
    if (version == '4') {
        auto *sin = reinterpret_cast<sockaddr_in *>(&out->socketAddress);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(out->port));
        // inet_pton returns 0 for a host name. The name itself stays readable in out->address;
        // only the binary form becomes the zero address.
        if (inet_pton(AF_INET, out->address, &sin->sin_addr) != 1) sin->sin_addr.s_addr = 0;
        out->length = sizeof(sockaddr_in);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&out->socketAddress);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(out->port));
        if (inet_pton(AF_INET6, out->address, &sin6->sin6_addr) != 1)
            sin6->sin6_addr = in6addr_any;
        out->length = sizeof(sockaddr_in6);
    }
}

// A slice of the input text with no terminator of its own, so it has to be used with its length
// and only while the input buffer lives.
struct Field {
    const char *start;
    size_t      length;
};

// The last destination parsed from the key form, and the text it came from.
struct KeyFormCache {
    // Set only after a key form was parsed in full, so parsed is never handed out half filled.
    bool          valid;
    char          input[IP_DESTINATION_MAX + 1];
    IpDestination parsed;
};
// There is one entry for the whole process and no lock around it, so parseAddress must be called
// from one thread at a time.
KeyFormCache lastKeyForm;

// logAddressInfo logs at level 2 what a key form was parsed into, in the name of the
// caller's place.
void logAddressInfo(const IpDestination *d, const char *file, const char *function, int line) {
    if (debugLevel < 2) return;
    // tag[3] is the version digit, as in "UDP4". Both callers come here only with a tag that
    // parseKeyForm has checked to be four characters long.
    debugAt(2, file, strlen(file), function, strlen(function), line, "address info: IPv%c %s:%d\n", d->tag[3],
            d->address, d->port);
}

// parseKeyForm: "TAG ADDRESS PORT", fields separated by runs of blanks.
int parseKeyForm(const char *input, IpDestination *out, const char *file, const char *function,
                 int line) {
    // The text is first cut into three slices, then each is converted. out must come in zeroed,
    // and after a fault it may already hold the tag and the address.
    Field fields[3] = {};
    int count = 0;
    const char *p = input;
    while (*p != '\0' && count < 3) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && *p != ' ') ++p;
        fields[count++] = {start, static_cast<size_t>(p - start)};
    }
    // Too few words get a code of their own, so a caller can tell text that is not in this form
    // from a key form with a bad version or port.
    if (count < 3) return IP_PARSE_NO_BLANKS;

    snprintf(out->tag, sizeof out->tag, "%.*s", static_cast<int>(fields[0].length),
             fields[0].start);
    char raw[IP_DESTINATION_MAX + 1];
    snprintf(raw, sizeof raw, "%.*s", static_cast<int>(fields[1].length), fields[1].start);
    // The return value is not needed: an address that is no number is kept as a name.
    canonicalAddress(raw, out->address, sizeof out->address);
    bool portOk = parsePort(fields[2].start, fields[2].length, &out->port);
    // The version is the fourth character of a tag that is exactly four long. A tag such as "UDP"
    // yields '\0' and is refused by the next test.
    char version = strlen(out->tag) == 4 ? out->tag[3] : '\0';
    if (version != '4' && version != '6') return IP_PARSE_FAULT;
    if (!portOk) {
        debug(1, "%s:%s[%4d]: bad port in '%s'\n", file, function, line, input);
        return IP_PARSE_FAULT;
    }
    fillSocketAddress(out, version);
    logAddressInfo(out, file, function, line);
    return IP_PARSE_OK;
}

// parseColonForm: seven fields separated by ':'; an address in square brackets keeps
// its colons; empty fields are skipped.
int parseColonForm(const char *input, IpDestination *out) {
    // For example "ip:7:tcp:[fe80::1]:5060:v6:x" gives the tag "TCP6", identifier "7", address
    // "fe80::1", port 5060 and trailing text "x". Field 0 is not used here, since parseAddress has
    // already looked at its first two letters.
    Field fields[7] = {};
    int count = 0;
    const char *p = input;
    while (*p != '\0' && count < 7) {
        // A colon never starts a field, so each stored field has at least one character. It also
        // means that an empty field does not hold its place: the ones after it move up by one.
        if (*p == ':') {
            ++p;
            continue;
        }
        const char *start = p;
        if (*p == '[') {
            // Without a closing bracket the field runs to the end of the text. Unless it was the
            // seventh, the count then falls short and the parse fails.
            const char *close = strchr(p, ']');
            p = close != nullptr ? close + 1 : p + strlen(p);
        }
        while (*p != '\0' && *p != ':') ++p;
        fields[count++] = {start, static_cast<size_t>(p - start)};
    }
    if (count < 7) return IP_PARSE_FAULT;
    // The version is the second character of the sixth field, as in "v4", so the length is checked
    // before that character is read.
    if (fields[5].length < 2 || (fields[5].start[1] != '4' && fields[5].start[1] != '6'))
        return IP_PARSE_FAULT;
    int port = 0;
    if (!parsePort(fields[4].start, fields[4].length, &port)) return IP_PARSE_FAULT;

    char version = fields[5].start[1];
    // Only the first letter of the transport counts, in either case: 't' is TCP, 's' is SSL and
    // all else is UDP. Reading start[0] needs no length test because stored fields are not empty.
    char transport = static_cast<char>(tolower(static_cast<unsigned char>(fields[2].start[0])));
    const char *name = transport == 't' ? "TCP" : transport == 's' ? "SSL" : "UDP";
    snprintf(out->tag, sizeof out->tag, "%s%c", name, version);
    snprintf(out->identifier, sizeof out->identifier, "%.*s", static_cast<int>(fields[1].length),
             fields[1].start);
    snprintf(out->trailing, sizeof out->trailing, "%.*s", static_cast<int>(fields[6].length),
             fields[6].start);
    char raw[IP_DESTINATION_MAX + 1];
    snprintf(raw, sizeof raw, "%.*s", static_cast<int>(fields[3].length), fields[3].start);
    canonicalAddress(raw, out->address, sizeof out->address);
    out->port = port;
    fillSocketAddress(out, version);
    return IP_PARSE_OK;
}

// The peer must be in the chain. For one that is not, both links are null, and the two assignments
// would clear lruFirst and lruLast and so lose the whole chain. Callers therefore test udpRemote
// first.
void lruUnlink(Peer *peer) {
    (peer->lruPrev != nullptr ? peer->lruPrev->lruNext : ipTransport.lruFirst) = peer->lruNext;
    (peer->lruNext != nullptr ? peer->lruNext->lruPrev : ipTransport.lruLast) = peer->lruPrev;
    peer->lruPrev = peer->lruNext = nullptr;
}

// The end of the chain is the most recently used remote and the front is the next to be dropped.
// The peer must not be linked already, since its old neighbours are not updated.
void lruAppend(Peer *peer) {
    peer->lruPrev = ipTransport.lruLast;
    peer->lruNext = nullptr;
    (ipTransport.lruLast != nullptr ? ipTransport.lruLast->lruNext : ipTransport.lruFirst) = peer;
    ipTransport.lruLast = peer;
}

}  // namespace

void ipReadSettings() {
    ipSettings.caFile = envOr("DORVEL_CA_FILE", "/data/ca.pem");
    ipSettings.certFile = envOr("DORVEL_CERT_FILE", "/data/cert.pem");
    ipSettings.keyFile = envOr("DORVEL_KEY_FILE", "/data/key.pem");
    // This one has no environment variable; each call sets it back to the constant.
    ipSettings.udpRemoteMax = IP_UDP_REMOTE_MAX;
    ipSettings.listenBacklog = envNumber("DORVEL_LISTEN_BACKLOG", 1, 65535, IP_LISTEN_BACKLOG);
    rlimit files{};
    rlim_t usable = IP_MAX_FDS;
    // The process limit can only lower the value. An unlimited setting is a very large number and
    // a failed getrlimit changes nothing, so both leave IP_MAX_FDS, and the casts to int below
    // stay in range. Half of the limit wins once it is less than twice the reserve.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < usable) usable = files.rlim_cur;
    // A limit too small for the reserve still leaves the servers a few connections.
    ipSettings.acceptFdLimit = std::max(static_cast<int>(usable) - IP_FD_RESERVE,
                                        static_cast<int>(usable) / 2);
    ipSettings.handshakeMs = envMilliseconds("DORVEL_TLS_HANDSHAKE_TIMEOUT", IP_HANDSHAKE_MS);
    ipSettings.idleMs = envMilliseconds("DORVEL_IDLE_TIMEOUT", IP_IDLE_MS);
}

// A null text gives an empty string and a long one is cut to size - 1 characters. The result is
// terminated unless size is 0, in which case nothing is written. The two buffers must not overlap.
void ipCopyText(char *buffer, size_t size, const char *text) {
    if (size == 0) return;
    size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0) memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// Only the first three letters are compared, in any case, so a longer name starting with "sip"
// also selects SIP framing. Null and all other names select line framing.
int ipFramingOf(const char *parser) {
    return parser != nullptr && strncasecmp(parser, "SIP", 3) == 0 ? IP_FRAMING_SIP
                                                                  : IP_FRAMING_LINE;
}

void ipLogTlsErrors(const char *where) {
    // ERR_get_error removes the oldest entry from the calling thread's queue. Emptying the queue
    // keeps a stale error from being logged later under another place's name.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        DVLOG(0, "SSL_ERROR: %s: %s", where, text);
    }
}

int canonicalAddress(const char *text, char *out, size_t size) {
    // Converting to binary and back gives one spelling per address: "[2001:DB8:0:0::1]" becomes
    // "2001:db8::1". Keys are compared as text, so two spellings would otherwise count as two
    // peers. The work is done on a copy, so out may be the same buffer as text.
    char bare[IP_DESTINATION_MAX + 1];
    size_t n = 0;
    for (const char *p = text != nullptr ? text : ""; *p != '\0' && n + 1 < sizeof bare; ++p)
        if (*p != '[' && *p != ']') bare[n++] = *p;
    bare[n] = '\0';
    unsigned char binary[sizeof(in6_addr)];
    for (int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, bare, binary) == 1 &&
            inet_ntop(family, binary, out, static_cast<socklen_t>(size)) != nullptr)
            return family;
    }
    // Reached for a name, or when out is too small for the numeric text. The 0 returned tells the
    // caller that out holds no checked address.
    ipCopyText(out, size, bare);
    return 0;
}

// The first two letters choose the form. After a null text or a failed colon form, out is all
// zero; after a failed key form it may be partly filled, so callers have to go by the return code.
int parseAddress(const char *text, IpDestination *out, const char *file, const char *function,
                 int line) {
    if (text == nullptr) {
        *out = IpDestination{};
        return IP_PARSE_FAULT;
    }
    char input[IP_DESTINATION_MAX + 1];
    // Text beyond IP_DESTINATION_MAX is cut off here, so a single field always fits the raw
    // buffers of both parsers.
    ipCopyText(input, sizeof input, text);
    if (strncmp(input, "ip", 2) == 0) {
        *out = IpDestination{};
        int rc = parseColonForm(input, out);
        if (rc != IP_PARSE_OK) *out = IpDestination{};
        return rc;
    }
    // A dialogue or an echo answers the same peer message after message: the last key
    // form parsed is kept, and the text to address conversions run once per peer.
    if (lastKeyForm.valid && strcmp(input, lastKeyForm.input) == 0) {
        *out = lastKeyForm.parsed;
        logAddressInfo(out, file, function, line);
        return IP_PARSE_OK;
    }
    *out = IpDestination{};
    int rc = parseKeyForm(input, out, file, function, line);
    // A failed key form also drops the entry kept before it, so the next call parses again. The
    // colon form leaves the entry alone.
    lastKeyForm.valid = rc == IP_PARSE_OK;
    if (lastKeyForm.valid) {
        memcpy(lastKeyForm.input, input, sizeof input);
        lastKeyForm.parsed = *out;
    }
    return rc;
}

void convertAddress(const sockaddr *address, char *text, size_t size, int *port) {
    // For a family other than the two below, text stays empty and *port is not touched, so callers
    // set the port beforehand.
    if (size > 0) text[0] = '\0';
    if (address->sa_family == AF_INET) {
        auto *sin = reinterpret_cast<const sockaddr_in *>(address);
        inet_ntop(AF_INET, &sin->sin_addr, text, static_cast<socklen_t>(size));
        *port = ntohs(sin->sin_port);
    } else if (address->sa_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, static_cast<socklen_t>(size));
        *port = ntohs(sin6->sin6_port);
    }
}

// IPv6 text is put in brackets and IPv4 text is not. The buffer passed in is also returned, so the
// call can stand inside an argument list.
char *addressToString(const addrinfo *info, char *text, size_t size) {
    char numeric[INET6_ADDRSTRLEN] = "";
    int port = 0;
    switch (info->ai_family) {
    case AF_INET:
        convertAddress(info->ai_addr, text, size, &port);
        break;
    case AF_INET6:
        convertAddress(info->ai_addr, numeric, sizeof numeric, &port);
        snprintf(text, size, "[%s]", numeric);
        break;
    case AF_UNSPEC: snprintf(text, size, "Unspecified"); break;
    default: snprintf(text, size, "unknown"); break;
    }
    return text;
}

char *addrinfoToString(const addrinfo *info, char *text, size_t size) {
    const char *family = info->ai_family == AF_INET    ? "AF_INET"
                         : info->ai_family == AF_INET6 ? "AF_INET6"
                         : info->ai_family == AF_UNSPEC ? "AF_UNSPEC"
                                                        : "unknown";
    const char *type = info->ai_socktype == SOCK_STREAM  ? "SOCK_STREAM"
                       : info->ai_socktype == SOCK_DGRAM ? "SOCK_DGRAM"
                       : info->ai_socktype == SOCK_RAW   ? "SOCK_RAW"
                                                         : "unknown";
    const char *protocol = info->ai_protocol == IPPROTO_TCP   ? "IPPROTO_TCP"
                           : info->ai_protocol == IPPROTO_UDP ? "IPPROTO_UDP"
                           : info->ai_protocol == 0           ? "0"
                                                              : "unknown";
    // INET6_ADDRSTRLEN already counts the terminator; the 2 is for the brackets that
    // addressToString adds.
    char address[INET6_ADDRSTRLEN + 2];
    int port = 0;
    if (info->ai_addr != nullptr) {
        char numeric[INET6_ADDRSTRLEN];
        convertAddress(info->ai_addr, numeric, sizeof numeric, &port);
    }
    addressToString(info, address, sizeof address);
    snprintf(text, size,
             "family=%s, address=%s, port=%d, socketType=%s, protocol=%s, canonical name=%s",
             family, address, port, type, protocol,
             info->ai_canonname != nullptr ? info->ai_canonname : "(null)");
    return text;
}

// Unlike canonicalAddress this takes no brackets: "::1" gives 6, while "[::1]" gives 0, as do a
// name and null.
int isIp(const char *text) {
    if (text == nullptr) return 0;
    unsigned char binary[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text, binary) == 1) return 4;
    if (inet_pton(AF_INET6, text, binary) == 1) return 6;
    return 0;
}

const char *stringError(int number) { return strerror(number); }

int printError(const char *file, const char *function, int line, const char *text) {
    // errno is saved first because the logging below may change it. The saved number is also the
    // return value.
    int number = errno;
    debug(0, "%s:%s[%4d]: %s: Error: %d: %s\n", file, function, line, text, number,
          stringError(number));
    return number;
}

void sendStatusMessage(const char *file, const char *function, int line, const char *key,
                       const char *to, const char *status, const char *info, int64_t delay,
                       int splitDataLines) {
    char from[IP_KEY_MAX + 16];
    snprintf(from, sizeof from, "IPSTATE %s", key != nullptr ? key : "");
    sendMessage(file, function, line, from, to, status, info, nullptr, delay, splitDataLines);
}

void printSocketList(int level, const char *file, const char *function, int line) {
    // The level only decides whether the list is printed. Its lines then go out at level 0, so the
    // list is never shown in part.
    if (debugLevel < level) return;
    debug(0, "%s:%s[%4d]: SOCKETLIST: start ******************\n", file, function, line);
    for (Peer *p = ipTransport.connections; p != nullptr; p = static_cast<Peer *>(p->hh.next))
        debug(0, "%s:%s[%4d]: SOCKETLIST: %s (%p)\n", file, function, line, p->key,
              static_cast<void *>(p));
    debug(0, "%s:%s[%4d]: SOCKETLIST: stop ******************\n", file, function, line);
    debug(0, "%s:%s[%4d]: SOCKETLIST: total %d\n", file, function, line, peerCount());
}

bool ipMakeKey(char *key, size_t size, const char *tag, const char *address, int port) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    size_t tagLength = strlen(tag);
    size_t addressLength = strlen(address);
    size_t need = tagLength + 1 + addressLength + 1 + static_cast<size_t>(end - digits);
    if (size == 0) return false;
    if (need >= size) {
        // A key that does not fit is emptied, not cut, because a cut key could equal that of
        // another peer.
        key[0] = '\0';
        return false;
    }
    char *p = key;
    memcpy(p, tag, tagLength);
    p += tagLength;
    *p++ = ' ';
    memcpy(p, address, addressLength);
    p += addressLength;
    *p++ = ' ';
    memcpy(p, digits, static_cast<size_t>(end - digits));
    p += end - digits;
    *p = '\0';
    return true;
}

// The tag must be set beforehand, since the key is built from it. The peer must not be in the hash
// yet: the hash uses peer->key in place, and changing it there would make the entry impossible to
// find.
void setPeerInfo(Peer *peer, const sockaddr *address, const char *file, const char *function,
                 int line) {
    convertAddress(address, peer->address, sizeof peer->address, &peer->port);
    ipMakeKey(peer->key, sizeof peer->key, peer->tag, peer->address, peer->port);
    debug(2, "%s:%s[%4d]: set peer info: IPv%d %s:%d\n", file, function, line,
          versionOfFamily(address->sa_family), peer->address, peer->port);
    debug(1, "%s:%s[%4d]: Peer Info hash='%s %s %d' fd=%d\n", file, function, line, peer->tag,
          peer->address, peer->port, peer->socket);
}

int getAndSetTcpPeerInfo(Peer *peer, const char *file, const char *function, int line) {
    if (peer->socket < 0) {
        if (peer->client) return 0;
        // No system call has failed at this point, so errno is set by hand for printError to
        // report.
        errno = EBADF;
        printError(file, function, line, "getAndSetTcpPeerInfo: fd is less then 0");
        return -2;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(peer->socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        printError(file, function, line, "getAndSetTcpPeerInfo: got error from getpeername");
        return -1;
    }
    setPeerInfo(peer, reinterpret_cast<sockaddr *>(&address), file, function, line);
    return 0;
}

// A peer without a key gets one first: UDP and not yet connected SSL peers from their stored
// socketAddress, others from the kernel through getpeername. A duplicate key also returns 0, so 0
// does not prove that this record is the one listed.
int registerPeer(Peer *peer, int reportDuplicate, const char *file, const char *function,
                 int line) {
    if (peer->key[0] == '\0') {
        int rc = 0;
        bool udp = strncmp(peer->tag, "UDP", 3) == 0;
        bool ssl = strncmp(peer->tag, "SSL", 3) == 0;
        if (udp || (ssl && peer->socket < 0))
            setPeerInfo(peer, reinterpret_cast<sockaddr *>(&peer->socketAddress), file, function,
                        line);
        else
            rc = getAndSetTcpPeerInfo(peer, file, function, line);
        if (rc != 0) {
            DVLOG(0, "called from: %s %s[%d]: SOCKETLIST add failed due rc!=0: %s (%p)", file,
                  function, line, peer->key, static_cast<void *>(peer));
            return rc;
        }
    }
    // HASH_ADD_STR does not look for an equal key itself, so the search has to come first to keep
    // keys unique.
    if (peerFind(peer->key) == nullptr) {
        DVLOG(0, "called from: %s %s[%d]: SOCKETLIST add : %s (%p)", file, function, line,
              peer->key, static_cast<void *>(peer));
        printSocketList(IP_SOCKET_LIST_LEVEL, IP_HERE);
        HASH_ADD_STR(ipTransport.connections, key, peer);
        ++ipTransport.listChanges;
        printSocketList(IP_SOCKET_LIST_LEVEL, IP_HERE);
        DVLOG(0, "ipcount is %d", peerCount());
        return 0;
    }
    if (reportDuplicate) {
        DVLOG(0, "called from: %s %s[%d]: SOCKETLIST add failed due to hash already exist: %s (%p)",
              file, function, line, peer->key, static_cast<void *>(peer));
        printSocketList(IP_SOCKET_LIST_LEVEL, IP_HERE);
        DVLOG(0, "ipcount is %d", peerCount());
    }
    return 0;
}

// calloc leaves all links null, the key empty and udpRemote false. The record joins the chain of
// all peers at once, so stopIp finds it even if it is never registered, and it must be released
// through peerFree.
Peer *peerNew() {
    auto *peer = static_cast<Peer *>(calloc(1, sizeof(Peer)));
    if (peer == nullptr) return nullptr;
    // 0 is a valid descriptor, so "no socket" has to be -1; peerFree closes anything from 0 up.
    peer->socket = -1;
    peer->prev = ipTransport.last;
    (ipTransport.last != nullptr ? ipTransport.last->next : ipTransport.first) = peer;
    ipTransport.last = peer;
    return peer;
}

void peerFree(Peer *peer) {
    if (peer == nullptr) return;
    // A datagram waiting to leave by this socket must not find it closed, or its number
    // taken by another.
    if (peer->bev == nullptr && !peer->udpRemote && peer->socket >= 0) ipUdpBatchSend();
    // Otherwise the transport would keep a pointer to freed memory.
    if (ipTransport.reading == peer) ipTransport.reading = nullptr;
    // The found record is compared with this one because a duplicate has the same key without
    // being listed. Going by the key alone would run HASH_DEL on a record that was never added.
    if (peer->key[0] != '\0' && peerFind(peer->key) == peer)
    {
        HASH_DEL(ipTransport.connections, peer);
        ++ipTransport.listChanges;
    }
    (peer->prev != nullptr ? peer->prev->next : ipTransport.first) = peer->next;
    (peer->next != nullptr ? peer->next->prev : ipTransport.last) = peer->prev;
    // ipRemoteAdd sets udpRemote and links the peer together, so the flag tells whether there is
    // anything to unlink. Such a peer's socket is not closed here.
    if (peer->udpRemote) {
        lruUnlink(peer);
        --ipTransport.udpRemoteCount;
    }
    // The events go before the socket is closed, since libevent must not watch a descriptor that
    // is closed or already reused.
    if (peer->readEvent != nullptr) event_free(peer->readEvent);
    if (peer->timer != nullptr) event_free(peer->timer);
    if (peer->bev != nullptr)
        bufferevent_free(peer->bev);  // closes the socket and frees the TLS object
    else if (!peer->udpRemote && peer->socket >= 0)
        close(peer->socket);
    free(peer->buffer);
    free(peer);
}

Peer *peerFind(const char *key) {
    Peer *peer = nullptr;
    HASH_FIND_STR(ipTransport.connections, key, peer);
    return peer;
}

// Counts listed peers only; duplicates and records not yet registered are left out.
int peerCount() { return static_cast<int>(HASH_COUNT(ipTransport.connections)); }

Peer *peerFirst() { return ipTransport.connections; }

void peerTouchRemote(Peer *peer) {
    // Peers outside the chain are skipped, as is the one already at its end. Moving any other
    // takes the same time however long the chain is.
    if (!peer->udpRemote || ipTransport.lruLast == peer) return;
    lruUnlink(peer);
    lruAppend(peer);
}

// To be called once per peer, as a second call would link and count it twice. It may free other
// remotes, so pointers to them must not be kept across the call.
void ipRemoteAdd(Peer *peer) {
    peer->udpRemote = true;
    lruAppend(peer);
    ++ipTransport.udpRemoteCount;
    int cap = ipSettings.udpRemoteMax > 0 ? ipSettings.udpRemoteMax : 1;
    // peerFree lowers udpRemoteCount, which ends the loop. With a cap of 2 and A and B in the
    // chain, adding C makes 3, so A is freed and B and C stay. The new peer sits at the end and is
    // never the one dropped.
    while (ipTransport.udpRemoteCount > cap && ipTransport.lruFirst != peer) {
        Peer *oldest = ipTransport.lruFirst;
        DVLOG(2, "SOCKETLIST del idle UDP remote %s (%p): more than %d", oldest->key,
              static_cast<void *>(oldest), cap);
        peerFree(oldest);
    }
}

int startIp(int initTls) {
    ipReadSettings();
    // Without buffering, output appears at once even when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (initTls != 0) ssl_init();
    return 0;
}

int stopIp() {
    printSocketList(IP_SOCKET_LIST_LEVEL, IP_HERE);
    DVLOG(0, "SOCKET stop ip -> close all connections");
    while (ipTransport.connections != nullptr) {
        Peer *peer = ipTransport.connections;
        DVLOG(0, "SOCKET %s '%s' SOCKETLIST del (%p, %p)", peer->tag, peer->key,
              static_cast<void *>(peer), static_cast<void *>(peer->readEvent));
        peerFree(peer);
    }
    // Records whose key was listed by another one were never in the list.
    while (ipTransport.first != nullptr) peerFree(ipTransport.first);

    while (ipTransport.listenerContexts != nullptr) {
        ListenerContext *server = ipTransport.listenerContexts;
        // The head moves on before the record is freed, as next could not be read afterwards. The
        // loop over sslConnections does the same.
        ipTransport.listenerContexts = server->next;
        // As in peerFree, the events are released before the socket they may watch is closed.
        if (server->acceptEvent != nullptr) event_free(server->acceptEvent);
        if (server->resumeEvent != nullptr) event_free(server->resumeEvent);
        if (server->socket >= 0) close(server->socket);
        free(server);
    }
    while (ipTransport.sslConnections != nullptr) {
        SslListener *server = ipTransport.sslConnections;
        ipTransport.sslConnections = server->next;
        DVLOG(2, "SSL SSLCONNECTION del (%p)", static_cast<void *>(server));
        if (server->listener != nullptr) evconnlistener_free(server->listener);
        if (server->resumeEvent != nullptr) event_free(server->resumeEvent);
        free(server);
    }
    // The TLS context goes last, after the peers and listeners that may still use it.
    evssl_free_ssl_ctx();
    return 0;
}

}  // namespace dorvel
