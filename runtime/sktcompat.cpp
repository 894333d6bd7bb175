/*
 * Wraps TCP and UDP sockets in heap objects that carry the descriptor, both addresses and TLS
 * state. Listeners and TCP clients start in openAndBindFamily, which sets options and binds;
 * listeners then pass through scBindHelper and withLocalAddr, clients through connectSocket.
 * Functions that take no bound socket, such as scOpen, scUdpPeer and scAccept, make the descriptor
 * themselves. scFree is the shared way out: it closes, unlists and releases, and returns null so
 * that a failing step can end in one return. A registry under one mutex lets scShutdownAll close
 * the listed sockets from another thread.
 */
#include "runtime/sktcompat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/my_malloc.h"
#include "runtime/net.h"
#include "runtime/sktcompat_int.h"
#include "runtime/thread.h"

namespace tarvik {

using sc::isOpen;
using sc::quiet;

namespace {

// One registry entry; the registry lists every socket from scAlloc to scFree, newest first.
struct ScListEntry {
    // Not owned by the entry: scRemoveFromGlobalList frees the entry alone, and scFree frees the
    // socket afterwards.
    ScSocket *socket;
    ScListEntry *prev;
    ScListEntry *next;
};

// Read and changed only while registryMutex() is held.
ScListEntry *registryHead = nullptr;

// Made on first use; the language makes that first use safe from any thread.
TcMutex *registryMutex() {
    static TcMutex *m = [] {
        static TcMutex mutex;
        tcInitMutex(&mutex);
        return &mutex;
    }();
    return m;
}

socklen_t addrSize(const sockaddr *addr) { return static_cast<socklen_t>(netGetAddrSize(addr)); }

// Reads the bound address back, so that a port the system chose is known.
int readLocalAddr(ScSocket *s) {
    // In and out: the capacity goes in, the length of the address comes back, so it must be reset
    // before each call.
    socklen_t len = sizeof(s->localAddr);
    if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&s->localAddr), &len) != 0) return -1;
    s->localAddrLen = len;
    return 0;
}

void setRemoteAddr(ScSocket *s, const sockaddr *addr, socklen_t len) {
    // Cleared first because a re-aimed UDP socket may have held a longer address: a 16-byte IPv4
    // record over a 28-byte IPv6 one would leave 12 old bytes behind.
    memset(&s->remoteAddr, 0, sizeof(s->remoteAddr));
    if (len > sizeof(s->remoteAddr)) len = sizeof(s->remoteAddr);
    memcpy(&s->remoteAddr, addr, len);
    s->remoteAddrLen = static_cast<int32_t>(len);
}

int setOption(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof(value)) == 0) return 0;
    if (!quiet()) logLibCompatFmt("setsockopt failed, error=%d\n", errno);
    return -1;
}

int sockType(int type) { return type == SC_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM; }

