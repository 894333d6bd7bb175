// Sending bus messages to IP peers: through the listed socket of the destination, or
// through a client opened for it on the way.

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <event2/bufferevent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "daemon/ip_int.h"
#include "daemon/ipsrv.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "ipsrv";
constexpr char kNoOpen[] = ":NOOPEN";

const char *orEmpty(const char *text) { return text != nullptr ? text : ""; }

void refuse(const char *from, const char *to, const char *info) {
    sendStatusMessage(IP_HERE, to, from, IP_STATUS_REFUSED, info, 0, 0);
}

// resolveUdpName turns a destination given by name into the first address of the tag's
// version, so that the socket list and the same-port server are searched by number.
bool resolveUdpName(IpDestination *d) {
    char port[16];
    snprintf(port, sizeof port, "%d", d->port);
    addrinfo hints{};
    hints.ai_family = d->tag[3] == '6' ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *results = nullptr;
    int rc = getaddrinfo(d->address, port, &hints, &results);
    if (rc != 0 || results == nullptr) {
        DVLOG(0, "host=%s port=%d getaddrinfo error:: [%s]", d->address, d->port,
              gai_strerror(rc));
        return false;
    }
    memcpy(&d->socketAddress, results->ai_addr, results->ai_addrlen);
    d->length = results->ai_addrlen;
    int resolvedPort = 0;
    convertAddress(results->ai_addr, d->address, sizeof d->address, &resolvedPort);
    freeaddrinfo(results);
    return true;
}

// tlsOptionsFromInfo reads "caFile", "certFile", "keyFile" and "verify" from a JSON
// object in info; anything absent keeps its default. The texts point into json.
void tlsOptionsFromInfo(const cJSON *json, SslClientOptions *options) {
    if (!cJSON_IsObject(json)) return;
    const char *names[3] = {"caFile", "certFile", "keyFile"};
    const char **slots[3] = {&options->caFile, &options->certFile, &options->keyFile};
    for (int i = 0; i < 3; ++i) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, names[i]);
        if (cJSON_IsString(item)) *slots[i] = item->valuestring;
    }
    const cJSON *verify = cJSON_GetObjectItemCaseSensitive(json, "verify");
    if (cJSON_IsFalse(verify) || (cJSON_IsNumber(verify) && verify->valuedouble == 0))
        options->verify = 0;
}

bool sameAddress(const addrinfo *result, const char *address) {
    char text[IP_ADDRESS_MAX + 1] = "";
    int port = 0;
    convertAddress(result->ai_addr, text, sizeof text, &port);
    return strcasecmp(text, address) == 0;
}

Peer *tryResult(const char *from, const IpDestination *d, const addrinfo *result,
                const char *data, const char *info, const char *serverName) {
    char description[256];
    DVLOG(2, "try to connect :: %s", addrinfoToString(result, description, sizeof description));
    char address[IP_ADDRESS_MAX + 1] = "";
    int port = 0;
    convertAddress(result->ai_addr, address, sizeof address, &port);
    Peer *peer = openAndSend(from, d->tag, address, d->port, result->ai_addr,
                             result->ai_addrlen, data, info, serverName);
    if (peer != nullptr) {
        ipCopyText(peer->owner, sizeof peer->owner, from);
        DVLOG(3, "connected :: %s", description);
    }
    return peer;
}

// The last UDP destination given by number and the listed socket it left through: a
// dialogue or an echo answers the same peer message after message, so the key is made
// and looked up once. Any change to the socket list makes it stale.
struct SendRouteCache {
    bool     valid;
    uint64_t listChanges;
    char     to[IP_DESTINATION_MAX + 1];
    char     key[IP_KEY_MAX + 1];        // the first search's
    char     secondKey[IP_KEY_MAX + 1];  // the same-port server's, "" when the first found it
    Peer    *peer;
    // Once a message has left this way (lines.kept), the rest of the course is known as well:
    // the destination as parsed, the socket the datagram left by and the lines logged on the
    // way, which a message that follows it logs again as they stand.
    int           socket;
    IpDestination parsed;
    LogRun        lines;
};
SendRouteCache lastRoute;

