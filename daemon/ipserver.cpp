// The IP transport's sockets: UDP, TCP and TLS servers and clients, the accepting of
// connections, and the cache of TLS contexts.

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "daemon/ip_int.h"
#include "daemon/ipsrv.h"

namespace dorvel {

namespace {

// Opens the daemon's UDP, TCP and TLS endpoints on the libevent base, where their callbacks then
// do the work. A UDP server or a client becomes a Peer record passed to registerPeer; a TCP or TLS
// server becomes a listener in a list of ipTransport, and its accept callback makes a Peer for a
// connection it takes. TCP and TLS records carry a bufferevent, while UDP records have a plain
// read event, the difference sendIpMessage goes by when it picks the way out. TLS servers and
// clients take their contexts from a cache in ipTransport that owns them, so it has to outlive the
// listeners. When accepting fails, a server stops listening for a while and its resume timer
// starts it again.
constexpr char kLogSource[] = "ipsrv";

// Anonymous suites are never offered: they authenticate nobody.
constexpr char kCipherList[] = "ALL:!aNULL:!ADH:!MD5:!RC4:!3DES:!DES";

// With CLOSE_ON_FREE a bufferevent owns its descriptor (and its SSL object), so once one has been
// made, freeing it is what closes the connection. DEFER_CALLBACKS runs the callbacks from the
// event loop instead of inside the bufferevent call that caused them, so a record isn't re-entered
// while a function here is still setting it up.
constexpr int kBevOptions = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS;

// Null and "" both select the fallback, so a caller can leave a file unset either way.
const char *orDefault(const char *name, const char *fallback) {
    return name != nullptr && name[0] != '\0' ? name : fallback;
}

// Checked before the casts to uint16_t, which would wrap: 65536 would become port 0. Port 0 itself
// passes; bind takes it as a request for a free port.
bool portValid(int port) { return port >= 0 && port <= 65535; }

// wildcardAddress fills the bound address of a server.
socklen_t wildcardAddress(int family, int port, sockaddr_storage *address) {
    *address = sockaddr_storage{};
    // The returned length is that of the family's own structure, not of sockaddr_storage, and goes
    // to bind together with the address. addUdpServer calls this a second time to note the same
    // address in its record.
    if (family == AF_INET6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(address);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_any;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof(sockaddr_in6);
    }
    auto *sin = reinterpret_cast<sockaddr_in *>(address);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
}

// numericAddress parses a numeric address of family (brackets allowed) into address
// and its canonical text. Returns the length of the socket address, or 0.
socklen_t numericAddress(int family, const char *text, int port, sockaddr_storage *address,
                         char *canonical, size_t size) {
    // A valid address of the other family gives 0 as well, since canonicalAddress has to return
    // exactly the family asked for. The port is not checked here: callers run portValid first.
    // canonical has passed that parse when inet_pton reads it below, which is why its result isn't
    // tested.
    if (text == nullptr || canonicalAddress(text, canonical, size) != family) return 0;
    *address = sockaddr_storage{};
    if (family == AF_INET6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(address);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, canonical, &sin6->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto *sin = reinterpret_cast<sockaddr_in *>(address);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, canonical, &sin->sin_addr);
    return sizeof(sockaddr_in);
}

// openSocket makes a non-blocking socket with SO_REUSEADDR (IPv6: IPV6_V6ONLY), or -1.
int openSocket(int family, int type) {
    // Both flags are set in the call that makes the socket, so there is no moment in which a child
    // process could inherit the descriptor or a call on it could block.
    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printError(IP_HERE, "socket");
        return -1;
    }
    int on = 1;
    // IPV6_V6ONLY keeps an IPv6 wildcard socket from taking IPv4 traffic too, so the IPv4 and the
    // IPv6 server of one port can exist side by side. It has to be set before bind, hence here and
    // not in openBoundSocket.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)) {
        printError(IP_HERE, "setsockopt");
        close(fd);
        return -1;
    }
    return fd;
}

// openBoundSocket adds bind (and listen for streams) to openSocket; -1 on failure.
int openBoundSocket(int family, int type, int port) {
    int fd = openSocket(family, type);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    socklen_t length = wildcardAddress(family, port, &address);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        // The error is printed before close, which may change errno. Every failing branch closes
        // the descriptor, so -1 means there is nothing left for the caller to release.
        printError(IP_HERE, "bind");
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM && listen(fd, ipSettings.listenBacklog) != 0) {
        printError(IP_HERE, "listen");
        close(fd);
        return -1;
    }
    return fd;
}

