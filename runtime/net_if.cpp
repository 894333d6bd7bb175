// Interface listing, an interface's IPv4 configuration, IPv4 arithmetic, and setting an IPv4
// address with its routes. The interface requests go through ioctl on a throw-away IPv4 socket,
// the routing table is read through a netlink dump.
#include "runtime/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netpacket/packet.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

constexpr size_t NET_ROUTE_BUFFER = 8192;

// Owns a descriptor for the length of one function.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// How much of an address record the platform handed out is ours to read.
size_t addrRecordSize(const sockaddr *a) {
    switch (a->sa_family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    case AF_PACKET: return sizeof(sockaddr_ll);
    default: return sizeof(sockaddr);
    }
}

// Fills the request's name. The kernel would silently take the first 15 characters of a longer
// name, which may be another interface: such a name is refused as no device instead.
bool setIfName(ifreq *request, const char *name) {
    memset(request, 0, sizeof(*request));
    if (name == nullptr || strlen(name) >= sizeof(request->ifr_name)) {
        errno = ENODEV;
        return false;
    }
    memcpy(request->ifr_name, name, strlen(name));
    return true;
}

// One SIOCGIF... request for name on a fresh IPv4 socket; the answer is left in *request.
bool ifRequest(const char *name, unsigned long code, const char *failText, ifreq *request) {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        perror("socket() ");
        return false;
    }
    if (!setIfName(request, name) || ioctl(s.fd, code, request) < 0) {
        perror(failText);
        return false;
    }
    return true;
}

uint32_t ifRequestIp4(const char *name, unsigned long code, const char *failText) {
    ifreq request;
    if (!ifRequest(name, code, failText, &request)) return 0;
    // All of ifr_addr, ifr_netmask and ifr_broadaddr share the union's first bytes.
    sockaddr_in in;
    memcpy(&in, &request.ifr_addr, sizeof(in));
    return in.sin_addr.s_addr;
}

// Receives the dump's datagrams one after the other into buffer. Returns the bytes kept, or -1.
// MSG_TRUNC makes recv report a datagram's full size, so one that does not fit in what is left
// of the buffer is seen and refused rather than kept cut short.
ssize_t readRouteDump(int fd, uint8_t *buffer, size_t size, uint32_t sequence, uint32_t portId) {
    size_t used = 0;
    for (;;) {
        if (used == size) {
            errno = EMSGSIZE;
            perror("Error in received packet");
            return -1;
        }
        ssize_t n = recv(fd, buffer + used, size - used, MSG_TRUNC);
        if (n < 0) {
            perror("SOCK READ: ");
            return -1;
        }
        if (static_cast<size_t>(n) > size - used) {
            errno = EMSGSIZE;
            perror("Error in received packet");
            return -1;
        }
        nlmsghdr header;
        if (static_cast<size_t>(n) >= sizeof(header)) memcpy(&header, buffer + used, sizeof(header));
        if (static_cast<size_t>(n) < sizeof(header) || header.nlmsg_len < sizeof(header) ||
            header.nlmsg_len > static_cast<size_t>(n) || header.nlmsg_type == NLMSG_ERROR) {
            perror("Error in received packet");
            return -1;
        }
        if (header.nlmsg_type == NLMSG_DONE) break;
        used += static_cast<size_t>(n);
        if ((header.nlmsg_flags & NLM_F_MULTI) == 0) break;
        if (header.nlmsg_seq == sequence && header.nlmsg_pid == portId) break;
    }
    return static_cast<ssize_t>(used);
}

struct RouteInfo {
    uint32_t destination;
    uint32_t source;
    uint32_t gateway;
    bool hasGateway;
    char ifName[IF_NAMESIZE];
};

// Reads a 4-byte address attribute; a shorter one leaves value as it was.
void attrIp4(const rtattr *attr, uint32_t *value) {
    if (RTA_PAYLOAD(attr) >= sizeof(*value)) memcpy(value, RTA_DATA(attr), sizeof(*value));
}

// false for anything but an IPv4 route of the main table.
bool parseRoute(const nlmsghdr *message, RouteInfo *route) {
    if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(message));
    if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN) return false;
    memset(route, 0, sizeof(*route));
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (const rtattr *attr = RTM_RTA(rt); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        switch (attr->rta_type) {
        case RTA_DST: attrIp4(attr, &route->destination); break;
        case RTA_OIF:
            if (RTA_PAYLOAD(attr) >= sizeof(int)) {
                int index;
                memcpy(&index, RTA_DATA(attr), sizeof(index));
                if (if_indextoname(static_cast<unsigned>(index), route->ifName) == nullptr) route->ifName[0] = '\0';
            }
            break;
        case RTA_GATEWAY:
            if (RTA_PAYLOAD(attr) >= sizeof(route->gateway)) {
                attrIp4(attr, &route->gateway);
                route->hasGateway = true;
            }
            break;
        case RTA_PREFSRC: attrIp4(attr, &route->source); break;
        default: break;
        }
    }
    return true;
}