// Datagrams held back while a batch is open. A datagram that would not fit beside the
// ones waiting sends those first; one larger than the whole store leaves on its own.
constexpr unsigned kSendBatch = 32;
constexpr size_t   kSendBytes = 65536;

// A run of datagrams that go to one destination through one socket, all as long as the
// first but the last (which may be shorter, not empty), leaves as one buffer that the kernel
// cuts into those datagrams (UDP segmentation, Linux 4.18 on): the route, the headers and
// the delivery through the network stack are then made once for the run instead of once
// per datagram. A run ends where the kernel's limits would be passed: the most a datagram
// over IPv4 can carry in all, and its count of segments (64 on older kernels).
constexpr size_t   kSegmentedBytes = 65507;
constexpr unsigned kSegmentsMax = 64;
static_assert(kSendBatch <= kSegmentsMax, "a run never holds more segments than the kernel takes");

// Whether the kernel cuts a buffer into datagrams: a kernel that does not know the request
// would send the whole run as one datagram, so it is asked once before the first run.
enum class Segmentation { unknown, supported, absent };

struct UdpSendBatch {
    bool             open;
    Segmentation     segmentation;
    unsigned         count;
    size_t           used;                // bytes of store taken
    int              socket[kSendBatch];
    sockaddr_storage to[kSendBatch];
    iovec            iov[kSendBatch];
    mmsghdr          header[kSendBatch];
    char             store[kSendBytes];
};
UdpSendBatch udpSendBatch;

// sendRun sends count datagrams from one socket. A datagram the kernel refuses is
// dropped and the ones after it are still sent, as separate sendto calls would do.
void sendRun(int socket, mmsghdr *header, unsigned count) {
    unsigned done = 0;
    while (done < count) {
        int sent = sendmmsg(socket, header + done, count - done, 0);
        done += sent > 0 ? static_cast<unsigned>(sent) : 0;
        if (done < count) ++done;  // the refused one
    }
}

// probeSegmentation asks the kernel through socket whether it knows UDP segmentation.
Segmentation probeSegmentation(int socket) {
    int size = 0;
    socklen_t length = sizeof size;
    return getsockopt(socket, SOL_UDP, UDP_SEGMENT, &size, &length) == 0 ? Segmentation::supported
                                                                          : Segmentation::absent;
}

// segmentedEnd returns the end of the run that can leave segmented from first, first + 1
// when none can.
unsigned segmentedEnd(UdpSendBatch &b, unsigned first) {
    const size_t size = b.iov[first].iov_len;
    if (size == 0 || first + 1 >= b.count) return first + 1;
    const socklen_t toLength = b.header[first].msg_hdr.msg_namelen;
    size_t bytes = size;
    unsigned end = first + 1;
    for (bool shorter = false; !shorter && end < b.count && end - first < kSegmentsMax; ++end) {
        const size_t length = b.iov[end].iov_len;
        const char *previous = static_cast<const char *>(b.iov[end - 1].iov_base) + b.iov[end - 1].iov_len;
        if (b.socket[end] != b.socket[first] || length == 0 || length > size ||
            bytes + length > kSegmentedBytes || b.iov[end].iov_base != previous ||
            b.header[end].msg_hdr.msg_namelen != toLength || memcmp(&b.to[end], &b.to[first], toLength) != 0)
            break;
        bytes += length;
        shorter = length < size;  // it ends the run
    }
    if (end == first + 1) return end;
    if (b.segmentation == Segmentation::unknown) b.segmentation = probeSegmentation(b.socket[first]);
    return b.segmentation == Segmentation::supported ? end : first + 1;
}