// streamPeerStart gives a new TCP or TLS record its bufferevent settings.
void streamPeerStart(Peer *peer) {
    // The low mark of 0 calls tcpReadCb for whatever arrives. At the high mark libevent stops
    // reading the socket until the input buffer has been drained, so a fast sender is held back by
    // TCP instead of filling the daemon's memory.
    bufferevent_setwatermark(peer->bev, EV_READ, 0, IP_READ_HIGH_WATER);
    // The callbacks are set before reading is enabled, so no data or event can come in without a
    // handler. There is no write callback; output just drains from the buffer.
    bufferevent_setcb(peer->bev, tcpReadCb, nullptr, buffereventcb, peer);
    bufferevent_enable(peer->bev, EV_READ | EV_WRITE);
    ipStartTimeouts(peer);
}

// ---- accepting while descriptors run out ----
//
// accept fails with EMFILE or ENFILE while the process or the system has no descriptor
// left; the connection stays queued and the listening socket stays readable. Reading on
// would spin the loop, so the server stops accepting for IP_ACCEPT_PAUSE_MS and tries
// again; the established connections and the UDP servers are served meanwhile, and the
// queued connections are taken as soon as descriptors come back.

bool shortOfDescriptors(int error) {
    // ENOBUFS and ENOMEM are treated like missing descriptors: the kernel is short of memory,
    // which may pass, so a pause and another attempt is the answer to them too.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// acceptFailed logs a failed accept (one line per episode of missing descriptors) and
// starts the pause through resume, a timer of the server.
void acceptFailed(int error, event *resume) {
    if (!shortOfDescriptors(error)) {
        errno = error;
        printError(IP_HERE, "accept");
    } else {
        // The time is renewed at each failure, so the gap is measured from the last failure and
        // not from the first. A long shortage that fails again after every pause therefore logs
        // one line, and a new line appears only after more than IP_ACCEPT_EPISODE_GAP_MS without a
        // failure. Zero means there has been none yet.
        int64_t now = ipNowMs();
        if (ipTransport.descriptorsShortMs == 0 ||
            now - ipTransport.descriptorsShortMs > IP_ACCEPT_EPISODE_GAP_MS)
            DVLOG(0, "accept: %s; accepting paused until descriptors are free again",
                  strerror(error));
        ipTransport.descriptorsShortMs = now;
    }
    // The pause follows other accept errors as well, not just a shortage. It is given in
    // microseconds alone, and tv_usec must stay below one million, so IP_ACCEPT_PAUSE_MS has to be
    // less than 1000; a value of 200 would give 200000.
    const timeval pause = {0, IP_ACCEPT_PAUSE_MS * 1000};
    if (resume == nullptr || evtimer_add(resume, &pause) != 0)
        DVLOG(0, "accept: the pause can't be timed; accepting goes on");
}

// The timer fires once per evtimer_add, so each failed accept has to arm it anew. Adding the
// accept event again is enough to pick up the waiting connections: the listening socket is still
// readable, so the event fires at once.
void resumeTcpCb(int, short, void *arg) noexcept {
    auto *server = static_cast<ListenerContext *>(arg);
    if (event_add(server->acceptEvent, nullptr) != 0) DVLOG(0, "event_add() failed");
}

// The counterpart of evconnlistener_disable in acceptSslErrorCb and acceptSslCb.
void resumeSslCb(int, short, void *arg) noexcept {
    auto *server = static_cast<SslListener *>(arg);
    if (evconnlistener_enable(server->listener) != 0) DVLOG(0, "evconnlistener_enable failed");
}

void acceptSslErrorCb(evconnlistener *listener, void *arg) noexcept {
    auto *server = static_cast<SslListener *>(arg);
    // Read first, because disabling the listener below can change errno.
    int error = EVUTIL_SOCKET_ERROR();
    // Without a timer to end it, a pause would stop the server for good.
    if (server->resumeEvent != nullptr) evconnlistener_disable(listener);
    acceptFailed(error, server->resumeEvent);
}

// setUpTcpConnection makes the record of a connection a TCP server accepted; the
// socket is closed when that fails.
void setUpTcpConnection(const ListenerContext *server, int fd) {
    DVLOG(1, "accept TCP for %s", server->target);
    Peer *peer = peerNew();
    if (peer == nullptr) {
        close(fd);
        return;
    }
    ipCopyText(peer->tag, sizeof peer->tag, server->tag);
    ipCopyText(peer->owner, sizeof peer->owner, server->target);
    peer->framing = server->framing;
    peer->established = 1;
    peer->socket = fd;
    // Until this succeeds the descriptor has to be closed by hand; afterwards it belongs to the
    // bufferevent. That is why the branch below closes fd and the later one, after registerPeer,
    // doesn't.
    peer->bev = bufferevent_socket_new(dorvelLibEventBase, fd, kBevOptions);
    if (peer->bev == nullptr) {
        close(fd);
        // The number may be given to another socket as soon as fd is closed, so the record must
        // not name it any more when it is freed.
        peer->socket = -1;
        peerFree(peer);
        return;
    }
    // A connection whose peer is gone already has no key to answer to.
    if (registerPeer(peer, 1, IP_HERE) != 0) {
        peerFree(peer);
        return;
    }
    streamPeerStart(peer);
    // Sent after registerPeer, as nothing in this function sets the key the message names. The
    // owner is the server's target, so that is who hears of the new connection.
    sendStatusMessage(IP_HERE, peer->key, peer->owner, IP_STATUS_ACCEPTED, "", 0, 0);
}

// Returns 0, or -1 for a bad port or a socket that can't be opened, -2 when there is no memory for
// the record and -3 when the port is taken by a listed server.
int addUdpServer(int family, int port, const char *parser, const char *target,
                 const char *logTarget) {
    const char *tag = family == AF_INET6 ? "UDP6" : "UDP4";
    DVLOG(1, "port=%d parser=%s from=%s to=%s", port, parser, target, logTarget);
    if (!portValid(port)) {
        DVLOG(0, "%s server: port %d out of range", tag, port);
        return -1;
    }
    // SO_REUSEADDR would let a second UDP socket bind the same port: the daemon keeps
    // one server per port and family.
    char key[IP_KEY_MAX + 1];
    // The key is made from the family's wildcard address, the same form sendIpMessage uses for its
    // second search. A UDP message to a peer that isn't listed thus finds this server by the
    // destination's port and leaves through its socket.
    ipMakeKey(key, sizeof key, tag, family == AF_INET6 ? "::" : "0.0.0.0", port);
    if (peerFind(key) != nullptr) {
        DVLOG(0, "%s server: '%s' is listed already", tag, key);
        return -3;
    }
    int fd = openBoundSocket(family, SOCK_DGRAM, port);
    if (fd < 0) return -1;
    Peer *peer = peerNew();
    if (peer == nullptr) {
        close(fd);
        return -2;
    }
    ipCopyText(peer->tag, sizeof peer->tag, tag);
    ipCopyText(peer->owner, sizeof peer->owner, target);
    peer->framing = ipFramingOf(parser);
    peer->socket = fd;
    peer->socketAddressLength = wildcardAddress(family, port, &peer->socketAddress);
    // EV_PERSIST keeps the event armed after each datagram. The record gets no bufferevent, which
    // tells sendIpMessage to hand its data to ipUdpSend with an explicit destination.
    peer->readEvent = event_new(dorvelLibEventBase, fd, EV_READ | EV_PERSIST, udpReadCb, peer);
    if (peer->readEvent == nullptr || event_add(peer->readEvent, nullptr) != 0)
        DVLOG(0, "event_add() failed");
    registerPeer(peer, 1, IP_HERE);
    DVLOG(1, "FD:  '%d'", fd);
    return 0;
}

// A TCP server has no Peer of its own: it lives in ListenerContext, which both of its events get
// as their argument, so it must not be freed while they exist. Returns 0, -1 for a bad port,
// socket or event, or -2 when memory is short.
int addTcpServer(int family, int port, const char *parser, const char *target,
                 const char *logTarget) {
    if (!portValid(port)) {
        DVLOG(0, "TCP server: port %d out of range", port);
        return -1;
    }
    auto *server = static_cast<ListenerContext *>(calloc(1, sizeof(ListenerContext)));
    if (server == nullptr) return -2;
    ipCopyText(server->tag, sizeof server->tag, family == AF_INET6 ? "TCP6" : "TCP4");
    ipCopyText(server->target, sizeof server->target, target);
    server->framing = ipFramingOf(parser);
    server->socket = openBoundSocket(family, SOCK_STREAM, port);
    if (server->socket < 0) {
        free(server);
        return -1;
    }
    server->acceptEvent = event_new(dorvelLibEventBase, server->socket, EV_READ | EV_PERSIST,
                                    acceptTcpCb, server);
    // This timer is required, unlike in addSslServer: acceptTcpCb removes the accept event on
    // failure without checking for a timer, and only resumeTcpCb adds it again.
    server->resumeEvent = evtimer_new(dorvelLibEventBase, resumeTcpCb, server);
    if (server->acceptEvent == nullptr || server->resumeEvent == nullptr ||
        event_add(server->acceptEvent, nullptr) != 0) {
        DVLOG(0, "event_add() failed");
        // The events go before the descriptor is closed, since libevent must not be left watching
        // a closed descriptor whose number can be reused.
        if (server->acceptEvent != nullptr) event_free(server->acceptEvent);
        if (server->resumeEvent != nullptr) event_free(server->resumeEvent);
        close(server->socket);
        free(server);
        return -1;
    }
    // Linked in at the end and only now that everything has succeeded, so the list keeps the order
    // of creation and never holds a half-made server.
    ListenerContext **link = &ipTransport.listenerContexts;
    while (*link != nullptr) link = &(*link)->next;
    *link = server;
    DVLOG(1, "port=%d parser=%s from=%s to=%s", port, parser, target, logTarget);
    return 0;
}

// Returns 0, -1 for a bad port or IPv6 socket, -2 without memory, -3 when the TLS context can't be
// made and -4 when the listener can't. For IPv4 a port that can't be bound shows up as -4, because
// there the listener does the binding.
int addSslServer(int family, int port, const char *parser, const char *target,
                 const char *logTarget, const char *caFile, const char *certFile,
                 const char *keyFile) {
    DVLOG(1, "SSL: port=%d parser=%s from=%s to=%s cafile=%s certfile=%s keyfile=%s", port,
          parser, target, logTarget, orDefault(caFile, ipSettings.caFile),
          orDefault(certFile, ipSettings.certFile), orDefault(keyFile, ipSettings.keyFile));
    if (!portValid(port)) {
        DVLOG(0, "SSL server: port %d out of range", port);
        return -1;
    }
    auto *server = static_cast<SslListener *>(calloc(1, sizeof(SslListener)));
    if (server == nullptr) return -2;
    int fd = -1;
    // IPv6 needs its own socket because IPV6_V6ONLY has to be set before bind, which openSocket
    // does. For IPv4 fd stays -1 and evconnlistener_new_bind opens the socket further down.
    if (family == AF_INET6) {
        fd = openBoundSocket(AF_INET6, SOCK_STREAM, port);
        if (fd < 0) {
            free(server);
            return -1;
        }
    }
    // The context belongs to the cache and may be shared with other servers, so the failure
    // branches below release the socket and the listener record but leave the context alone.
    server->context = evssl_get_ssl_ctx(__func__, __LINE__, 1, caFile, certFile, keyFile);
    if (server->context == nullptr) {
        if (fd >= 0) close(fd);
        free(server);
        return -3;
    }
    ipCopyText(server->tag, sizeof server->tag, family == AF_INET6 ? "SSL6" : "SSL4");
    ipCopyText(server->target, sizeof server->target, target);
    server->framing = ipFramingOf(parser);
    if (family == AF_INET6) {
        server->listener = evconnlistener_new(dorvelLibEventBase, acceptSslCb, server,
                                              LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC,
                                              ipSettings.listenBacklog, fd);
        // The listener takes over fd only when it has been made; until then it is closed here.
        if (server->listener == nullptr) close(fd);
    } else {
        sockaddr_storage address{};
        socklen_t length = wildcardAddress(AF_INET, port, &address);
        server->listener = evconnlistener_new_bind(
            dorvelLibEventBase, acceptSslCb, server,
            LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
            ipSettings.listenBacklog, reinterpret_cast<sockaddr *>(&address),
            static_cast<int>(length));
    }
    if (server->listener == nullptr) {
        printError(IP_HERE, "evconnlistener");
        free(server);
        return -4;
    }
    // May be null without failing the server. Both accept callbacks therefore test it before they
    // disable the listener.
    server->resumeEvent = evtimer_new(dorvelLibEventBase, resumeSslCb, server);
    evconnlistener_set_error_cb(server->listener, acceptSslErrorCb);
    SslListener **link = &ipTransport.sslConnections;
    while (*link != nullptr) link = &(*link)->next;
    *link = server;
    return 0;
}

// newClientPeer allocates the record of an outgoing connection.
Peer *newClientPeer(const char *tag, const char *owner, const char *address, int port,
                    const char *info) {
    // Neither the socket, the key nor the bufferevent is set here; the caller adds what its
    // protocol needs before the record is registered.
    Peer *peer = peerNew();
    if (peer == nullptr) return nullptr;
    ipCopyText(peer->tag, sizeof peer->tag, tag);
    ipCopyText(peer->owner, sizeof peer->owner, owner);
    ipCopyText(peer->info, sizeof peer->info, info);
    ipCopyText(peer->address, sizeof peer->address, address);
    peer->port = port;
    return peer;
}

Peer *addUdpClient(int family, const char *owner, const char *address, int port,
                   const char *info) {
    const char *tag = family == AF_INET6 ? "UDP6" : "UDP4";
    DVLOG(1, "from=%s address=%s port=%d", owner, address != nullptr ? address : "(null)", port);
    if (address == nullptr || !portValid(port)) return nullptr;
    sockaddr_storage destination{};
    char canonical[IP_ADDRESS_MAX + 1];
    socklen_t length =
        numericAddress(family, address, port, &destination, canonical, sizeof canonical);
    if (length == 0) {
        DVLOG(1, "%s client: '%s' is no numeric address", tag, address);
        return nullptr;
    }
    int fd = openSocket(family, SOCK_DGRAM);
    if (fd < 0) return nullptr;
    // The record's address and port stay empty; the destination is kept in socketAddress. The
    // socket is not connected here, so a send has to name its destination, as openAndSend does.
    Peer *peer = newClientPeer(tag, owner, "", 0, info);
    if (peer == nullptr) {
        close(fd);
        return nullptr;
    }
    peer->socket = fd;
    peer->socketAddress = destination;
    peer->socketAddressLength = length;
    peer->readEvent = event_new(dorvelLibEventBase, fd, EV_READ | EV_PERSIST, udpReadCb, peer);
    if (peer->readEvent == nullptr || event_add(peer->readEvent, nullptr) != 0)
        DVLOG(0, "event_add() failed");
    registerPeer(peer, 1, IP_HERE);
    return peer;
}

// connectClient starts the connection of a TCP or TLS record whose bufferevent is made;
// on failure the record is freed and nullptr returned.
Peer *connectClient(Peer *peer, const sockaddr_storage *destination, socklen_t length) {
    // The callbacks come before the connect, so that its outcome has a handler. A negative result
    // below means only that the attempt couldn't start; a refusal or timeout of the peer comes
    // later through buffereventcb. Registration waits until the attempt is under way, so a record
    // freed here was never listed. Data that openAndSend writes meanwhile waits in the output
    // buffer.
    streamPeerStart(peer);
    if (bufferevent_socket_connect(peer->bev, reinterpret_cast<const sockaddr *>(destination),
                                   static_cast<int>(length)) < 0) {
        char text[IP_ADDRESS_MAX + 32];
        snprintf(text, sizeof text, "can't open socket %s:%d", peer->address, peer->port);
        printError(IP_HERE, text);
        peerFree(peer);
        return nullptr;
    }
    peer->socketAddress = *destination;
    peer->socketAddressLength = length;
    registerPeer(peer, 1, IP_HERE);
    return peer;
}

Peer *addTcpClient(int family, const char *owner, const char *address, int port,
                   const char *info) {
    const char *tag = family == AF_INET6 ? "TCP6" : "TCP4";
    DVLOG(1, "from=%s address=%s port=%d", owner, address != nullptr ? address : "(null)", port);
    sockaddr_storage destination{};
    char canonical[IP_ADDRESS_MAX + 1];
    // A port out of range and an address that doesn't parse both end as length 0 and share the
    // branch below.
    socklen_t length = portValid(port) ? numericAddress(family, address, port, &destination,
                                                        canonical, sizeof canonical)
                                       : 0;
    if (length == 0) {
        char text[IP_DESTINATION_MAX + 32];
        snprintf(text, sizeof text, "inet_pton %s:%d", address != nullptr ? address : "", port);
        // A failed parse leaves no dependable errno, so one is set for printError to report.
        errno = EINVAL;
        printError(IP_HERE, text);
        return nullptr;
    }
    // The canonical text goes into the record, not the caller's spelling, so an IPv6 address given
    // with or without brackets leads to the same key.
    Peer *peer = newClientPeer(tag, owner, canonical, port, info);
    if (peer == nullptr) return nullptr;
    peer->client = 1;
    ipMakeKey(peer->key, sizeof peer->key, peer->tag, peer->address, peer->port);
    // With -1 as descriptor, bufferevent_socket_connect makes the socket itself, of the family of
    // the destination it is given.
    peer->bev = bufferevent_socket_new(dorvelLibEventBase, -1, kBevOptions);
    if (peer->bev == nullptr) {
        peerFree(peer);
        return nullptr;
    }
    return connectClient(peer, &destination, length);
}

// configureVerification makes a client TLS object check the server: the CA file's
// chain, and the name (sent as SNI too) or the numeric address it was asked to reach.
bool configureVerification(SSL *ssl, const SslClientOptions *options, const char *address) {
    // sendIpMessage passes a name here only when the destination was given by name, otherwise "".
    // SNI carries host names and not numeric addresses, so a numeric name is treated as none and
    // the check falls to the address.
    const char *name = options->serverName;
    bool byName = name != nullptr && name[0] != '\0' && isIp(name) == 0;
    if (byName && SSL_set_tlsext_host_name(ssl, name) != 1) return false;
    // The name is sent even with verify 0, because a server with several certificates needs it to
    // choose one. The object then keeps the verify mode it took from its context.
    if (options->verify == 0) return true;
    // Without a callback OpenSSL's own verdict stands: a chain or a name that doesn't match ends
    // the handshake. These settings must be made before the handshake starts.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (byName) return SSL_set1_host(ssl, name) == 1;
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address) == 1;
}