// An IPv4 route request through the old routing ioctls, which take the device by name.
void setRouteAddr(sockaddr *out, uint32_t address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    memcpy(out, &in, sizeof(in));
}

// Deletes, then adds the route; only the addition's failure counts. 0 or the errno.
int replaceRoute(int fd, char *device, uint32_t destination, uint32_t mask, uint32_t gateway, unsigned short flags) {
    rtentry route{};
    setRouteAddr(&route.rt_dst, destination);
    setRouteAddr(&route.rt_genmask, mask);
    setRouteAddr(&route.rt_gateway, gateway);
    route.rt_flags = flags;
    route.rt_dev = device;
    if (ioctl(fd, SIOCDELRT, &route) < 0) perror("ioctl SIOCDELRT (can be ignored)");
    if (ioctl(fd, SIOCADDRT, &route) < 0) {
        int e = errno;
        perror("ioctl SIOCADDRT");
        return e;
    }
    return 0;
}

}  // namespace

int netGetIfAddrs(NetIfAddr **head) {
    if (head == nullptr) return -1;
    *head = nullptr;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    NetIfAddr **tail = head;
    for (const ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr || ifa->ifa_addr == nullptr) continue;
        auto *e = static_cast<NetIfAddr *>(MY_CALLOC(1, sizeof(NetIfAddr)));
        if (e == nullptr) {
            netFreeIfAddrs(*head);
            *head = nullptr;
            freeifaddrs(list);
            return -1;
        }
        strncpy4(e->name, sizeof(e->name), ifa->ifa_name, 0);
        e->flags = ifa->ifa_flags;
        memcpy(&e->address, ifa->ifa_addr, addrRecordSize(ifa->ifa_addr));
        if (ifa->ifa_addr->sa_family == AF_INET) {
            if (ifa->ifa_netmask != nullptr) memcpy(&e->netmask, ifa->ifa_netmask, sizeof(sockaddr_in));
            if (ifa->ifa_broadaddr != nullptr) memcpy(&e->broadcast, ifa->ifa_broadaddr, sizeof(sockaddr_in));
        }
        *tail = e;
        tail = &e->next;
    }
    freeifaddrs(list);
    return 0;
}

void netFreeIfAddrs(NetIfAddr *head) {
    while (head != nullptr) {
        NetIfAddr *next = head->next;
        MY_FREE(head);
        head = next;
    }
}

int netGetItrfFromAddr(const sockaddr *address, char *name) {
    if (address == nullptr || name == nullptr) return -1;
    NetIfAddr *list = nullptr;
    if (netGetIfAddrs(&list) != 0) return -1;
    int rc = -1;
    for (const NetIfAddr *e = list; e != nullptr; e = e->next) {
        if ((e->flags & IFF_UP) != 0 && netCmpHost(reinterpret_cast<const sockaddr *>(&e->address), address) == 0) {
            strncpy4(name, 256, e->name, 0);
            rc = 0;
            break;
        }
    }
    netFreeIfAddrs(list);
    return rc;
}

uint32_t netGetIp4(const char *name) { return ifRequestIp4(name, SIOCGIFADDR, "ioctl(SIOCGIFADDR) "); }

uint32_t netGetMask4(const char *name) { return ifRequestIp4(name, SIOCGIFNETMASK, "ioctl(SIOCGIFNETMASK) "); }

uint32_t netGetBroadcast4(const char *name) { return ifRequestIp4(name, SIOCGIFBRDADDR, "ioctl(SIOCGIFBRDADDR) "); }

int netGetMac(const char *name, uint8_t *mac) {
    if (mac == nullptr) return -1;
    ifreq request;
    if (!ifRequest(name, SIOCGIFHWADDR, "ioctl(SIOCGIFHWADDR) ", &request)) return -1;
    memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return 0;
}

int netGetDns4(int index, sockaddr_storage *out) {
    if (out == nullptr) return -1;
    res_init();
    if (index < 0 || index >= _res.nscount || index >= MAXNS) {
        memset(out, 0, sizeof(*out));
        out->ss_family = AF_INET;
        return -1;
    }
    // The resolver keeps an IPv6 server apart and marks its IPv4 slot with family 0.
    if (_res.nsaddr_list[index].sin_family == AF_INET) {
        memset(out, 0, sizeof(*out));
        memcpy(out, &_res.nsaddr_list[index], sizeof(sockaddr_in));
        return AF_INET;
    }
    const sockaddr_in6 *v6 = _res._u._ext.nsaddrs[index];
    if (v6 != nullptr && v6->sin6_family == AF_INET6) {
        memset(out, 0, sizeof(*out));
        memcpy(out, v6, sizeof(sockaddr_in6));
        return AF_INET6;
    }
    memset(out, 0, sizeof(*out));
    out->ss_family = AF_INET;
    return -1;
}