// sendSegmented sends the run [first, end) as one buffer; false when the kernel refused it
// (nothing of it has left then).
bool sendSegmented(UdpSendBatch &b, unsigned first, unsigned end) {
    const msghdr &head = b.header[first].msg_hdr;
    size_t bytes = 0;
    for (unsigned k = first; k < end; ++k) bytes += b.iov[k].iov_len;
    iovec whole = {b.iov[first].iov_base, bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message = {};
    message.msg_name = head.msg_name;
    message.msg_namelen = head.msg_namelen;
    message.msg_iov = &whole;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *segment = CMSG_FIRSTHDR(&message);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = static_cast<uint16_t>(b.iov[first].iov_len);
    memcpy(CMSG_DATA(segment), &size, sizeof size);
    return sendmsg(b.socket[first], &message, 0) >= 0;
}

// sendApart sends [first, end) one datagram each, one sendmmsg per run of them by the same
// socket.
void sendApart(UdpSendBatch &b, unsigned first, unsigned end) {
    for (unsigned next; first < end; first = next) {
        for (next = first + 1; next < end && b.socket[next] == b.socket[first];) ++next;
        sendRun(b.socket[first], b.header + first, next - first);
    }
}

const SendRouteCache *cachedRoute(const char *to) {
    return lastRoute.valid && lastRoute.listChanges == ipTransport.listChanges &&
                   strcmp(to, lastRoute.to) == 0
               ? &lastRoute
               : nullptr;
}

void rememberRoute(const char *to, const char *key, const char *secondKey, Peer *peer) {
    lastRoute.valid = strlen(to) < sizeof lastRoute.to;
    if (!lastRoute.valid) return;
    lastRoute.listChanges = ipTransport.listChanges;
    ipCopyText(lastRoute.to, sizeof lastRoute.to, to);
    ipCopyText(lastRoute.key, sizeof lastRoute.key, key);
    ipCopyText(lastRoute.secondKey, sizeof lastRoute.secondKey, secondKey);
    lastRoute.peer = peer;
    lastRoute.lines.kept = false;
}

// keepCourse notes, for the route just taken from the cache, how the message left and
// what was logged since mark.
void keepCourse(const LogMark &mark, const IpDestination &d, const Peer *peer) {
    lastRoute.parsed = d;
    lastRoute.socket = peer->socket;
    logKeep(&lastRoute.lines, mark);
}

}  // namespace

void ipUdpBatchOpen() { udpSendBatch.open = true; }

void ipUdpBatchSend() {
    UdpSendBatch &b = udpSendBatch;
    // Datagrams before a run that can leave segmented leave apart; a run the kernel refuses
    // to cut leaves apart as well, each datagram then refused or sent on its own.
    unsigned apart = 0;
    for (unsigned k = 0; k < b.count;) {
        const unsigned end = segmentedEnd(b, k);
        if (end == k + 1) {
            ++k;
            continue;
        }
        sendApart(b, apart, k);
        if (!sendSegmented(b, k, end)) sendApart(b, k, end);
        apart = k = end;
    }
    sendApart(b, apart, b.count);
    b.count = 0;
    b.used = 0;
}

void ipUdpBatchClose() {
    ipUdpBatchSend();
    udpSendBatch.open = false;
}

void ipUdpSend(int socket, const void *data, size_t length, const sockaddr *to, socklen_t toLength) {
    UdpSendBatch &b = udpSendBatch;
    if (!b.open || length > kSendBytes || toLength > sizeof b.to[0]) {
        ipUdpBatchSend();
        sendto(socket, data, length, 0, to, toLength);
        return;
    }
    if (b.count == kSendBatch || b.used + length > kSendBytes) ipUdpBatchSend();
    const unsigned k = b.count++;
    memcpy(b.store + b.used, data, length);
    memcpy(&b.to[k], to, toLength);
    b.socket[k] = socket;
    b.iov[k] = {b.store + b.used, length};
    b.header[k] = {};
    b.header[k].msg_hdr.msg_name = &b.to[k];
    b.header[k].msg_hdr.msg_namelen = toLength;
    b.header[k].msg_hdr.msg_iov = &b.iov[k];
    b.header[k].msg_hdr.msg_iovlen = 1;
    b.used += length;
}

