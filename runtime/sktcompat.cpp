#include "runtime/sktcompat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/my_malloc.h"
#include "runtime/thread.h"

namespace tarvik {

namespace {

// One registry entry; the registry lists every socket from scAlloc to scFree, newest first.
struct ScListEntry {
    ScSocket *socket;
    ScListEntry *prev;
    ScListEntry *next;
};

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

bool quiet() { return libCompatLogContext.level < 2; }

socklen_t addrSize(const sockaddr *addr) {
    if (addr->sa_family == AF_INET6) return sizeof(sockaddr_in6);
    if (addr->sa_family == AF_INET) return sizeof(sockaddr_in);
    return sizeof(sockaddr_storage);
}

bool isOpen(const ScSocket *s) { return s != nullptr && s->fd >= 0; }

// Reads the bound address back, so that a port the system chose is known.
int readLocalAddr(ScSocket *s) {
    socklen_t len = sizeof(s->localAddr);
    if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&s->localAddr), &len) != 0) return -1;
    s->localAddrLen = len;
    return 0;
}

int setOption(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof(value)) == 0) return 0;
    if (!quiet()) logLibCompatFmt("setsockopt failed, error=%d\n", errno);
    return -1;
}

// Opens and binds a socket of one family; `wildcard` stands in for a NULL address.
ScSocket *openAndBindFamily(const sockaddr *addr, int type, int family, const sockaddr *wildcard) {
    if (addr == nullptr) addr = wildcard;
    if (addr->sa_family != family) return nullptr;
    ScSocket *s = scAlloc();
    if (s == nullptr) return nullptr;
    s->type = type;
    s->fd = socket(family, type == SC_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s->fd < 0) return scFree(s);
    if (setOption(s->fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0 ||
        (family == AF_INET6 && setOption(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) < 0) ||
        (type == SC_TYPE_STREAM ? setOption(s->fd, IPPROTO_TCP, TCP_NODELAY, 1)
                                : setOption(s->fd, SOL_SOCKET, SO_RCVBUF, SC_UDP_RCVBUF)) < 0)
        return scFree(s);
    if (scBind(s, addr) < 0) return scFree(s);
    return s;
}

}  // namespace

ScSocket *scAlloc() {
    auto *s = static_cast<ScSocket *>(MY_CALLOC(1, sizeof(ScSocket)));
    if (s == nullptr) return nullptr;
    s->fd = -1;
    scAddToGlobalList(s);
    return s;
}

ScSocket *scFree(ScSocket *s) {
    if (s == nullptr) return nullptr;
    scClose(s);
    scRemoveFromGlobalList(s);
    MY_FREE(s->readAhead);
    MY_FREE(s->peerHost);
    MY_FREE(s->lastTlsError);
    MY_FREE(s);
    return nullptr;
}

void scDestroy(ScSocket *s) {
    scClose(s);
    scFree(s);
}

void scClose(ScSocket *s) {
    if (!isOpen(s)) return;
    int fd = s->fd;
    // Marked closed before the number is released, so the object never names a reused one.
    s->fd = -1;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

void scAddToGlobalList(ScSocket *s) {
    if (s == nullptr) return;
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
    }
    MY_FREE(found);
}

int scGetSocket(const ScSocket *s) { return s == nullptr ? -1 : s->fd; }

int scGetSocketType(const ScSocket *s) { return s == nullptr ? -1 : s->type; }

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
    ScSocket *s = scOpenAndBind6(addr, type);
    return s != nullptr ? s : scOpenAndBind4(addr, type);
}

ScSocket *scBindHelper(const sockaddr *addr, int type) {
    ScSocket *s = scOpenAndBind(addr, type);
    if (s == nullptr) return nullptr;
    socklen_t len = addrSize(addr);
    memcpy(&s->localAddr, addr, len);
    s->localAddrLen = len;
    if (type == SC_TYPE_STREAM && listen(s->fd, SC_LISTEN_BACKLOG) != 0) {
        if (!quiet()) logLibCompatFmt("listen failed with %d\n", errno);
        return scFree(s);
    }
    return s;
}

ScSocket *scCreateHelperResolved(const addrinfo *list, int type, ScCreateStepFn step) {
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
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type == SC_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        logLibCompatFmt("%s: getaddrinfo: %s\n", "scCreateHelper", gai_strerror(rc));
        return nullptr;
    }
    ScSocket *s = scCreateHelperResolved(list, type, step);
    freeaddrinfo(list);
    return s;
}

ScSocket *scUdpListen(const char *host, int port) {
    ScSocket *s = scCreateHelper(host, port, SC_TYPE_DGRAM, scBindHelper);
    if (s != nullptr && readLocalAddr(s) < 0) return scFree(s);
    return s;
}

ScSocket *scUdpListenResolved(const addrinfo *list) {
    ScSocket *s = scCreateHelperResolved(list, SC_TYPE_DGRAM, scBindHelper);
    if (s != nullptr && readLocalAddr(s) < 0) return scFree(s);
    return s;
}