Peer *addSslClient(int family, const char *owner, const char *address, int port,
                   const char *info, const SslClientOptions *options) {
    const char *tag = family == AF_INET6 ? "SSL6" : "SSL4";
    DVLOG(1, "SSL: from=%s address=%s port=%d caFile=%s certFile=%s keyFile=%s", owner,
          address != nullptr ? address : "(null)", port,
          orDefault(options->caFile, ipSettings.caFile),
          orDefault(options->certFile, ipSettings.certFile),
          orDefault(options->keyFile, ipSettings.keyFile));
    sockaddr_storage destination{};
    char canonical[IP_ADDRESS_MAX + 1];
    socklen_t length = portValid(port) ? numericAddress(family, address, port, &destination,
                                                        canonical, sizeof canonical)
                                       : 0;
    if (length == 0) {
        DVLOG(1, "%s client: '%s' is no numeric address", tag, address != nullptr ? address : "");
        return nullptr;
    }
    SSL_CTX *context = evssl_get_ssl_ctx(__func__, __LINE__, 0, options->caFile,
                                         options->certFile, options->keyFile);
    if (context == nullptr) return nullptr;
    // Name and verify mode are set on this object and not on the context, which other clients with
    // the same files share.
    SSL *ssl = SSL_new(context);
    if (ssl == nullptr || !configureVerification(ssl, options, canonical)) {
        DVLOG(1, "from=%s address=%s port=%d SSL_new() failed", owner, canonical, port);
        ipLogTlsErrors(__func__);
        SSL_free(ssl);
        return nullptr;
    }
    Peer *peer = newClientPeer(tag, owner, canonical, port, info);
    if (peer == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    peer->client = 1;
    ipMakeKey(peer->key, sizeof peer->key, peer->tag, peer->address, peer->port);
    // Once this succeeds, ssl belongs to the bufferevent and goes with it, so connectClient only
    // has to free the record on failure.
    peer->bev = bufferevent_openssl_socket_new(dorvelLibEventBase, -1, ssl,
                                               BUFFEREVENT_SSL_CONNECTING, kBevOptions);
    if (peer->bev == nullptr) {
        SSL_free(ssl);
        peerFree(peer);
        return nullptr;
    }
    return connectClient(peer, &destination, length);
}

int noPassphrase(char *, int, int, void *) { return 0; }

// name and line are what the caller of evssl_get_ssl_ctx passed in, so the log points at the
// server or client that wanted the context and not at the loading code.
void reportUnreadable(const char *what, const char *file, const char *name, int line) {
    ipLogTlsErrors(what);
    DVLOG(1, "Couldn't read '%s' file (%s) called from: %s:%d.  To generate a key\n"
             "and self-signed certificate, run:\n  openssl genrsa -out pkey 2048\n"
             "  openssl req -new -key pkey -out cert.req\n"
             "  openssl x509 -req -days 365 -in cert.req -signkey pkey -out cert",
          what, file, name, line);
}

}  // namespace

