#pragma once
// Network helpers around the platform's socket-address records: numeric text to address and
// back, comparison, and name resolution.
//
// Ports in arguments and results are in host order, inside the records in network order.
// Functions that fill a storage record clear it first; those that fail leave it as the comment
// says. Nothing here locks or keeps state; any thread may call.

#include <netinet/in.h>
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>

namespace tarvik {

// --- Start hooks ---

// 0: the platform's socket layer needs no start-up. Callers treat anything else as failure.
int netStart();
void netStop();

// --- Address records ---

// 0 when text is a numeric address of family (AF_INET or AF_INET6) written into out (4 or 16
// bytes), else -1.
int netInetPToN(int family, const char *text, void *out);
// buffer holding the numeric text of the address bytes, or NULL.
const char *netInetNToP(int family, const void *address, char *buffer, size_t size);
// A numeric IPv6 text (no brackets, zone or port), else a dotted-quad IPv4 text, with port: 0, or
// -1 with out untouched. Host names are never resolved here.
int netSockAddrFromString(const char *text, sockaddr_storage *out, int port);
// buffer holding the numeric address without port, or NULL for a NULL buffer or address, another
// family, or a buffer too small.
char *netPrintSockAddr(char *buffer, size_t size, const sockaddr *address);
// Any numeric form the resolver takes (a zone index is dropped): 0, or -1 with out untouched.
int netParseIpAddr(sockaddr_storage *out, const char *text, int port);
// out holding ::ffff:a.b.c.d with the port of in; returns out.
sockaddr_storage *netIpv4ToIpv6(const sockaddr_in *in, sockaddr_storage *out);
// 0; 127.0.0.1 or ::1 / 0.0.0.0 or :: / 255.255.255.255 or :: (IPv6 has no broadcast).
int netInitAddrLoopback(sockaddr_storage *out, int ipv6, int port);
int netInitAddrAny(sockaddr_storage *out, int ipv6, int port);
int netInitAddrBroadcast(sockaddr_storage *out, int ipv6, int port);
// 0; the IPv6 address (16 bytes) when ipv6 is non-zero, else the IPv4 one (4 bytes), with port.
int netAddrSet(sockaddr_storage *out, int ipv6, const void *ip4, const void *ip6, int port);
// 0; sets the port of an IPv4 or IPv6 address, leaves any other record unchanged.
int netPortSet(sockaddr *address, int port);
// 28 for IPv6, 16 for IPv4, 128 for anything else.
int netGetAddrSize(const sockaddr *address);
// 0; out an IPv4 address holding the mask of prefixLength top bits (all for lengths above 32,
// none for 0 or less).
int netGetMaskFromPrefixLength(int prefixLength, sockaddr_storage *out);

// --- Comparison: 0 when equal; IPv4 equals its IPv4-mapped IPv6 form ---

int netCmpHost(const sockaddr *a, const sockaddr *b);
int netCmpPort(const sockaddr *a, const sockaddr *b);
// netCmpHost, or netCmpPort when the hosts are equal.
int netCmpAddr(const sockaddr *a, const sockaddr *b);

// --- Resolution ---

// The first address of host (a name or numeric text) of family (AF_INET, AF_INET6, or -1 for
// either) with port: 0, or -1 when nothing of that family is found (out then stays cleared).
int netAddrResolveByAiFamily(sockaddr_storage *out, const char *host, int port, int family);
int netAddrResolve4(sockaddr_storage *out, const char *host, int port);
int netAddrResolve6(sockaddr_storage *out, const char *host, int port);
int netAddrResolve(sockaddr_storage *out, const char *host, int port);
// 0 with the local address the system would use towards destination, or -1.
int netGetLocalAddrForDestAddr(const sockaddr *destination, sockaddr_storage *out);
// 1 when text is a numeric IPv6 or IPv4 address, else -1.
int netIsAddr(const char *text);
// 1 for exactly 127.0.0.1 or ::1, 0 for other IPv4 and IPv6 addresses, -1 for other families.
int netIsLoopback(const sockaddr *address);
// 1 for 0.0.0.0 or ::, 0 for other IPv4 and IPv6 addresses, -1 for other families.
int netIsAny(const sockaddr *address);

}  // namespace tarvik