ScSocket *scUdpPeer(ScSocket *s, const char *host, int port) {
    if (s != nullptr && s->type != SC_TYPE_DGRAM) {
        if (!quiet())
            logLibCompatFmt("trying to scUdpPeer a non-UDP socket in %s line %d\n", __FILE_NAME__,
                            __LINE__);
        return s;
    }
    if (s == nullptr) {
        s = scAlloc();
        if (s == nullptr) return nullptr;
        s->type = SC_TYPE_DGRAM;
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
        int fd = socket(family, SOCK_DGRAM, 0);
        if (fd < 0) {
            lastError = EAI_SYSTEM;
            if (!quiet())
                logLibCompatFmt("error %d on socket() call in %s line %d\n", errno, __FILE_NAME__,
                                __LINE__);
            freeaddrinfo(list);
            continue;
        }
        // A re-aimed socket must not leak the descriptor it had.
        scClose(s);
        s->fd = fd;
        memset(&s->remoteAddr, 0, sizeof(s->remoteAddr));
        memcpy(&s->remoteAddr, list->ai_addr, list->ai_addrlen);
        s->remoteAddrLen = static_cast<int32_t>(list->ai_addrlen);
        freeaddrinfo(list);
        return s;
    }
    scFree(s);
    logLibCompatFmt("%s: could not resolve host name %s (error %d: %s)\n", "scUdpPeer",
                    host != nullptr ? host : "(null)", lastError, gai_strerror(lastError));
    return nullptr;
}

int scWait(ScSocket *s, int ms, int alsoWritable) {
    if (!isOpen(s)) return -1;
    if (ms < 0) return -2;
    // poll rather than select: a descriptor of 1024 or more would overrun a fixed fd_set.
    pollfd p{};
    p.fd = s->fd;
    p.events = POLLIN | POLLPRI | (alsoWritable ? POLLOUT : 0);
    int rc = poll(&p, 1, ms == 0 ? -1 : ms);
    if (rc < 0) return errno == EINTR ? 0 : -2;
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) return -2;
    if (p.revents & POLLPRI) return -3;
    // An error or hang-up makes a socket readable: the read reports it.
    bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    bool writable = (p.revents & POLLOUT) != 0;
    if (readable) return writable ? 3 : 1;
    return writable ? 2 : 0;
}

int scWaitRead(ScSocket *s, int ms) {
    if (!isOpen(s)) return -1;
    if (s->type == SC_TYPE_STREAM && s->readAhead != nullptr &&
        s->readAhead->pos < s->readAhead->fill)
        return 1;
    return scWait(s, ms, 0);
}

int scWrite(ScSocket *s, const void *data, int32_t length) {
    if (!isOpen(s) || length < 0 || (data == nullptr && length > 0)) return -1;
    const auto *p = static_cast<const char *>(data);
    if (s->type == SC_TYPE_STREAM) {
        int32_t sent = 0;
        while (sent < length) {
            ssize_t n = send(s->fd, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
            if (n == 0) return sent;
            if (n < 0) return writeErrorExit(s, static_cast<int>(n), "send failed");
            sent += static_cast<int32_t>(n);
        }
        return sent;
    }
    ssize_t n = sendto(s->fd, p, static_cast<size_t>(length), 0,
                       reinterpret_cast<const sockaddr *>(&s->remoteAddr),
                       static_cast<socklen_t>(s->remoteAddrLen));
    if (n < 0) return writeErrorExit(s, static_cast<int>(n), "sendto failed");
    if (n < length) return writeErrorExit(s, static_cast<int>(n), "sendto send partial packet");
    return static_cast<int>(n);
}

int writeErrorExit(ScSocket *s, int result, const char *text) {
    int error = errno;
    // The reverse lookup can block, so it runs only when the line is written.
    if (quiet()) return result;
    char host[1024] = "";
    char service[128] = "";
    if (s != nullptr && s->remoteAddrLen > 0)
        getnameinfo(reinterpret_cast<const sockaddr *>(&s->remoteAddr),
                    static_cast<socklen_t>(s->remoteAddrLen), host, sizeof(host), service,
                    sizeof(service), 0);
    logLibCompatFmt("%s, returned %d (errno=%d) while sending to %s/%s\n", text, result, error,
                    host, service);
    return result;
}

int scRead(ScSocket *s, void *buffer, int32_t size) {
    if (!isOpen(s) || buffer == nullptr || size < 0) return -1;
    ScReadAhead *ra = s->readAhead;
    if (s->type == SC_TYPE_STREAM && ra != nullptr && ra->pos < ra->fill) {
        int32_t n = ra->fill - ra->pos;
        if (n > size) n = size;
        memcpy(buffer, ra->data + ra->pos, static_cast<size_t>(n));
        ra->pos += n;
        return n;
    }
    return static_cast<int>(recv(s->fd, buffer, static_cast<size_t>(size), MSG_NOSIGNAL));
}

}  // namespace tarvik