int addUdpServer4(int port, const char *parser, const char *target, const char *logTarget) {
    return addUdpServer(AF_INET, port, parser, target, logTarget);
}
int addUdpServer6(int port, const char *parser, const char *target, const char *logTarget) {
    return addUdpServer(AF_INET6, port, parser, target, logTarget);
}
int addTcpServer4(int port, const char *parser, const char *target, const char *logTarget) {
    return addTcpServer(AF_INET, port, parser, target, logTarget);
}
int addTcpServer6(int port, const char *parser, const char *target, const char *logTarget) {
    return addTcpServer(AF_INET6, port, parser, target, logTarget);
}
int addSslServer4(int port, const char *parser, const char *target, const char *logTarget,
                  const char *caFile, const char *certFile, const char *keyFile) {
    return addSslServer(AF_INET, port, parser, target, logTarget, caFile, certFile, keyFile);
}
int addSslServer6(int port, const char *parser, const char *target, const char *logTarget,
                  const char *caFile, const char *certFile, const char *keyFile) {
    return addSslServer(AF_INET6, port, parser, target, logTarget, caFile, certFile, keyFile);
}

Peer *addUdpClient4(const char *owner, const char *address, int port, const char *info) {
    return addUdpClient(AF_INET, owner, address, port, info);
}
Peer *addUdpClient6(const char *owner, const char *address, int port, const char *info) {
    return addUdpClient(AF_INET6, owner, address, port, info);
}
Peer *addTcpClient4(const char *owner, const char *address, int port, const char *info) {
    return addTcpClient(AF_INET, owner, address, port, info);
}
Peer *addTcpClient6(const char *owner, const char *address, int port, const char *info) {
    return addTcpClient(AF_INET6, owner, address, port, info);
}
Peer *addSslClient4(const char *owner, const char *address, int port, const char *info,
                    const SslClientOptions *options) {
    return addSslClient(AF_INET, owner, address, port, info, options);
}
Peer *addSslClient6(const char *owner, const char *address, int port, const char *info,
                    const SslClientOptions *options) {
    return addSslClient(AF_INET6, owner, address, port, info, options);
}