// Opens and binds a socket of one family; `wildcard` stands in for a NULL address.
ScSocket *openAndBindFamily(const sockaddr *addr, int type, int family, const sockaddr *wildcard) {
    if (addr == nullptr) addr = wildcard;
    // A family mismatch ends here before any socket is made, which is how scOpenAndBind passes an
    // IPv4 address on from its IPv6 attempt to the IPv4 one.
    if (addr->sa_family != family) return nullptr;
    ScSocket *s = scAlloc();
    if (s == nullptr) return nullptr;
    s->type = type;
    // Close-on-exec is set at creation, so there is no moment in which another thread's fork and
    // exec could inherit the descriptor.
    s->fd = socket(family, sockType(type) | SOCK_CLOEXEC, 0);
    if (s->fd < 0) return scFree(s);
    // The options come before the bind because address reuse and the IPv6-only switch take effect
    // there. Switching IPv6-only off lets one wildcard IPv6 socket serve IPv4 peers too. Streams
    // also turn off send coalescing, while datagram sockets ask for a receive buffer of
    // SC_UDP_RCVBUF bytes.
    if (setOption(s->fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0 ||
        (family == AF_INET6 && setOption(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) < 0) ||
        (type == SC_TYPE_STREAM ? setOption(s->fd, IPPROTO_TCP, TCP_NODELAY, 1)
                                : setOption(s->fd, SOL_SOCKET, SO_RCVBUF, SC_UDP_RCVBUF)) < 0)
        return scFree(s);
    if (scBind(s, addr) < 0) return scFree(s);
    return s;
}

// The listen functions read the bound address back, so a port the system chose is known.
ScSocket *withLocalAddr(ScSocket *s) {
    // Until this runs, a listener asked for port 0 still has 0 in its record, copied there by
    // scBindHelper. A socket whose address cannot be read is freed, so callers get either a
    // complete listener or null.
    if (s != nullptr && readLocalAddr(s) < 0) return scFree(s);
    return s;
}

// Connects a freshly bound socket to addr (an IPv4 target of an IPv6 socket in its mapped
// form) and records addr as the remote address.
ScSocket *connectSocket(ScSocket *s, const sockaddr *addr, int ms) {
    // Takes over s: on failure it is freed here, and the null of a failed open passes straight
    // through, so callers can nest the two calls.
    if (s == nullptr) return nullptr;
    setRemoteAddr(s, addr, addrSize(addr));
    sockaddr_storage mapped;
    const sockaddr *target = addr;
    // The socket's real family is asked for rather than assumed, since scOpenAndBind may have
    // fallen back to IPv4. Only an IPv6 socket needs the mapped form; the recorded remote address
    // stays plain IPv4 in both cases.
    if (addr->sa_family == AF_INET) {
        sockaddr_storage own;
        socklen_t len = sizeof(own);
        if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&own), &len) == 0 && own.ss_family == AF_INET6)
            target = reinterpret_cast<const sockaddr *>(
                netIpv4ToIpv6(reinterpret_cast<const sockaddr_in *>(addr), &mapped));
    }
    int rc;
    // 0 means a plain blocking connect with the system's own time limit. Any other value takes the
    // polling way, where a negative one waits without limit.
    if (ms == 0) {
        do rc = connect(s->fd, target, addrSize(target));
        while (rc != 0 && errno == EINTR);
    } else {
        rc = nonblockingConnectWithSelect(s->fd, target, addrSize(target), ms);
    }
    // The local address is read again after connecting, because only then has the system replaced
    // the wildcard address with the one it sends from.
    if (rc != 0 || readLocalAddr(s) < 0) return scFree(s);
    return s;
}

ScSocket *connectByName(const char *function, const char *host, int port, int ms, bool ipv6) {
    if (host == nullptr) return nullptr;
    sockaddr_storage addr;
    // Resolution fixes the family: a host with only IPv4 addresses may fail the IPv6 lookup, and
    // scTcpConnectTimeout then tries scTcpConnect4.
    int rc = ipv6 ? netAddrResolve6(&addr, host, port) : netAddrResolve4(&addr, host, port);
    if (rc != 0) {
        logLibCompatFmt("%s: could not resolve host name %s (error %d: %s)\n", function, host, rc,
                        gai_strerror(EAI_NONAME));
        return nullptr;
    }
    const sockaddr *a = reinterpret_cast<const sockaddr *>(&addr);
    ScSocket *s = ipv6 ? scTcpConnect6Resolved(a, ms) : scTcpConnect4Resolved(a, ms);
    if (s == nullptr) return nullptr;
    // The object keeps its own copy of the name, which scFree releases. If the copy fails, the
    // connected socket is given up as well, so a returned socket has its peerHost set.
    s->peerHost = MY_STRDUP(host);
    if (s->peerHost == nullptr) return scFree(s);
    return s;
}

// Gives the port in host byte order. 0 also covers a record that was never filled, whose family is
// still 0; scGetLocalPort takes that as the sign to ask the system.
uint16_t portOf(const sockaddr_storage *a) {
    if (a->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
    if (a->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port);
    return 0;
}

// Finds the source address the system would use towards host, by way of a short-lived UDP socket.
// *out is written only by a successful getsockname, so a failed IPv6 try leaves it untouched for
// the IPv4 one. The port in it belongs to the temporary socket and means nothing once that is
// freed.
int guessLocalAddr(const char *host, int port, sockaddr_storage *out, bool ipv6) {
    if (out == nullptr || host == nullptr) return -1;
    sockaddr_storage to;
    if ((ipv6 ? netAddrResolve6(&to, host, port) : netAddrResolve4(&to, host, port)) != 0) return -1;
    ScSocket *s = scOpen(ipv6 ? AF_INET6 : AF_INET, SC_TYPE_DGRAM);
    if (s == nullptr) return -1;
    int rc = -1;
    socklen_t len = sizeof(*out);
    // A datagram connect sends nothing; it only makes the system pick route and source.
    if (connect(s->fd, reinterpret_cast<const sockaddr *>(&to), addrSize(reinterpret_cast<const sockaddr *>(&to))) == 0 &&
        getsockname(s->fd, reinterpret_cast<sockaddr *>(out), &len) == 0)
        rc = 0;
    scFree(s);
    return rc;
}

bool isOpenUdp(const ScSocket *s) { return isOpen(s) && s->type == SC_TYPE_DGRAM; }

}  // namespace