void sendIpMessage(const char *from, const char *to, const char *data, const char *info) {
    if (from == nullptr || to == nullptr || data == nullptr) return;
    info = orEmpty(info);
    DVLOG(4, "'%s'", data);
    if (strcmp(data, "DorvelExit") == 0) {
        if (debugLevel >= 1) printSocketList(1, IP_HERE);
        stop();
        return;
    }

    // The peer answered last, with the socket list as it was then: the course below would
    // parse, look up and log just what it did for the last message.
    if (const SendRouteCache *route = cachedRoute(to); route != nullptr &&
                                                       route->peer->socket == route->socket &&
                                                       logReplay(route->lines)) {
        peerTouchRemote(route->peer);
        ipUdpSend(route->socket, data, strlen(data),
                  reinterpret_cast<const sockaddr *>(&route->parsed.socketAddress), route->parsed.length);
        return;
    }

    const LogMark mark = logMark();
    IpDestination d;
    int rc = parseAddress(to, &d, IP_HERE);
    if (rc != IP_PARSE_OK) {
        // A key form with a bad version digit or port can't reach anything; an address of
        // neither form names nothing to refuse unless the sender asked to hear of it.
        if (d.tag[0] != '\0' || strncmp(info, kNoOpen, sizeof kNoOpen - 1) == 0) {
            DVLOG(2, "can't send to '%s' (%d): refused to %s", to, rc, from);
            refuse(from, to, info);
        } else {
            DVLOG(2, "can't send to '%s' (%d)", to, rc);
        }
        return;
    }

    bool udp = strncmp(d.tag, "UDP", 3) == 0;
    char key[IP_KEY_MAX + 1];
    Peer *peer = nullptr;
    bool routed = false;
    if (const SendRouteCache *route = udp ? cachedRoute(to) : nullptr; route != nullptr) {
        routed = true;
        DVLOG(2, "search for: '%s'", route->key);
        if (route->secondKey[0] != '\0') DVLOG(2, "second search for: '%s'", route->secondKey);
        peer = route->peer;
        ipCopyText(key, sizeof key, peer->key);
    }
    const bool byName = peer == nullptr && isIp(d.address) == 0;
    char serverName[IP_DESTINATION_MAX + 1];
    ipCopyText(serverName, sizeof serverName, byName ? d.address : "");
    if (udp && byName && !resolveUdpName(&d)) return;

    if (peer == nullptr) {
        ipMakeKey(key, sizeof key, d.tag, d.address, d.port);
        DVLOG(2, "search for: '%s'", key);
        peer = peerFind(key);
        char firstKey[IP_KEY_MAX + 1] = "";
        if (peer == nullptr && udp) {
            // A UDP message leaves through the daemon's server of the same port, if any.
            ipCopyText(firstKey, sizeof firstKey, key);
            ipMakeKey(key, sizeof key, d.tag, d.tag[3] == '6' ? "::" : "0.0.0.0", d.port);
            DVLOG(2, "second search for: '%s'", key);
            peer = peerFind(key);
        }
        if (peer != nullptr && udp && !byName)
            rememberRoute(to, firstKey[0] != '\0' ? firstKey : key, firstKey[0] != '\0' ? key : "", peer);
    }
    if (peer != nullptr) {
        DVLOG(3, "%s SOCKETLIST found", key);
        size_t length = strlen(data);
        if (peer->bev != nullptr) {
            DVLOG(2, "send via libevent");
            bufferevent_write(peer->bev, data, length);
            ipTouch(peer);
        } else {
            DVLOG(2, "%s send direct to: fd=%d '%s' '%s' '%s' %d %d '%s'", peer->key,
                  peer->socket, d.tag, d.identifier, d.address, d.port,
                  static_cast<int>(d.length), d.trailing);
            peerTouchRemote(peer);
            if (routed) keepCourse(mark, d, peer);
            ipUdpSend(peer->socket, data, length, reinterpret_cast<sockaddr *>(&d.socketAddress), d.length);
        }
        return;
    }
    if (strncmp(info, kNoOpen, sizeof kNoOpen - 1) == 0) {
        DVLOG(2, "can't connect to:: %s already closed and :NOOPEN set from %s to %s info %s", to,
              from, to, info);
        refuse(from, to, info);
        return;
    }

    printSocketList(IP_SOCKET_LIST_LEVEL, IP_HERE);
    char port[16];
    snprintf(port, sizeof port, "%d", d.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *results = nullptr;
    rc = getaddrinfo(d.address, port, &hints, &results);
    if (rc != 0) {
        if (d.address[0] != '\0')
            DVLOG(0, "host=%s port=%d getaddrinfo error:: [%s]", d.address, d.port,
                  gai_strerror(rc));
        return;
    }
    Peer *opened = nullptr;
    for (const addrinfo *r = results; r != nullptr && opened == nullptr; r = r->ai_next) {
        if (!sameAddress(r, d.address)) continue;
        char text[IP_ADDRESS_MAX + 3];
        DVLOG(2, "prefered address is :: %s", addressToString(r, text, sizeof text));
        opened = tryResult(from, &d, r, data, info, serverName);
    }
    for (const addrinfo *r = results; r != nullptr && opened == nullptr; r = r->ai_next) {
        char description[256];
        addrinfoToString(r, description, sizeof description);
        char version = d.tag[3];
        if (version == '4' && r->ai_family == AF_INET)
            DVLOG(2, "connect info :: prefer IPv4 %s", description);
        else if (version == '6' && r->ai_family == AF_INET6)
            DVLOG(2, "connect info :: prefer IPv6 %s", description);
        else if (version == '0')
            DVLOG(2, "connect info :: prefer nothing %s", description);
        else
            continue;
        opened = tryResult(from, &d, r, data, info, serverName);
    }
    freeaddrinfo(results);
    if (opened == nullptr) {
        DVLOG(2, "can't connect to:: %s send refused message from %s to %s info %s", to, from, to,
              info);
        refuse(from, to, info);
    }
}

Peer *openAndSend(const char *owner, const char *tag, const char *address, int port,
                  const sockaddr *socketAddress, socklen_t length, const char *data,
                  const char *info, const char *serverName) {
    DVLOG(4, "%s %s:%d", tag, address, port);
    char version = strlen(tag) >= 4 ? tag[3] : '\0';
    size_t dataLength = strlen(data);
    Peer *peer = nullptr;
    if (strncmp(tag, "UDP", 3) == 0) {
        peer = version == '4'   ? addUdpClient4(owner, address, port, info)
               : version == '6' ? addUdpClient6(owner, address, port, info)
                                : nullptr;
        if (peer != nullptr) {
            DVLOG(3, "%s found", tag);
            ipUdpSend(peer->socket, data, dataLength, socketAddress, length);
        }
        return peer;
    }
    if (strncmp(tag, "TCP", 3) == 0) {
        peer = version == '4'   ? addTcpClient4(owner, address, port, info)
               : version == '6' ? addTcpClient6(owner, address, port, info)
                                : nullptr;
    } else if (strncmp(tag, "SSL", 3) == 0) {
        SslClientOptions options = {nullptr, nullptr, nullptr, serverName, 1};
        cJSON *json = info != nullptr && info[0] != '\0' ? cJSON_Parse(info) : nullptr;
        tlsOptionsFromInfo(json, &options);
        peer = version == '4'   ? addSslClient4(owner, address, port, info, &options)
               : version == '6' ? addSslClient6(owner, address, port, info, &options)
                                : nullptr;
        cJSON_Delete(json);
    } else {
        DVLOG(3, "%s not found", tag);
        return nullptr;
    }
    if (peer != nullptr) {
        DVLOG(3, "%s found", tag);
        bufferevent_write(peer->bev, data, dataLength);
        ipTouch(peer);
    }
    return peer;
}

void handleDorvelMessage(const char *text) {
    cJSON *json = text != nullptr ? cJSON_Parse(text) : nullptr;
    if (json == nullptr) return;
    if (debugLevel > 0) {
        char *printed = cJSON_Print(json);
        DVLOG(0, "handleDorvelMessage  -------------------------------");
        DVLOG(0, "%s", printed != nullptr ? printed : "");
        DVLOG(0, "-----------------------------------");
        free(printed);
    }
    auto member = [json](const char *name) -> char * {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
        return cJSON_IsString(item) ? item->valuestring : nullptr;
    };
    const cJSON *split = cJSON_GetObjectItemCaseSensitive(json, "splitDataLines");
    int splitDataLines = cJSON_IsNumber(split) ? split->valueint : 0;
    callMessageHandler(member("from"), member("to"), member("data"), splitDataLines,
                       member("info"), nullptr);
    cJSON_Delete(json);
}

}  // namespace dorvel