void acceptTcpCb(int socket, short, void *arg) noexcept {
    auto *server = static_cast<ListenerContext *>(arg);
    // Every queued connection is taken now: one per wake-up lets the queue overflow.
    for (;;) {
        // On Linux an accepted socket doesn't inherit these flags from the listening one, so they
        // are asked for again. The loop also relies on the listening socket being non-blocking:
        // the accept after the last queued connection returns EAGAIN instead of waiting.
        int fd = accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            // A signal or a client that gave up while queued says nothing about the next
            // connection, so the loop goes on.
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            // Accepting stops before the timer is armed; otherwise the socket, still readable,
            // would wake the loop again at once.
            event_del(server->acceptEvent);
            acceptFailed(error, server->resumeEvent);
            return;
        }
        // accept returns the lowest free number, so a high one shows how many descriptors are in
        // use, and those from the limit up stay free for the rest of the daemon. With a limit of
        // 1000, descriptor 999 is kept and 1000 is closed. Unlike after a real EMFILE, this
        // connection has already left the queue and is dropped.
        if (fd >= ipSettings.acceptFdLimit) {
            close(fd);
            event_del(server->acceptEvent);
            acceptFailed(EMFILE, server->resumeEvent);
            return;
        }
        setUpTcpConnection(server, fd);
    }
}