// ---- Objects and registry -----------------------------------------------------------------

ScSocket *scAlloc() {
    // The network layer has to be up before any socket exists; scRemoveFromGlobalList stops it
    // when the last listed socket goes.
    if (netStart() != 0) return nullptr;
    auto *s = static_cast<ScSocket *>(MY_CALLOC(1, sizeof(ScSocket)));
    if (s == nullptr) return nullptr;
    // The zeroed allocation would otherwise name descriptor 0, a real one, and freeing a socket
    // that was never opened could close it.
    s->fd = -1;
    scAddToGlobalList(s);
    return s;
}

ScSocket *scFree(ScSocket *s) {
    if (s == nullptr) return nullptr;
    scClose(s);
    sc::releaseTls(s);  // a socket closed by scShutdownAll still holds them
    // Unlisting must come before the memory is released. scShutdownAll holds the mutex for its
    // whole walk, so this call waits for it and the walk never meets a freed object.
    scRemoveFromGlobalList(s);
    MY_FREE(s->readAhead);
    MY_FREE(s->peerHost);
    MY_FREE(s->lastTlsError);
    MY_FREE(s);
    return nullptr;
}

void scDestroy(ScSocket *s) {
    // scFree closes as well, but by then the object is marked closed and its own scClose returns
    // at once.
    scClose(s);
    scFree(s);
}

