#pragma once
// Network helpers around the platform's socket-address records: numeric text to address and
// back, comparison, name resolution, interface listing, an interface's IPv4 configuration, IPv4
// arithmetic, and setting an IPv4 address with its routes on an interface.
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
[[nodiscard]] int netInetPToN(int family, const char *text, void *out);
// buffer holding the numeric text of the address bytes, or NULL.
const char *netInetNToP(int family, const void *address, char *buffer, size_t size);
// A numeric IPv6 text (no brackets, zone or port), else a dotted-quad IPv4 text, with port: 0, or
// -1 with out untouched. Host names are never resolved here.
[[nodiscard]] int netSockAddrFromString(const char *text, sockaddr_storage *out, int port);
// buffer holding the numeric address without port, or NULL for a NULL buffer or address, another
// family, or a buffer too small.
char *netPrintSockAddr(char *buffer, size_t size, const sockaddr *address);
// Any numeric form the resolver takes (a zone index is dropped): 0, or -1 with out untouched.
[[nodiscard]] int netParseIpAddr(sockaddr_storage *out, const char *text, int port);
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
[[nodiscard]] int netAddrResolveByAiFamily(sockaddr_storage *out, const char *host, int port, int family);
[[nodiscard]] int netAddrResolve4(sockaddr_storage *out, const char *host, int port);
[[nodiscard]] int netAddrResolve6(sockaddr_storage *out, const char *host, int port);
[[nodiscard]] int netAddrResolve(sockaddr_storage *out, const char *host, int port);
// 0 with the local address the system would use towards destination, or -1.
[[nodiscard]] int netGetLocalAddrForDestAddr(const sockaddr *destination, sockaddr_storage *out);
// 1 when text is a numeric IPv6 or IPv4 address, else -1.
int netIsAddr(const char *text);
// 1 for exactly 127.0.0.1 or ::1, 0 for other IPv4 and IPv6 addresses, -1 for other families.
int netIsLoopback(const sockaddr *address);
// 1 for 0.0.0.0 or ::, 0 for other IPv4 and IPv6 addresses, -1 for other families.
int netIsAny(const sockaddr *address);

// --- Interfaces and IPv4 configuration ---
//
// IPv4 addresses passed as plain values are uint32_t in network byte order. Interface names hold
// at most 15 characters (the platform's limit); a longer name is no interface and fails, rather
// than being cut to the name of another one. System errors are reported with perror.

// One address of one interface, as the platform lists them.
struct NetIfAddr {
    NetIfAddr *next;               // NULL at the end
    char name[128];                // cut to 127 characters
    uint32_t flags;                // as the platform reports them (IFF_UP, ...)
    sockaddr_storage address;
    sockaddr_storage netmask;      // IPv4 entries only, else cleared
    sockaddr_storage broadcast;    // or the peer of a point-to-point link; IPv4 entries only
};

// 0 with *head the list (possibly empty) in the platform's order, or -1 with *head NULL. The
// elements come from the tracking allocator; the caller releases them with netFreeIfAddrs.
[[nodiscard]] int netGetIfAddrs(NetIfAddr **head);
// Releases every element of the list; NULL does nothing.
void netFreeIfAddrs(NetIfAddr *head);
// 0 with name (256 bytes) holding the first interface that is up and has address (IPv4 equals
// its mapped IPv6 form), or -1.
[[nodiscard]] int netGetItrfFromAddr(const sockaddr *address, char *name);

// The interface's IPv4 address / netmask / broadcast address, or 0 on failure.
uint32_t netGetIp4(const char *name);
uint32_t netGetMask4(const char *name);
uint32_t netGetBroadcast4(const char *name);
// 0 with the 6-byte hardware address in mac, or -1.
[[nodiscard]] int netGetMac(const char *name, uint8_t *mac);
// The resolver's server number index (from 0), re-read from its configuration: 2 (AF_INET) or
// 10 (AF_INET6) with out holding it, or -1 with out cleared to an AF_INET record when there is
// no server at that index.
[[nodiscard]] int netGetDns4(int index, sockaddr_storage *out);
// The gateway of the IPv4 default route through the interface in the main routing table (the
// last one when there are several), or 0.
uint32_t netGetGateway4(const char *name);

struct NetItrfIp4Config {
    uint32_t address;
    uint32_t netmask;
    uint32_t gateway;
    sockaddr_storage dns1;
    sockaddr_storage dns2;
};
// 0; fills address, mask, the first two DNS servers and the gateway, each 0 (a DNS server an
// AF_INET record of 0.0.0.0) when it cannot be read.
int netGetIp4OfItrf(const char *name, NetItrfIp4Config *config);
// Sets the address and mask on the interface, brings it up, replaces its subnet route and, with
// a gateway (0 for none), its default route. 0; -22 when the gateway lies outside the address's
// subnet (then nothing is changed); or the positive errno of the failing step.
[[nodiscard]] int netSetIp4OnItrf(const char *name, uint32_t address, uint32_t mask, uint32_t gateway);

// --- IPv4 arithmetic, all values in network byte order ---

uint32_t networkaddr(uint32_t address, uint32_t mask);
uint32_t netGetBroadcastAddr(uint32_t address, uint32_t mask);
// 1 when address is 255.255.255.255 or the broadcast address of network/mask, else 0.
int netIsBroadcastAddr(uint32_t address, uint32_t network, uint32_t mask);
// 1 when a and b lie in the same subnet of mask, else 0.
int netIsInOurIp4Mask(uint32_t a, uint32_t b, uint32_t mask);
// The partner of address in pairs that differ in the last bit but one: .1 and .2, .5 and .6,
// .0 gives .1 and .3 gives .2.
uint32_t netGetNearbyAddr(uint32_t address);
// The interface's own address when destination lies in its subnet, else the partner
// (netGetNearbyAddr) of destination.
uint32_t netGetValidSourceIp4Addr(const char *name, uint32_t destination);
// macOut becomes macIn (6 bytes each), or the interface's own MAC when macIn is the broadcast
// address ff:ff:ff:ff:ff:ff.
void netGetValidSourceMacAddresses(const char *name, const uint8_t *macIn, uint8_t *macOut);

}  // namespace tarvik