// libevent runs the accept loop here and calls this once per connection, with the socket already
// non-blocking.
void acceptSslCb(evconnlistener *listener, int socket, sockaddr *address, int length,
                 void *arg) noexcept {
    auto *server = static_cast<SslListener *>(arg);
    char text[IP_ADDRESS_MAX + 1] = "";
    int port = 0;
    convertAddress(address, text, sizeof text, &port);
    DVLOG(1, "accept ssl for %s:%d destination is '%s' fd=%d", text, port, server->target,
          socket);
    if (socket >= ipSettings.acceptFdLimit) {
        close(socket);
        if (server->resumeEvent != nullptr) evconnlistener_disable(listener);
        acceptFailed(EMFILE, server->resumeEvent);
        return;
    }
    Peer *peer = peerNew();
    // One null ssl stands for both failures, a missing record and a failed SSL_new, so a single
    // branch handles them.
    SSL *ssl = peer != nullptr ? SSL_new(server->context) : nullptr;
    if (ssl == nullptr) {
        // Nothing will ever read this connection.
        close(socket);
        peerFree(peer);
        return;
    }
    ipCopyText(peer->tag, sizeof peer->tag, server->tag);
    ipCopyText(peer->owner, sizeof peer->owner, server->target);
    peer->tlsContext = server->context;
    peer->framing = server->framing;
    peer->established = 1;
    // This only prepares the handshake, which runs later in the event loop. The record counts as
    // established and the owner gets IP_STATUS_ACCEPTED before the client has completed it; a
    // handshake that fails is reported through buffereventcb.
    peer->bev = bufferevent_openssl_socket_new(dorvelLibEventBase, socket, ssl,
                                               BUFFEREVENT_SSL_ACCEPTING, kBevOptions);
    if (peer->bev == nullptr) {
        SSL_free(ssl);
        close(socket);
        peerFree(peer);
        return;
    }
    // The length is cut to the size of the field, so the copy can't run past it.
    size_t copy = static_cast<size_t>(length) < sizeof peer->socketAddress
                      ? static_cast<size_t>(length)
                      : sizeof peer->socketAddress;
    memcpy(&peer->socketAddress, address, copy);
    peer->socketAddressLength = static_cast<socklen_t>(copy);
    registerPeer(peer, 1, IP_HERE);
    streamPeerStart(peer);
    sendStatusMessage(IP_HERE, peer->key, peer->owner, IP_STATUS_ACCEPTED, "", 0, 0);
}