void scClose(ScSocket *s) {
    if (!isOpen(s)) return;
    // The local copy keeps the number for shutdown and close after the object has given it up.
    int fd = s->fd;
    // Marked closed before the number is released, so the object never names a reused one.
    s->fd = -1;
    sc::releaseTls(s);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// Closes the descriptors of all listed sockets but frees nothing: the objects, their TLS state and
// their buffers stay with their owners, who still have to call scFree. Descriptors wrapped by
// scFromLocalFd are not in the list and stay open.
void scShutdownAll() {
    TcLock lock(registryMutex());
    for (ScListEntry *e = registryHead; e != nullptr; e = e->next) {
        ScSocket *s = e->socket;
        if (s->fd < 0) continue;
        int fd = s->fd;
        s->fd = -1;
        // The shutdown is what wakes a receive or wait blocked on another thread.
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

void scAddToGlobalList(ScSocket *s) {
    if (s == nullptr) return;
    // Allocated before the lock is taken, which keeps the locked part down to a few pointer
    // changes. The zeroed entry already has the null prev that a new head needs.
    auto *e = static_cast<ScListEntry *>(MY_CALLOC(1, sizeof(ScListEntry)));
    if (e == nullptr) return;  // the socket works unlisted
    e->socket = s;
    TcLock lock(registryMutex());
    e->next = registryHead;
    if (registryHead != nullptr) registryHead->prev = e;
    registryHead = e;
}

void scRemoveFromGlobalList(ScSocket *s) {
    if (s == nullptr) return;
    ScListEntry *found = nullptr;
    bool empty = false;
    {
        TcLock lock(registryMutex());
        for (ScListEntry *e = registryHead; e != nullptr; e = e->next) {
            if (e->socket != s) continue;
            if (e->prev != nullptr) e->prev->next = e->next;
            else registryHead = e->next;
            if (e->next != nullptr) e->next->prev = e->prev;
            found = e;
            break;
        }
        // Decided under the lock, acted on after it. The test on found matters: freeing a socket
        // that was never listed, such as a wrapped descriptor, must not stop the network layer
        // just because the list happens to be empty.
        empty = found != nullptr && registryHead == nullptr;
    }
    MY_FREE(found);
    if (empty) netStop();
}

// Gives an unbound socket with no options set; the system picks its address on the first connect
// or send.
ScSocket *scOpen(int family, int type) {
    ScSocket *s = scAlloc();
    if (s == nullptr) return nullptr;
    s->type = type;
    s->fd = socket(family, sockType(type) | SOCK_CLOEXEC, 0);
    if (s->fd < 0) return scFree(s);
    return s;
}

// Takes ownership of fd, since scFree will close it. The object skips scAlloc, so it neither
// starts the network layer nor joins the registry.
ScSocket *scFromLocalFd(int fd) {
    auto *s = static_cast<ScSocket *>(MY_CALLOC(1, sizeof(ScSocket)));
    if (s == nullptr) return nullptr;
    s->fd = fd;
    s->type = SC_TYPE_FD;
    return s;
}

// The descriptor still belongs to s and must not be closed by the caller; -1 stands for a null or
// closed socket.
int scGetSocket(const ScSocket *s) { return s == nullptr ? -1 : s->fd; }

int scGetSocketType(const ScSocket *s) { return s == nullptr ? -1 : s->type; }

// ---- Binding and listening ----------------------------------------------------------------

int scBind(ScSocket *s, const sockaddr *addr) {
    if (!isOpen(s) || addr == nullptr) return -1;
    if (bind(s->fd, addr, addrSize(addr)) == 0) return 0;
    if (!quiet()) logLibCompatFmt("bind failed with %d\n", errno);
    return -1;
}

ScSocket *scOpenAndBind4(const sockaddr *addr, int type) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    return openAndBindFamily(addr, type, AF_INET, reinterpret_cast<const sockaddr *>(&any));
}

ScSocket *scOpenAndBind6(const sockaddr *addr, int type) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    return openAndBindFamily(addr, type, AF_INET6, reinterpret_cast<const sockaddr *>(&any));
}

ScSocket *scOpenAndBind(const sockaddr *addr, int type) {
    // IPv6 goes first because with a null address its wildcard socket also takes IPv4. The IPv4
    // try serves IPv4 addresses and systems where an IPv6 socket cannot be opened.
    ScSocket *s = scOpenAndBind6(addr, type);
    return s != nullptr ? s : scOpenAndBind4(addr, type);
}

// The step that the listen functions hand to scCreateHelperResolved, which skips entries without
// an address; the copy into localAddr relies on that.
ScSocket *scBindHelper(const sockaddr *addr, int type) {
    ScSocket *s = scOpenAndBind(addr, type);
    if (s == nullptr) return nullptr;
    socklen_t len = addrSize(addr);
    memcpy(&s->localAddr, addr, len);
    s->localAddrLen = len;
    // A datagram socket can receive as soon as it is bound, so only streams listen.
    if (type == SC_TYPE_STREAM && listen(s->fd, SC_LISTEN_BACKLOG) != 0) {
        if (!quiet()) logLibCompatFmt("listen failed with %d\n", errno);
        return scFree(s);
    }
    return s;
}

ScSocket *scCreateHelperResolved(const addrinfo *list, int type, ScCreateStepFn step) {
    if (step == nullptr) return nullptr;
    // The whole list is walked once per family: an IPv6 entry in last place is still tried before
    // an IPv4 entry in first place. The first socket a step returns wins, so a failing step must
    // have cleaned up after itself.
    for (int family : {AF_INET6, AF_INET}) {
        for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != family || ai->ai_addr == nullptr) continue;
            ScSocket *s = step(ai->ai_addr, type);
            if (s != nullptr) return s;
        }
    }
    return nullptr;
}

ScSocket *scCreateHelper(const char *host, int port, int type, ScCreateStepFn step) {
    // Room for any 32-bit int: the longest, -2147483648, takes 11 characters and the terminator.
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = sockType(type);
    // The numeric flag rules out name lookups, so host must be a literal address and a host name
    // fails. With a null host the passive flag yields the wildcard addresses to listen on.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        logLibCompatFmt("%s: getaddrinfo: %s\n", "scCreateHelper", gai_strerror(rc));
        return nullptr;
    }
    ScSocket *s = scCreateHelperResolved(list, type, step);
    // The step has to copy what it needs from the list, as scBindHelper does with the address.
    freeaddrinfo(list);
    return s;
}

ScSocket *scTcpListen(const char *host, int port) {
    return withLocalAddr(scCreateHelper(host, port, SC_TYPE_STREAM, scBindHelper));
}

ScSocket *scUdpListen(const char *host, int port) {
    return withLocalAddr(scCreateHelper(host, port, SC_TYPE_DGRAM, scBindHelper));
}