uint32_t netGetGateway4(const char *name) {
    Fd s(socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd < 0) perror("Socket Creation: ");

    static_assert(NLMSG_LENGTH(sizeof(rtmsg)) == 28);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 0;
    request.header.nlmsg_pid = static_cast<uint32_t>(getpid());
    if (s.fd < 0 || send(s.fd, &request, request.header.nlmsg_len, 0) < 0) {
        logConsolePrintf("Write To Socket Failed...\n");
        return 0;
    }

    // nlmsghdr wants 4-byte alignment for the walk below.
    alignas(nlmsghdr) uint8_t buffer[NET_ROUTE_BUFFER] = {};
    // The request went out as sequence 0, so the sequence test never cuts the dump short; the
    // done message or a single-part reply ends it.
    ssize_t got = readRouteDump(s.fd, buffer, sizeof(buffer), 1, static_cast<uint32_t>(getpid()));
    if (got < 0) {
        logConsolePrintf("Read From Socket Failed...\n");
        return 0;
    }

    uint32_t gateway = 0;
    // NLMSG_OK and NLMSG_NEXT in unsigned arithmetic: the macros compare the u32 length with an int.
    size_t left = static_cast<size_t>(got);
    const uint8_t *at = buffer;
    while (left >= sizeof(nlmsghdr)) {
        const auto *m = reinterpret_cast<const nlmsghdr *>(at);
        if (m->nlmsg_len < sizeof(nlmsghdr) || m->nlmsg_len > left) break;
        RouteInfo route;
        if (parseRoute(m, &route) && name != nullptr && route.destination == 0 && route.hasGateway &&
            strcmp(route.ifName, name) == 0)
            gateway = route.gateway;
        const size_t step = NLMSG_ALIGN(m->nlmsg_len);
        if (step >= left) break;
        left -= step;
        at += step;
    }
    return gateway;
}

int netGetIp4OfItrf(const char *name, NetItrfIp4Config *config) {
    if (config == nullptr) return -1;
    config->address = netGetIp4(name);
    config->netmask = netGetMask4(name);
    // A server that cannot be read leaves its record cleared to 0.0.0.0, which is what the
    // configuration then reports.
    (void)netGetDns4(0, &config->dns1);
    (void)netGetDns4(1, &config->dns2);
    config->gateway = netGetGateway4(name);
    return 0;
}

int netSetIp4OnItrf(const char *name, uint32_t address, uint32_t mask, uint32_t gateway) {
    if (gateway != 0 && networkaddr(address, mask) != networkaddr(gateway, mask)) return -22;
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        int e = errno;
        perror("socket() ");
        return e;
    }
    ifreq request;
    if (!setIfName(&request, name)) {
        int e = errno;
        perror("ioctl SIOCSIFADDR");
        return e;
    }
    // The route ioctls want a writable device name.
    char device[IFNAMSIZ];
    memcpy(device, request.ifr_name, sizeof(device));

    setRouteAddr(&request.ifr_addr, address);
    if (ioctl(s.fd, SIOCSIFADDR, &request) < 0) {
        int e = errno;
        perror("ioctl SIOCSIFADDR");
        return e;
    }
    setRouteAddr(&request.ifr_netmask, mask);
    if (ioctl(s.fd, SIOCSIFNETMASK, &request) < 0) {
        int e = errno;
        perror("ioctl SIOCIFNETMASK");
        return e;
    }
    if (ioctl(s.fd, SIOCGIFFLAGS, &request) < 0) {
        int e = errno;
        perror("ioctl SIOCGIFFLAGS");
        return e;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s.fd, SIOCSIFFLAGS, &request) < 0) {
        int e = errno;
        perror("ioctl SIOCSIFFLAGS");
        return e;
    }

    int rc = replaceRoute(s.fd, device, networkaddr(address, mask), mask, 0, RTF_UP);
    if (rc == 0 && gateway != 0) rc = replaceRoute(s.fd, device, 0, 0, gateway, RTF_UP | RTF_GATEWAY);
    return rc;
}

uint32_t networkaddr(uint32_t address, uint32_t mask) { return address & mask; }

uint32_t netGetBroadcastAddr(uint32_t address, uint32_t mask) { return address | ~mask; }

int netIsBroadcastAddr(uint32_t address, uint32_t network, uint32_t mask) {
    return address == INADDR_BROADCAST || address == (network | ~mask) ? 1 : 0;
}

int netIsInOurIp4Mask(uint32_t a, uint32_t b, uint32_t mask) { return ((a ^ b) & mask) == 0 ? 1 : 0; }

uint32_t netGetNearbyAddr(uint32_t address) {
    uint32_t host = ntohl(address);
    return htonl((host & 2) != 0 ? host - 1 : host + 1);
}

uint32_t netGetValidSourceIp4Addr(const char *name, uint32_t destination) {
    uint32_t own = netGetIp4(name);
    if (netIsInOurIp4Mask(own, destination, netGetMask4(name)) == 1) return own;
    return netGetNearbyAddr(destination);
}

void netGetValidSourceMacAddresses(const char *name, const uint8_t *macIn, uint8_t *macOut) {
    if (macIn == nullptr || macOut == nullptr) return;
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    memmove(macOut, macIn, 6);
    // An interface without a readable hardware address keeps the broadcast address.
    if (memcmp(macIn, broadcast, 6) == 0) (void)netGetMac(name, macOut);
}

}  // namespace tarvik
