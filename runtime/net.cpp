/*
 * Fills, prints, compares and resolves IPv4 and IPv6 socket-address records. Most functions that
 * fill a record end in setV4 or setV6, which clear it, set the family, turn the host-order port
 * into network order and copy the address bytes as they come. Functions that read a record check
 * its family first and then view it through v4 or v6. Comparison across families turns the IPv4
 * side into its IPv6 form, and the resolvers differ only in the family they hand to one shared
 * lookup.
 */
#include "runtime/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/log.h"

namespace tarvik {
namespace {

// Set by netStart on platforms whose socket layer needs it; never on Linux.
bool netStarted = false;

// clearSize: how much of the record is cleared first (all of it unless a caller's record may be
// only as large as the family's own).
void setV4(sockaddr_storage *out, const void *address, int port, size_t clearSize = sizeof(sockaddr_storage)) {
    // Clearing comes before the copy, so address must not point into out. It also zeroes the
    // padding, so no stale bytes stay in the record.
    memset(out, 0, clearSize);
    auto *in = reinterpret_cast<sockaddr_in *>(out);
    in->sin_family = AF_INET;
    // The cast keeps the low 16 bits of port: 65537 would be stored as 1.
    in->sin_port = htons(static_cast<uint16_t>(port));
    // The four bytes must already be in network order; memcpy also accepts an unaligned source.
    memcpy(&in->sin_addr, address, sizeof(in->sin_addr));
}

void setV6(sockaddr_storage *out, const void *address, int port, size_t clearSize = sizeof(sockaddr_storage)) {
    // This also zeroes the flow label and scope id, which no caller passes in.
    memset(out, 0, clearSize);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    memcpy(&in6->sin6_addr, address, sizeof(in6->sin6_addr));
}

// Plain views without a check: the caller must have tested sa_family, or have picked the family
// itself.
const sockaddr_in *v4(const sockaddr *a) { return reinterpret_cast<const sockaddr_in *>(a); }
const sockaddr_in6 *v6(const sockaddr *a) { return reinterpret_cast<const sockaddr_in6 *>(a); }

}  // namespace

int netStart() { return 0; }

void netStop() { netStarted = false; }

int netInetPToN(int family, const char *text, void *out) {
    if (text == nullptr || out == nullptr) return -1;
    // inet_pton returns 0 for malformed text and -1 for an unsupported family; both become -1
    // here.
    return inet_pton(family, text, out) == 1 ? 0 : -1;
}

const char *netInetNToP(int family, const void *address, char *buffer, size_t size) {
    if (address == nullptr || buffer == nullptr) return nullptr;
    return inet_ntop(family, address, buffer, static_cast<socklen_t>(size));
}

// Each form is parsed into a local first, so out changes only after a success. Only the family's
// own size is cleared, so a caller may pass a bare 16-byte sockaddr_in when the text is known to
// be IPv4, but needs 28 bytes for IPv6.
int netSockAddrFromString(const char *text, sockaddr_storage *out, int port) {
    if (text == nullptr || out == nullptr) return -1;
    in6_addr a6;
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        setV6(out, &a6, port, sizeof(sockaddr_in6));
        return 0;
    }
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        setV4(out, &a4, port, sizeof(sockaddr_in));
        return 0;
    }
    return -1;
}

char *netPrintSockAddr(char *buffer, size_t size, const sockaddr *address) {
    if (buffer == nullptr || address == nullptr) return nullptr;
    const void *bytes;
    if (address->sa_family == AF_INET) bytes = &v4(address)->sin_addr;
    else if (address->sa_family == AF_INET6) bytes = &v6(address)->sin6_addr;
    else return nullptr;
    // inet_ntop fails when the buffer is too small; 46 bytes (INET6_ADDRSTRLEN) hold either
    // family.
    if (inet_ntop(address->sa_family, bytes, buffer, static_cast<socklen_t>(size)) == nullptr) return nullptr;
    return buffer;
}

int netParseIpAddr(sockaddr_storage *out, const char *text, int port) {
    if (out == nullptr || text == nullptr) return -1;
    addrinfo hints{};
    // Keeps getaddrinfo from asking a name server: a host name fails at once instead of blocking.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo *list = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &list) != 0 || list == nullptr) return -1;
    int rc = 0;
    // Only the address bytes are taken from the first result, which is how a zone index gets lost;
    // the port comes from the argument, as no service was given.
    if (list->ai_family == AF_INET) setV4(out, &v4(list->ai_addr)->sin_addr, port);
    else if (list->ai_family == AF_INET6) setV6(out, &v6(list->ai_addr)->sin6_addr, port);
    else rc = -1;
    freeaddrinfo(list);
    return rc;
}