ScSocket *scTcpListenResolved(const addrinfo *list) {
    return withLocalAddr(scCreateHelperResolved(list, SC_TYPE_STREAM, scBindHelper));
}

ScSocket *scUdpListenResolved(const addrinfo *list) {
    return withLocalAddr(scCreateHelperResolved(list, SC_TYPE_DGRAM, scBindHelper));
}

// ---- Connecting and accepting -------------------------------------------------------------

int nonblockingConnectWithSelect(int fd, const sockaddr *addr, socklen_t length, int ms) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int outcome = 0;
    if (connect(fd, addr, length) != 0) {
        outcome = errno;
        if (outcome == EINPROGRESS) {
            // poll, unlike select, takes any descriptor number.
            pollfd p{};
            p.fd = fd;
            p.events = POLLOUT;
            int rc;
            // Zero or less waits without limit, as poll does with -1. A signal only interrupts the
            // wait, so it is taken up again.
            do rc = poll(&p, 1, ms <= 0 ? -1 : ms);
            while (rc < 0 && errno == EINTR);
            // Writable means finished, not connected: a refused connection wakes poll too.
            // SO_ERROR tells them apart, so a refusal with error 111 is returned as -111. A wait
            // that runs out leaves poll at 0 and becomes ENOTCONN.
            if (rc == 1) {
                int error = 0;
                socklen_t len = sizeof(error);
                outcome = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 ? error : errno;
            } else {
                outcome = ENOTCONN;
            }
        }
    }
    // Puts back the flags found at the start, so later reads and writes block or not as they did
    // before.
    fcntl(fd, F_SETFL, flags);
    return outcome < 0 ? outcome : -outcome;
}

ScSocket *scTcpConnect4Resolved(const sockaddr *addr, int ms) {
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return nullptr;
    return connectSocket(scOpenAndBind4(nullptr, SC_TYPE_STREAM), addr, ms);
}

ScSocket *scTcpConnect6Resolved(const sockaddr *addr, int ms) {
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return nullptr;
    return connectSocket(scOpenAndBind(nullptr, SC_TYPE_STREAM), addr, ms);
}

ScSocket *scTcpConnectResolvedTimeout(const sockaddr *addr, int ms) {
    // Each family gets the full wait: with ms at 3000, a host that never answers can hold the
    // caller for about 6 seconds.
    ScSocket *s = scTcpConnect6Resolved(addr, ms);
    return s != nullptr ? s : scTcpConnect4Resolved(addr, ms);
}

ScSocket *scTcpConnectResolved(const sockaddr *addr) { return scTcpConnectResolvedTimeout(addr, 0); }

ScSocket *scTcpConnect4(const char *host, int port, int ms) {
    return connectByName("scTcpConnect4", host, port, ms, false);
}

ScSocket *scTcpConnect6(const char *host, int port, int ms) {
    return connectByName("scTcpConnect6", host, port, ms, true);
}

ScSocket *scTcpConnectTimeout(const char *host, int port, int ms) {
    ScSocket *s = scTcpConnect6(host, port, ms);
    return s != nullptr ? s : scTcpConnect4(host, port, ms);
}

ScSocket *scTcpConnect(const char *host, int port) { return scTcpConnectTimeout(host, port, 0); }

// Points a UDP socket at host and port, making a new object when s is null. It only records the
// remote address and does not connect, so the descriptor accepts datagrams from other senders too.
// On failure null is returned, but an existing s is untouched and still the caller's.
ScSocket *scUdpPeer(ScSocket *s, const char *host, int port) {
    if (s != nullptr && s->type != SC_TYPE_DGRAM) {
        if (!quiet())
            logLibCompatFmt("trying to scUdpPeer a non-UDP socket in %s line %d\n", __FILE_NAME__,
                            __LINE__);
        return s;
    }
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    int lastError = EAI_NONAME;
    for (int family : {AF_INET6, AF_INET}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *list = nullptr;
        int rc = host != nullptr ? getaddrinfo(host, service, &hints, &list) : EAI_NONAME;
        if (rc != 0) {
            lastError = rc;
            continue;
        }
        // The new descriptor is made before the old one is closed, so a failure here leaves a
        // re-aimed socket working. It is new each time because the family may differ from the
        // earlier one.
        int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = EAI_SYSTEM;
            if (!quiet())
                logLibCompatFmt("error %d on socket() call in %s line %d\n", errno, __FILE_NAME__,
                                __LINE__);
            freeaddrinfo(list);
            continue;
        }
        if (s == nullptr) {
            s = scAlloc();
            if (s == nullptr) {
                close(fd);
                freeaddrinfo(list);
                return nullptr;
            }
            s->type = SC_TYPE_DGRAM;
        }
        // A re-aimed socket must not leak the descriptor it had.
        scClose(s);
        s->fd = fd;
        // Only the first resolved address is used, since without a handshake there is no sign of
        // whether it answers.
        setRemoteAddr(s, list->ai_addr, list->ai_addrlen);
        freeaddrinfo(list);
        return s;
    }
    logLibCompatFmt("%s: could not resolve host name %s (error %d: %s)\n", "scUdpPeer",
                    host != nullptr ? host : "(null)", lastError, gai_strerror(lastError));
    return nullptr;
}