SSL_CTX *evssl_get_ssl_ctx(const char *name, int line, int server, const char *caFile,
                           const char *certFile, const char *keyFile) {
    // The defaults are filled in before the search, so a caller that passes null and one that
    // names the default file get the same entry. The server flag is part of the key too, since
    // both roles can use the same files.
    caFile = orDefault(caFile, ipSettings.caFile);
    certFile = orDefault(certFile, ipSettings.certFile);
    keyFile = orDefault(keyFile, ipSettings.keyFile);

    SslContextEntry *entry = ipTransport.sslContexts;
    // tail follows one step behind entry and ends at the link that holds the final null, which is
    // where a new entry is attached; with an empty list that is the head itself.
    SslContextEntry **tail = &ipTransport.sslContexts;
    for (; entry != nullptr; tail = &entry->next, entry = entry->next) {
        if (entry->server == server && strcmp(entry->caFile, caFile) == 0 &&
            strcmp(entry->certFile, certFile) == 0 && strcmp(entry->keyFile, keyFile) == 0)
            break;
    }
    // The entry is listed before its context exists. If loading fails it stays with a null
    // context, and the next call with the same files finds it and tries again, so a corrected file
    // is picked up without a restart. Once loaded, the files aren't read again.
    if (entry == nullptr) {
        entry = static_cast<SslContextEntry *>(calloc(1, sizeof(SslContextEntry)));
        if (entry == nullptr) return nullptr;
        entry->server = server;
        ipCopyText(entry->caFile, sizeof entry->caFile, caFile);
        ipCopyText(entry->certFile, sizeof entry->certFile, certFile);
        ipCopyText(entry->keyFile, sizeof entry->keyFile, keyFile);
        *tail = entry;
    }
    if (entry->context != nullptr) return entry->context;

    SSL_CTX *context = SSL_CTX_new(server ? TLS_server_method() : TLS_method());
    if (context == nullptr) {
        ipLogTlsErrors(__func__);
        DVLOG(0, "SSL_CTX_new failed");
        return nullptr;
    }
    // An encrypted key is refused rather than asked for on the terminal.
    SSL_CTX_set_default_passwd_cb(context, noPassphrase);
    const char *failed = nullptr;
    const char *file = nullptr;
    // The chain stops at the first file that fails. The certificate is loaded before the key
    // because OpenSSL then checks that the two match, so a key of another certificate is reported
    // as "key". Clients load all three files as well.
    if (SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1) {
        failed = "ca";
        file = caFile;
    } else if (SSL_CTX_use_certificate_chain_file(context, certFile) != 1) {
        failed = "cert";
        file = certFile;
    } else if (SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1) {
        failed = "key";
        file = keyFile;
    }
    if (failed != nullptr) {
        reportUnreadable(failed, file, name, line);
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_options(context, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                     SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // This list governs TLS 1.2; the TLS 1.3 suites are configured separately in OpenSSL and keep
    // their defaults.
    if (SSL_CTX_set_cipher_list(context, kCipherList) != 1) {
        ipLogTlsErrors(__func__);
        SSL_CTX_free(context);
        return nullptr;
    }
    entry->context = context;
    return context;
}

// Connections that exist hold their own reference to the context, but an SslListener keeps a bare
// pointer and calls SSL_new on it for each connection. The TLS servers therefore have to be closed
// before this runs. A null context is one whose files couldn't be loaded.
void evssl_free_ssl_ctx() {
    while (ipTransport.sslContexts != nullptr) {
        SslContextEntry *entry = ipTransport.sslContexts;
        ipTransport.sslContexts = entry->next;
        if (entry->context != nullptr) SSL_CTX_free(entry->context);
        free(entry);
    }
}

// Turns off Nagle's algorithm, so a short message leaves at once instead of waiting for earlier
// data to be acknowledged. The result is ignored, as the connection works without it, only with
// more delay.
void set_tcp_no_delay(int socket) {
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace dorvel