sockaddr_storage *netIpv4ToIpv6(const sockaddr_in *in, sockaddr_storage *out) {
    if (in == nullptr || out == nullptr) return out;
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    memcpy(mapped + 12, &in->sin_addr, 4);
    // The port goes through host order because setV6 swaps it again. Everything needed from in has
    // been read before out is cleared, so both may share the same storage.
    setV6(out, mapped, ntohs(in->sin_port));
    return out;
}

int netInitAddrLoopback(sockaddr_storage *out, int ipv6, int port) {
    if (ipv6 != 0) setV6(out, &in6addr_loopback, port);
    else {
        // The INADDR_ constants are in host order and need htonl, while in6addr_loopback is
        // already a byte array in network order.
        in_addr a = {htonl(INADDR_LOOPBACK)};
        setV4(out, &a, port);
    }
    return 0;
}

int netInitAddrAny(sockaddr_storage *out, int ipv6, int port) {
    if (ipv6 != 0) setV6(out, &in6addr_any, port);
    else {
        in_addr a = {htonl(INADDR_ANY)};
        setV4(out, &a, port);
    }
    return 0;
}

int netInitAddrBroadcast(sockaddr_storage *out, int ipv6, int port) {
    if (ipv6 != 0) setV6(out, &in6addr_any, port);
    else {
        in_addr a = {htonl(INADDR_BROADCAST)};
        setV4(out, &a, port);
    }
    return 0;
}

// Only the pointer for the chosen family must be set; the other may be NULL. A missing one fails
// before out is touched.
int netAddrSet(sockaddr_storage *out, int ipv6, const void *ip4, const void *ip6, int port) {
    if (out == nullptr) return -1;
    if (ipv6 != 0) {
        if (ip6 == nullptr) return -1;
        setV6(out, ip6, port);
    } else {
        if (ip4 == nullptr) return -1;
        setV4(out, ip4, port);
    }
    return 0;
}

int netPortSet(sockaddr *address, int port) {
    if (address == nullptr) return 0;
    auto p = htons(static_cast<uint16_t>(port));
    if (address->sa_family == AF_INET) reinterpret_cast<sockaddr_in *>(address)->sin_port = p;
    else if (address->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = p;
    return 0;
}

int netGetAddrSize(const sockaddr *address) {
    if (address != nullptr && address->sa_family == AF_INET6) return static_cast<int>(sizeof(sockaddr_in6));
    if (address != nullptr && address->sa_family == AF_INET) return static_cast<int>(sizeof(sockaddr_in));
    // A NULL address also gets the full storage size.
    return static_cast<int>(sizeof(sockaddr_storage));
}

int netGetMaskFromPrefixLength(int prefixLength, sockaddr_storage *out) {
    if (out == nullptr) return -1;
    uint32_t mask = 0;
    if (prefixLength >= 32) mask = 0xFFFFFFFFu;
    else if (prefixLength > 0) mask = ~(0xFFFFFFFFu >> prefixLength);
    in_addr a = {htonl(mask)};
    setV4(out, &a, 0);
    return 0;
}

// NULL on either side gives -1, even when both are NULL. Two records of the same unsupported
// family also give -1, so they never count as equal.
int netCmpHost(const sockaddr *a, const sockaddr *b) {
    if (a == nullptr || b == nullptr) return -1;
    if (a->sa_family == b->sa_family) {
        if (a->sa_family == AF_INET) {
            uint32_t x = ntohl(v4(a)->sin_addr.s_addr), y = ntohl(v4(b)->sin_addr.s_addr);
            return static_cast<int32_t>(x - y);
        }
        if (a->sa_family == AF_INET6) return memcmp(&v6(a)->sin6_addr, &v6(b)->sin6_addr, sizeof(in6_addr));
        if (libCompatLogContext.level >= 2) logLibCompatFmt("%s: unsupported address family %d\n", "netCmpHost", a->sa_family);
        return -1;
    }
    // With differing families, the IPv4 side is mapped and the comparison restarts. It recurses at
    // most once, since no IPv4 record is left after that. Against a family other than IPv6 it ends
    // at the family difference below.
    sockaddr_storage mapped;
    if (a->sa_family == AF_INET)
        return netCmpHost(reinterpret_cast<const sockaddr *>(netIpv4ToIpv6(v4(a), &mapped)), b);
    if (b->sa_family == AF_INET)
        return netCmpHost(a, reinterpret_cast<const sockaddr *>(netIpv4ToIpv6(v4(b), &mapped)));
    return a->sa_family - b->sa_family;
}

int netCmpPort(const sockaddr *a, const sockaddr *b) {
    if (a == nullptr || b == nullptr) return -1;
    if (a->sa_family != b->sa_family) return a->sa_family - b->sa_family;
    // Both ports widen to int, so the difference cannot overflow.
    if (a->sa_family == AF_INET) return ntohs(v4(a)->sin_port) - ntohs(v4(b)->sin_port);
    if (a->sa_family == AF_INET6) return ntohs(v6(a)->sin6_port) - ntohs(v6(b)->sin6_port);
    if (libCompatLogContext.level >= 2) logLibCompatFmt("%s: unsupported address family %d\n", "netCmpPort", a->sa_family);
    return -1;
}

int netCmpAddr(const sockaddr *a, const sockaddr *b) {
    int rc = netCmpHost(a, b);
    return rc != 0 ? rc : netCmpPort(a, b);
}

int netAddrResolveByAiFamily(sockaddr_storage *out, const char *host, int port, int family) {
    if (out == nullptr) return -1;
    // Cleared before the other checks, so every later failure leaves a zeroed record.
    memset(out, 0, sizeof(*out));
    if (host == nullptr) return -1;
    char service[16];
    // For a port below 1 service stays unset and is not passed on; the results then carry port 0.
    if (port >= 1) snprintf(service, sizeof(service), "%d", port);
    addrinfo hints{};
    hints.ai_family = family == -1 ? AF_UNSPEC : family;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, port >= 1 ? service : nullptr, &hints, &list) != 0) return -1;
    int rc = -1;
    // The resolver's order decides: the first entry of a wanted family wins, so with -1 it may be
    // either one. Any family other than AF_INET, AF_INET6 or -1 matches nothing and gives -1.
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        bool wantV6 = family == -1 || family == AF_INET6;
        bool wantV4 = family == -1 || family == AF_INET;
        if (ai->ai_family == AF_INET6 && wantV6) {
            // The port was set by getaddrinfo from service, in network order, hence ntohs before
            // setV6 swaps it back.
            setV6(out, &v6(ai->ai_addr)->sin6_addr, ntohs(v6(ai->ai_addr)->sin6_port));
            rc = 0;
            break;
        }
        if (ai->ai_family == AF_INET && wantV4) {
            setV4(out, &v4(ai->ai_addr)->sin_addr, ntohs(v4(ai->ai_addr)->sin_port));
            rc = 0;
            break;
        }
    }
    freeaddrinfo(list);
    return rc;
}