ScSocket *scAccept(ScSocket *listener) {
    if (!isOpen(listener) || listener->type == SC_TYPE_DGRAM) return nullptr;
    ScSocket *s = scAlloc();
    if (s == nullptr) return nullptr;
    // The listener's address is a stand-by in case the read after the accept fails. That read
    // normally replaces it, for example when the listener is bound to the wildcard and the
    // connection has one definite address.
    s->localAddr = listener->localAddr;
    s->localAddrLen = listener->localAddrLen;
    s->type = listener->type;
    socklen_t len = sizeof(s->remoteAddr);
    int fd;
    do fd = accept4(listener->fd, reinterpret_cast<sockaddr *>(&s->remoteAddr), &len, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return scFree(s);
    s->fd = fd;
    s->remoteAddrLen = static_cast<int32_t>(len);
    readLocalAddr(s);
    return s;
}

// ---- Queries and options ------------------------------------------------------------------

const sockaddr_storage *scGetLocalAddr(const ScSocket *s, socklen_t *len) {
    // The pointer leads into the object itself: it is valid until scFree and shows later changes
    // to the record.
    if (s == nullptr) return nullptr;
    if (len != nullptr) *len = s->localAddrLen;
    return &s->localAddr;
}

const sockaddr_storage *scGetRemoteAddr(const ScSocket *s, socklen_t *len) {
    if (s == nullptr) return nullptr;
    if (len != nullptr) *len = static_cast<socklen_t>(s->remoteAddrLen);
    return &s->remoteAddr;
}

int scGetLocalPort(ScSocket *s) {
    if (s == nullptr) return 0;
    // Refreshed with the record's whole capacity, so that a socket the system bound on its
    // first send (a UDP peer) or a wrapped descriptor reports its port too.
    if (portOf(&s->localAddr) == 0 && isOpen(s)) readLocalAddr(s);
    return portOf(&s->localAddr);
}

int scGetRemotePort(const ScSocket *s) { return s == nullptr ? 0 : portOf(&s->remoteAddr); }

int scGuessLocalAddr4(const char *host, int port, sockaddr_storage *out) {
    return guessLocalAddr(host, port, out, false);
}

int scGuessLocalAddr6(const char *host, int port, sockaddr_storage *out) {
    return guessLocalAddr(host, port, out, true);
}

int scGuessLocalAddr(const char *host, int port, sockaddr_storage *out) {
    if (scGuessLocalAddr6(host, port, out) == 0) return 0;
    return scGuessLocalAddr4(host, port, out);
}

// A value other than 0 allows sending to broadcast addresses, 0 forbids it again.
int scEnableBroadcast(ScSocket *s, int value) {
    if (!isOpenUdp(s)) return -1;
    return setsockopt(s->fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
}

int scJoinMulticastGroup(ScSocket *s, const char *group) {
    if (!isOpenUdp(s)) return -1;
    ip_mreq m{};
    // netInetPToN reports success as 0, unlike inet_pton, which returns 1. The group must be a
    // literal IPv4 address.
    if (netInetPToN(AF_INET, group, &m.imr_multiaddr) != 0) return -1;
    // The any address leaves the choice of interface to the system.
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(s->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
}

int scSetMulticastTtl(ScSocket *s, int ttl) {
    if (!isOpenUdp(s)) return -1;
    // The option is passed as one byte, so ttl belongs in 0 to 255: 256 would become 0, which
    // keeps datagrams on this host.
    const unsigned char value = static_cast<unsigned char>(ttl);
    return setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value));
}

}  // namespace tarvik