int netAddrResolve4(sockaddr_storage *out, const char *host, int port) {
    return netAddrResolveByAiFamily(out, host, port, AF_INET);
}

int netAddrResolve6(sockaddr_storage *out, const char *host, int port) {
    return netAddrResolveByAiFamily(out, host, port, AF_INET6);
}

int netAddrResolve(sockaddr_storage *out, const char *host, int port) {
    return netAddrResolveByAiFamily(out, host, port, -1);
}

int netGetLocalAddrForDestAddr(const sockaddr *destination, sockaddr_storage *out) {
    if (destination == nullptr || out == nullptr) return -1;
    if (destination->sa_family != AF_INET && destination->sa_family != AF_INET6) return -1;
    // destination is still read after this, so it must not point into out.
    memset(out, 0, sizeof(*out));
    int fd = socket(destination->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // On success out also carries the local port the kernel gave this temporary socket, which
    // means nothing once it is closed.
    socklen_t length = sizeof(*out);
    int rc = -1;
    // A datagram connect sends nothing; it only makes the kernel pick the route and source.
    if (connect(fd, destination, static_cast<socklen_t>(netGetAddrSize(destination))) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(out), &length) == 0)
        rc = 0;
    close(fd);
    return rc;
}

int netIsAddr(const char *text) {
    // Sixteen bytes hold either family's result, which is thrown away; NULL text is rejected
    // inside netInetPToN.
    uint8_t bytes[16];
    if (netInetPToN(AF_INET6, text, bytes) == 0 || netInetPToN(AF_INET, text, bytes) == 0) return 1;
    return -1;
}

int netIsLoopback(const sockaddr *address) {
    if (address == nullptr) return -1;
    if (address->sa_family == AF_INET) return v4(address)->sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 1 : 0;
    if (address->sa_family == AF_INET6)
        return memcmp(&v6(address)->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0 ? 1 : 0;
    return -1;
}

int netIsAny(const sockaddr *address) {
    if (address == nullptr) return -1;
    if (address->sa_family == AF_INET) return v4(address)->sin_addr.s_addr == htonl(INADDR_ANY) ? 1 : 0;
    if (address->sa_family == AF_INET6)
        return memcmp(&v6(address)->sin6_addr, &in6addr_any, sizeof(in6_addr)) == 0 ? 1 : 0;
    return -1;
}

}  // namespace tarvik
